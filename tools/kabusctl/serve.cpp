// kabusctl serve: this process's bus, exported on D-Bus until a signal ends it.
#include "remote.h"

#include "interrupt.h"
#include "values.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusReply>

#include <cstdio>

int Remote::serve(bool json, const QDBusConnection &connection, const QString &busName, const QStringList &services)
{
    QObject owner; // of the bridge and the notifier, gone before the bus is closed
    QString error;
    if (!quitOnSignals(&owner, &error))
        return KaBusCtl::fail(json, KaBusCtl::NoPeer, error);

    // Everything is exported before the name is owned: a client that sees the name finds it all.
    auto *bridge = new KaBusDBusBridge(connection, &owner);
    for (const QString &service : services) {
        // The bridge may accept a name that it cannot put on the bus (an empty one).
        if (!bridge->exportService(service) || !bridge->exportedServices().contains(service)) {
            return KaBusCtl::fail(json, KaBusCtl::NoPeer,
                                  QStringLiteral("cannot export service %1 on the bus").arg(Values::quoted(service)));
        }
    }
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = connection.interface()->registerService(
        busName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
        return KaBusCtl::fail(json, KaBusCtl::NoPeer,
                              QStringLiteral("cannot own the bus name %1: %2").arg(Values::quoted(busName), reply.error().message()));
    }
    if (reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        return KaBusCtl::fail(json, KaBusCtl::NoPeer,
                              QStringLiteral("cannot own the bus name %1: another process owns it").arg(Values::quoted(busName)));
    }

    // One line when everything is in place, for a script that waits for it.
    QString ready;
    if (json) {
        ready = QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("busName"), busName},
                                                            {QStringLiteral("services"), QJsonArray::fromStringList(services)}})
                                      .toJson(QJsonDocument::Compact));
    } else {
        ready = QStringLiteral("serving %1 as %2").arg(services.join(QStringLiteral(", ")), busName);
    }
    std::fputs((ready + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);

    // Serving is over when the bus goes away. QtDBus tells nobody (Qt 6 passes libdbus's local
    // Disconnected signal on, Qt 5 does not), so the connection is looked at now and then.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &owner, [&connection] {
        if (!connection.isConnected())
            QCoreApplication::quit();
    });
    watch.start(500);
    QCoreApplication::exec();
    if (!connection.isConnected())
        return KaBusCtl::fail(json, KaBusCtl::NoPeer, QStringLiteral("the bus went away"));
    connection.interface()->unregisterService(busName);
    return KaBusCtl::Success;
}
