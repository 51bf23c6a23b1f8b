// The D-Bus bridge as a consumer links it: constructed, asked, destroyed, without a bus to reach.
// Exits with 0 when the bridge behaved as it does with no connection.
#include <kabusdbusbridge.h>

#include <QtCore/QCoreApplication>
#include <QtDBus/QDBusConnection>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    KaBusDBusBridge bridge(QDBusConnection(QStringLiteral("not connected")));
    if (bridge.exportService(QStringLiteral("greeter")) || KaBusDBusBridge::escapeName(QStringLiteral("a_b")) != QStringLiteral("a_5fb")) {
        std::fprintf(stderr, "dbushost: the bridge exported through no connection, or escaped wrongly\n");
        return 1;
    }
    std::puts("dbushost: the bridge links and runs");
    return 0;
}
