// kabusctl monitor: the signal messages of a bus, printed as they pass until interrupted.
#include "kabusctl.h"

#include "interrupt.h"
#include "values.h"

#include <kabusservicewatcher.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>

#include <cstdio>

#ifdef KABUSCTL_DBUS
#include "remote.h"

#include <QtCore/QTimer>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusError>
#include <QtDBus/QDBusServiceWatcher>
#include <QtDBus/QDBusVariant>
#endif

namespace {

void writeError(const QString &text)
{
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stderr);
    std::fflush(stderr);
}

} // namespace

bool KaBusCtl::monitored(const QString &service, const QString &signal) const
{
    return (watchedService.isNull() || service == watchedService) && (watchedSignal.isNull() || signal == watchedSignal);
}

void KaBusCtl::printMessage(const QString &service, const QString &signal, const QList<QVariant> &args)
{
    if (!monitored(service, signal))
        return;
    if (json) {
        QJsonArray array;
        for (const QVariant &arg : args)
            array.append(Values::toJson(arg));
        const QJsonObject object{{QStringLiteral("service"), service},
                                 {QStringLiteral("signal"), signal},
                                 {QStringLiteral("arguments"), array}};
        print(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
        return;
    }
    QStringList words{service, signal};
    for (const QVariant &arg : args)
        words << Values::toText(arg);
    print(words.join(QLatin1Char(' ')));
}

int KaBusCtl::startMonitor(const QString &service, const QString &signal, const QString &bus, QObject *owner)
{
    watchedService = service;
    watchedSignal = signal;
    QString error;
    if (!quitOnSignals(owner, &error))
        return fail(NoPeer, error);
    // On stderr, so that stdout carries the messages alone; a script may wait for this line.
    if (json) {
        const QJsonObject object{{QStringLiteral("monitoring"), bus},
                                 {QStringLiteral("service"), service},
                                 {QStringLiteral("signal"), signal}};
        writeError(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    } else {
        writeError(QStringLiteral("monitoring the signal messages of %1; interrupt to stop").arg(bus));
    }
    return Success;
}

int KaBusCtl::monitor(const QString &service, const QString &signal)
{
    QObject owner;
    // Hears what the modules loaded here emit, once their subscribers here have.
    KaBusServiceWatcher watcher{QString()};
    QObject::connect(&watcher, &KaBusServiceWatcher::messageEmitted, &owner,
                     [this](const QString &from, const QString &name, const QList<QVariant> &args) {
                         printMessage(from, name, args);
                     });
    if (const int code = startMonitor(service, signal, QStringLiteral("this process's bus"), &owner))
        return code;
    QCoreApplication::exec();
    return Success;
}

#ifdef KABUSCTL_DBUS

namespace {

// A value as it came over D-Bus, as the bus itself would have it: variants unwrapped, arrays as
// lists, dictionaries as maps, structures as lists.
QVariant plain(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        return plain(value.value<QDBusVariant>().variant());
    if (value.userType() == QMetaType::QVariantList) {
        QVariantList list;
        for (const QVariant &item : value.toList())
            list << plain(item);
        return list;
    }
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return value;
    const QDBusArgument argument = value.value<QDBusArgument>();
    switch (argument.currentType()) {
    case QDBusArgument::ArrayType:
    case QDBusArgument::StructureType: {
        const bool array = argument.currentType() == QDBusArgument::ArrayType;
        QVariantList list;
        if (array)
            argument.beginArray();
        else
            argument.beginStructure();
        while (!argument.atEnd())
            list << plain(argument.asVariant());
        if (array)
            argument.endArray();
        else
            argument.endStructure();
        return list;
    }
    case QDBusArgument::MapType: {
        QVariantMap map;
        argument.beginMap();
        while (!argument.atEnd()) {
            argument.beginMapEntry();
            const QVariant key = plain(argument.asVariant());
            map.insert(key.toString(), plain(argument.asVariant()));
            argument.endMapEntry();
        }
        argument.endMap();
        return map;
    }
    default:
        return plain(argument.asVariant());
    }
}

} // namespace

void MessageTap::message(const QDBusMessage &message)
{
    // Another process's bus broadcasts each of its messages as (service, signal, arguments),
    // followed by the message's origin and number, which a monitor does not need.
    if (!message.signature().startsWith(QLatin1String("ssav")))
        return;
    const QList<QVariant> args = message.arguments();
    ctl->printMessage(args.at(0).toString(), args.at(1).toString(), plain(args.at(2)).toList());
}

int KaBusRemoteCtl::monitor(const QString &service, const QString &signal)
{
    if (const int code = reach())
        return code;
    QObject owner;
    MessageTap tap(this);
    QDBusConnection connection = bridge.connection();
    // Any object and interface of the process: the match is made on the bus before connect()
    // returns, so the line that says monitoring has begun comes after it.
    if (!connection.connect(busName, QString(), QString(), QStringLiteral("Message"), &tap, SLOT(message(QDBusMessage)))) {
        return fail(NoPeer, QStringLiteral("cannot listen to %1: %2")
                                .arg(Values::quoted(busName), connection.lastError().message()));
    }

    int code = Success;
    const auto end = [this, &code](const QString &why) {
        if (code == Success)
            code = fail(NoPeer, why);
        QCoreApplication::quit();
    };
    QDBusServiceWatcher gone(busName, connection, QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&gone, &QDBusServiceWatcher::serviceUnregistered, &owner,
                     [this, end] { end(QStringLiteral("%1 went away").arg(Values::quoted(busName))); });
    // QtDBus does not tell when the bus itself goes (see serve), so the connection is looked at.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &owner, [end, connection] {
        if (!connection.isConnected())
            end(QStringLiteral("the bus went away"));
    });
    watch.start(500);
    if (const int started = startMonitor(service, signal, busName, &owner))
        return started;
    QCoreApplication::exec();
    return code;
}

#endif
