#ifndef KABUSDBUSDAEMON_H
#define KABUSDBUSDAEMON_H

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStandardPaths>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

// A private message bus for one test: a dbus-daemon started as this process's child, never the
// desktop's session bus nor one that systemd or autolaunch would provide. start() fails (it never
// skips) when the daemon is missing, so a machine without it shows up as a failed test.
//
//     TestBusDaemon bus;
//     QVERIFY2(bus.start(), qPrintable(bus.errorString()));
//     QDBusConnection c = QDBusConnection::connectToBus(bus.address(), QStringLiteral("test"));
//
// The Tcp kind listens on a free port of 127.0.0.1 only, with anonymous authentication: a TCP
// client has no credentials to pass, and the address is the kind another machine's bus would have.
class TestBusDaemon
{
public:
    enum Transport { UnixSocket, Tcp };

    explicit TestBusDaemon(Transport transport = UnixSocket) : transport(transport) {}
    ~TestBusDaemon() { stop(); }
    TestBusDaemon(const TestBusDaemon &) = delete;
    TestBusDaemon &operator=(const TestBusDaemon &) = delete;

    bool start(int timeoutMs = 10000)
    {
        stop();
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (program.isEmpty())
            return fail(QStringLiteral("dbus-daemon is not installed (scripts/install-deps installs it)"));
        QStringList arguments{QStringLiteral("--nofork"), QStringLiteral("--print-address=1")};
        if (transport == Tcp) {
            if (!configDir.isValid())
                return fail(QStringLiteral("no temporary folder for the daemon's configuration"));
            const QString config = configDir.filePath(QStringLiteral("tcp-bus.conf"));
            QFile file(config);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(tcpConfig()) < 0)
                return fail(QStringLiteral("cannot write ") + config);
            file.close();
            arguments << (QStringLiteral("--config-file=") + config);
        } else {
            arguments << QStringLiteral("--session");
        }
        process.setProgram(program);
        process.setArguments(arguments);
        // The daemon's complaints (such as a refused fd limit, as non-root) are kept for errorString().
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start();
        if (!process.waitForStarted(timeoutMs))
            return fail(QStringLiteral("dbus-daemon did not start: ") + process.errorString());
        QByteArray line;
        while (!line.contains('\n')) {
            if (!process.waitForReadyRead(timeoutMs)) {
                stop();
                return fail(QStringLiteral("dbus-daemon printed no address"));
            }
            line += process.readAllStandardOutput();
        }
        busAddress = QString::fromUtf8(line.left(line.indexOf('\n')).trimmed());
        if (busAddress.isEmpty()) {
            stop();
            return fail(QStringLiteral("dbus-daemon printed an empty address"));
        }
        return true;
    }

    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
        busAddress.clear();
    }

    bool isRunning() const { return process.state() == QProcess::Running; }
    // The daemon's address, for QDBusConnection::connectToBus() or DBUS_SESSION_BUS_ADDRESS.
    QString address() const { return busAddress; }
    QString errorString() const { return why; }

    // This process's environment with the private bus as the session bus, for a child process
    // that uses QDBusConnection::sessionBus() or a tool's default bus.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        env.remove(QStringLiteral("DBUS_STARTER_ADDRESS"));
        return env;
    }

private:
    bool fail(const QString &message)
    {
        why = message;
        const QByteArray said = process.readAllStandardError().trimmed();
        if (!said.isEmpty())
            why += QStringLiteral(" (dbus-daemon said: ") + QString::fromLocal8Bit(said) + QLatin1Char(')');
        return false;
    }

    static QByteArray tcpConfig()
    {
        return QByteArrayLiteral(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>tcp:host=127.0.0.1,bind=127.0.0.1,port=0,family=ipv4</listen>\n"
            "  <auth>ANONYMOUS</auth>\n"
            "  <allow_anonymous/>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
    }

    Transport transport;
    QProcess process;
    QTemporaryDir configDir;
    QString busAddress;
    QString why;
};

#endif // KABUSDBUSDAEMON_H
