// The other process of tst_dbusbridge: exports the service "peer" on the bus at argv[1] under the
// bus name org.kabus.test.peer, and says "ready" on stdout once it is there.
#include <kabusdbusbridge.h>
#include <kabusinterface.h>
#include <kabusserver.h>
#include <kabusservice.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtDBus/QDBusConnection>

#include <cstdio>

class Worker : public QObject
{
    Q_OBJECT

public:
    explicit Worker(KaBusDBusBridge *bridge) : bridge(bridge) {}

public Q_SLOTS:
    int twice(int value) { return 2 * value; }
    void sleepFor(int milliseconds) { QThread::msleep(ulong(milliseconds)); }

    // Calls back into the process that called this: imports its service "caller" and adds there.
    int callBack(const QString &busName, int a, int b)
    {
        if (!bridge->importService(busName, QStringLiteral("caller")))
            return -1;
        const QVariant sum = KaBusInterface(QStringLiteral("caller"), QStringLiteral("calc")).call("add", {a, b});
        return sum.isValid() ? sum.toInt() : -2;
    }

    // Signal messages: "ping" is answered with "pong", each delivery here is counted.
    void onPing(const QString &text)
    {
        ++heardCount[QStringLiteral("ping")];
        kaBus()->emitSignalMessage(QStringLiteral("peer"), QStringLiteral("pong"), {text + QStringLiteral(" back")});
    }
    void onPong(const QString &) { ++heardCount[QStringLiteral("pong")]; }
    int heard(const QString &signal) { return heardCount.value(signal); }

private:
    KaBusDBusBridge *bridge;
    QHash<QString, int> heardCount;
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: kabus_dbuspeer BUS-ADDRESS\n");
        return 1;
    }
    QDBusConnection connection = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("peer"));
    if (!connection.isConnected() || !connection.registerService(QStringLiteral("org.kabus.test.peer"))) {
        std::fprintf(stderr, "kabus_dbuspeer: cannot reach the bus at %s\n", argv[1]);
        return 1;
    }
    {
        KaBusDBusBridge bridge(connection);
        Worker worker(&bridge);
        kaBus()->addService(QStringLiteral("peer"))->registerInterface(QStringLiteral("worker"), &worker);
        kaBus()->connectSignal(QStringLiteral("peer"), QStringLiteral("ping"), &worker, "onPing");
        kaBus()->connectSignal(QStringLiteral("peer"), QStringLiteral("pong"), &worker, "onPong");
        bridge.exportService(QStringLiteral("peer"));
        std::printf("ready\n");
        std::fflush(stdout);
        app.exec();
        kaBus()->close();
    }
    return 0;
}

#include "dbuspeer.moc"
