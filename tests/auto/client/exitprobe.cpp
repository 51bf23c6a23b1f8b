// Run by tst_client: checks, in a process of its own, what proxies do once the bus's exit-time
// deleter has run and kaBus() is null. Prints "exit probe: ok" and exits with 0 when all is well.
#include <kabusinterface.h>
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusservicewatcher.h>

#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <cstdio>
#include <cstdlib>

class Adder : public QObject
{
    Q_OBJECT

public:
    Q_INVOKABLE int add(int a, int b) const { return a + b; }
};

namespace {

// Kept in globals so that they stay reachable to the leak checker: the server's destruction
// releases its tables only, never the services in them.
Adder *adder = nullptr;
KaBusService *service = nullptr;
KaBusInterface *resolved = nullptr;
KaBusServer *stray = nullptr;
KaBusServiceWatcher *watcher = nullptr;
QStringList *watched = nullptr; // what the watcher heard, "+name" and "-name"

void checkAfterExit()
{
    const QString serviceName = QStringLiteral("probe");
    const QString interfaceName = QStringLiteral("adder");
    const QList<QVariant> args{1, 2};
    bool ok = true;
    const auto check = [&ok](bool condition, const char *what) {
        if (!condition) {
            std::printf("exit probe: FAILED: %s\n", what);
            ok = false;
        }
    };

    check(!kaBus(), "kaBus() is null");
    KaBusInterface unresolved(serviceName, interfaceName);
    check(!unresolved.call("add", args).isValid(), "an unresolved proxy gives an invalid result");
    check(!unresolved.call("add", args).isValid(), "an unresolved proxy gives an invalid result again");
    check(!stray->directCall(serviceName, interfaceName, "add", args).isValid(),
          "directCall gives an invalid result");
    const QVariant sum = resolved->call("add", args);
    check(sum.isValid() && sum.toInt() == 3, "a resolved proxy keeps working");
    check(*watched == QStringList({QStringLiteral("+probe"), QStringLiteral("-probe")}),
          "the bus's destruction unregisters its services to a watcher");

    std::printf("exit probe: %s\n", ok ? "ok" : "failed");
    std::fflush(stdout);
    if (!ok)
        std::_Exit(1);
}

} // namespace

int main()
{
    // Exit handlers run in reverse order of registration: registered before the bus exists, this
    // one runs after the bus's deleter.
    std::atexit(checkAfterExit);

    adder = new Adder;
    stray = new KaBusServer;
    watched = new QStringList;
    watcher = new KaBusServiceWatcher(QString());
    QObject::connect(watcher, &KaBusServiceWatcher::serviceRegistered,
                     [](const QString &name) { watched->append(QLatin1Char('+') + name); });
    QObject::connect(watcher, &KaBusServiceWatcher::serviceUnregistered,
                     [](const QString &name) { watched->append(QLatin1Char('-') + name); });
    service = kaBus()->addService(QStringLiteral("probe"));
    service->registerInterface(QStringLiteral("adder"), adder);
    resolved = new KaBusInterface(QStringLiteral("probe"), QStringLiteral("adder"));
    const QVariant sum = resolved->call("add", {1, 2});
    if (!sum.isValid() || sum.toInt() != 3) {
        std::printf("exit probe: FAILED: the call before exit\n");
        return 1;
    }
    return 0;
}

#include "exitprobe.moc"
