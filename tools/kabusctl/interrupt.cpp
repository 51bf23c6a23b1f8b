// kabusctl: the commands that run until interrupted (serve, monitor) end on SIGINT and SIGTERM.
#include "interrupt.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#endif

#ifdef Q_OS_UNIX
namespace {

int signalPipe[2] = {-1, -1};

// A signal handler may only do async-signal-safe things: it writes a byte, which the event loop
// reads through a QSocketNotifier and answers by quitting.
void onSignal(int)
{
    const int saved = errno;
    const char byte = 0;
    if (::write(signalPipe[1], &byte, 1) < 0) {
        // The pipe is full: a quit is already on its way.
    }
    errno = saved;
}

} // namespace

bool quitOnSignals(QObject *owner, QString *error)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        *error = QStringLiteral("cannot make a socket pair for signals: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        char byte;
        if (::read(signalPipe[0], &byte, 1) < 0) {
            // Nothing to read after all; the quit below is still what the signal asked.
        }
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
        *error = QStringLiteral("cannot handle SIGINT and SIGTERM: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}
#else
bool quitOnSignals(QObject *, QString *)
{
    return true;
}
#endif
