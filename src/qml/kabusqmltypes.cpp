// The QML module: subscriptions to signal messages, service watchers and the Bus singleton.
#include "kabusqmltypes_p.h"

#include "kabusqmlvalues_p.h"

#include <kabusservicewatcher.h>

#include <QtQml/qqmlinfo.h>

KaBusQmlSubscription::KaBusQmlSubscription(QObject *parent)
    : QObject(parent)
{
}

// Runs even when nothing was connected: m_connection is then a default KaBusConnection, the same
// value resubscribe() hands to disconnectSignal() on its first pass.
KaBusQmlSubscription::~KaBusQmlSubscription()
{
    if (KaBusServer *bus = kaBus())
        bus->disconnectSignal(m_connection);
}

// Each setter returns early on an unchanged value, so a binding that reassigns the same value
// neither rebuilds the connection nor emits a change signal.
void KaBusQmlSubscription::setService(const QString &service)
{
    if (service == m_service)
        return;
    m_service = service;
    resubscribe();
    Q_EMIT serviceChanged();
}

void KaBusQmlSubscription::setSignalName(const QString &signalName)
{
    if (signalName == m_signalName)
        return;
    m_signalName = signalName;
    resubscribe();
    Q_EMIT signalNameChanged();
}

void KaBusQmlSubscription::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    resubscribe();
    Q_EMIT enabledChanged();
}

// Until QML has set the initial properties, m_complete is false and resubscribe() only clears.
// This first real connection means a declaration setting service and signalName connects once, not
// once per property.
void KaBusQmlSubscription::componentComplete()
{
    m_complete = true;
    resubscribe();
}

void KaBusQmlSubscription::resubscribe()
{
    KaBusServer *bus = kaBus();
    if (!bus)
        return;
    // The old connection is dropped first, so a change of service, name or enabled never leaves
    // two connections delivering the same message.
    bus->disconnectSignal(m_connection);
    m_connection = KaBusConnection();
    // A disabled subscription, one still being built, or one with an empty service or signal name
    // keeps no connection.
    if (!m_complete || !m_enabled || m_service.isEmpty() || m_signalName.isEmpty())
        return;
    // Automatic: a message emitted in another thread (postSignalMessage() from a worker reaches
    // the bus thread, which may not be this one) waits for this thread's event loop.
    m_connection = bus->connectSignal(
        m_service, m_signalName, this, [this](const QList<QVariant> &args) { Q_EMIT received(QVariant(args)); },
        Qt::AutoConnection);
}

KaBusQmlServiceWatcher::KaBusQmlServiceWatcher(QObject *parent)
    : QObject(parent)
{
    // Watching starts at construction, with the still-empty service name; setService() replaces
    // this watcher.
    watch();
}

void KaBusQmlServiceWatcher::setService(const QString &service)
{
    if (service == m_service)
        return;
    m_service = service;
    watch();
    Q_EMIT serviceChanged();
}

void KaBusQmlServiceWatcher::watch()
{
    // The previous watcher is deleted rather than retargeted, which also drops its forwarding
    // connections. A fresh one is made for m_service each time.
    delete m_watcher;
    m_watcher = new KaBusServiceWatcher(m_service, this);
    connect(m_watcher, &KaBusServiceWatcher::serviceRegistered, this, &KaBusQmlServiceWatcher::serviceRegistered);
    connect(m_watcher, &KaBusServiceWatcher::serviceUnregistered, this, &KaBusQmlServiceWatcher::serviceUnregistered);
}

KaBusQmlBus::KaBusQmlBus(QObject *parent)
    : QObject(parent)
    , m_watcher(new KaBusServiceWatcher(QString(), this))
{
    // serviceNames has no stored value: each registration or unregistration the watcher reports
    // makes QML read it again through serviceNames().
    connect(m_watcher, &KaBusServiceWatcher::serviceRegistered, this, &KaBusQmlBus::serviceNamesChanged);
    connect(m_watcher, &KaBusServiceWatcher::serviceUnregistered, this, &KaBusQmlBus::serviceNamesChanged);
}

QStringList KaBusQmlBus::serviceNames() const
{
    const KaBusServer *bus = kaBus();
    return bus ? bus->serviceNames() : QStringList();
}

void KaBusQmlBus::emitSignalMessage(const QString &service, const QString &signalName, const QJSValue &args)
{
    KaBusServer *bus = kaBus();
    QList<QVariant> arguments;
    QString reason;
    // With an invalid QMetaMethod there are no parameter types, so every element converts as a
    // plain value. The conversion fails only when args is not an array, undefined or null; then a
    // warning names the value and nothing is sent.
    if (!KaBusQml::toArguments(args, QMetaMethod(), &arguments, &reason)) {
        qmlWarning(this) << "emitSignalMessage(): " << reason;
        return;
    }
    if (bus)
        bus->emitSignalMessage(service, signalName, arguments);
}

bool KaBusQmlBus::loadModule(const QString &name)
{
    KaBusServer *bus = kaBus();
    return bus && bus->loadModule(name);
}

// The int from QML is cast straight to the enum; a code without a name gives an empty string.
QString KaBusQmlBus::errorName(int error) const
{
    return KaBusServer::callErrorName(KaBusServer::CallError(error));
}
