// The QML module: BusInterface, calls by name from JavaScript and a live map of properties.
#include "kabusqmlinterface_p.h"

#include "kabusqmlvalues_p.h"

#include <kabusinterfaceadaptor.h>
#include <kabuspendingcall.h>
#include <kabusservice.h>
#include <kabusservicewatcher.h>

#include <QtCore/QMetaProperty>
#include <QtQml/QJSEngine>
#include <QtQml/qqmlinfo.h>

KaBusQmlPropertyMap::KaBusQmlPropertyMap(KaBusQmlInterface *owner)
    : QQmlPropertyMap(this, owner)
    , owner(owner)
{
}

void KaBusQmlPropertyMap::attach(QObject *target)
{
    // Attaching the object already attached does nothing. Otherwise the old object's connections
    // to this map are dropped and the index of notify signals is rebuilt for the new one, so stale
    // signals cannot reach refresh().
    if (target && target == object)
        return;
    if (object)
        disconnect(object, nullptr, this, nullptr);
    byNotifySignal.clear();
    object = target;
    if (!target)
        return;

    // The slot is connected as a QMetaMethod rather than a lambda so that notified() can use
    // senderSignalIndex() to tell which notify signal fired.
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("notified()"));
    const QMetaObject *mo = target->metaObject();
    // Counting starts past QObject's own properties, so only properties the target's classes
    // declare are mirrored.
    for (int i = QObject::staticMetaObject.propertyCount(); i < mo->propertyCount(); ++i) {
        const QMetaProperty property = mo->property(i);
        if (!property.isReadable())
            continue;
        const QByteArray name(property.name());
        if (property.hasNotifySignal()) {
            // Several properties may share one notify signal; they are listed under its index.
            QList<QByteArray> &names = byNotifySignal[property.notifySignalIndex()];
            // An object in another thread tells from there: the connection queues it to this one.
            if (names.isEmpty())
                connect(target, property.notifySignal(), this, slot);
            names.append(name);
        }
        refresh(name);
    }
}

void KaBusQmlPropertyMap::notified()
{
    // A queued notification from an object detached since then may still arrive; only the attached
    // object counts.
    if (sender() != object.data())
        return;
    // An unknown signal index yields an empty list, so nothing is refreshed.
    const QList<QByteArray> names = byNotifySignal.value(senderSignalIndex());
    for (const QByteArray &name : names)
        refresh(name);
}

void KaBusQmlPropertyMap::refresh(const QByteArray &name)
{
    // Reading the value is not one of the calls whose outcome error and errorString show.
    const QVariant value = owner->proxy()->readProperty(name.constData());
    // A failed read (invalid value) keeps what the map shows, and an unchanged value is not
    // inserted again, so QML sees no change for it.
    if (value.isValid() && value != QQmlPropertyMap::value(QString::fromUtf8(name)))
        insert(QString::fromUtf8(name), value);
}

// QML writes to a key come here, and the map keeps whatever this returns. Returning value(key) on
// a failure leaves the old value in place.
QVariant KaBusQmlPropertyMap::updateValue(const QString &key, const QVariant &input)
{
    const QByteArray name = key.toUtf8();
    QVariant converted = input;
    if (QObject *target = object.data()) {
        const int index = target->metaObject()->indexOfProperty(name.constData());
        QString reason;
        // The script value is converted to the property's own type only when the object is
        // attached and has that property; otherwise the input goes to the proxy as it is.
        if (index >= 0
            && !KaBusQml::fromAssigned(qjsEngine(owner), input, target->metaObject()->property(index).userType(),
                                       &converted, &reason)) {
            owner->setError(KaBusServer::ArgumentTypeMismatch,
                            QStringLiteral("property \"%1\" of %2: %3")
                                .arg(key, QString::fromLatin1(target->metaObject()->className()), reason));
            return value(key);
        }
    }
    if (!owner->proxy()->writeProperty(name.constData(), converted)) {
        owner->setLastError();
        return value(key);
    }
    owner->setError(KaBusServer::NoError, QString());
    // The value is read back so that the map shows what the service holds after the write, not
    // what was asked for; converted is the fallback when that read fails.
    const QVariant now = owner->proxy()->readProperty(name.constData());
    return now.isValid() ? now : converted;
}

KaBusQmlInterface::KaBusQmlInterface(QObject *parent)
    : QObject(parent)
    , m_properties(new KaBusQmlPropertyMap(this))
{
}

KaBusQmlInterface::~KaBusQmlInterface() = default;

// namesChanged() runs before the signal, so handlers of serviceChanged already find the proxy
// dropped and the error cleared.
void KaBusQmlInterface::setService(const QString &service)
{
    if (service == m_service)
        return;
    m_service = service;
    namesChanged();
    Q_EMIT serviceChanged();
}

void KaBusQmlInterface::setInterfaceName(const QString &interfaceName)
{
    if (interfaceName == m_interfaceName)
        return;
    m_interfaceName = interfaceName;
    namesChanged();
    Q_EMIT interfaceNameChanged();
}

QObject *KaBusQmlInterface::properties() const
{
    return m_properties;
}

// Until now namesChanged() only tore down. Setting service and interfaceName together in QML
// therefore builds a single watcher, here.
void KaBusQmlInterface::componentComplete()
{
    m_complete = true;
    namesChanged();
}

// Created on first use for the current names; namesChanged() drops it, so the next use builds one
// for the new names.
KaBusInterface *KaBusQmlInterface::proxy()
{
    if (!m_proxy)
        m_proxy.reset(new KaBusInterface(m_service, m_interfaceName));
    return m_proxy.get();
}

void KaBusQmlInterface::setError(KaBusServer::CallError error, const QString &errorString)
{
    // An error string is kept only with an error, and errorChanged is emitted only when the pair
    // actually changes.
    const QString text = error == KaBusServer::NoError ? QString() : errorString;
    if (error == m_error && text == m_errorString)
        return;
    m_error = error;
    m_errorString = text;
    Q_EMIT errorChanged();
}

void KaBusQmlInterface::setLastError()
{
    setError(KaBusServer::lastCallError(), KaBusServer::lastCallErrorString());
}

void KaBusQmlInterface::namesChanged()
{
    m_proxy.reset();
    setError(KaBusServer::NoError, QString());
    delete m_watcher;
    m_watcher = nullptr;
    m_properties->attach(nullptr);
    // The watcher and the map are built only once the component is complete, a service is named
    // and the bus exists.
    if (!m_complete || m_service.isEmpty() || !kaBus())
        return;
    m_watcher = new KaBusServiceWatcher(m_service, this);
    // A new service has no interfaces yet when it comes into the table: they are registered
    // right after, so the map looks for its object once that code has run.
    connect(m_watcher, &KaBusServiceWatcher::serviceRegistered, this, [this] {
        QMetaObject::invokeMethod(this, [this] { attachProperties(); }, Qt::QueuedConnection);
    });
    // When the service leaves the table, the map stops following its object.
    connect(m_watcher, &KaBusServiceWatcher::serviceUnregistered, this, [this] { m_properties->attach(nullptr); });
    attachProperties();
}

void KaBusQmlInterface::attachProperties()
{
    // A service still in its module stays there until the first call, as with a proxy: a QML page
    // that never calls does not load it. The map fills in when the service arrives.
    bool failed = false;
    QObject *object = resolve(&failed, false);
    m_properties->attach(object);
}

// With load false no module is ever loaded. With load true, a module registered under the
// service's name is loaded if it is not loaded yet. A missing service or interface gives null with
// *failed still false; only a gone bus or a failed load set it.
QObject *KaBusQmlInterface::resolve(bool *failed, bool load)
{
    *failed = false;
    KaBusServer *bus = kaBus();
    if (!bus) {
        setError(KaBusServer::NoSuchService, QStringLiteral("the bus has been destroyed"));
        *failed = true;
        return nullptr;
    }
    const KaBusService *service = bus->service(m_service);
    if (!service && load) {
        // Loaded here rather than by the call, so that the call knows its parameters' types.
        const QList<KaBusModuleInfo> modules = bus->registeredModules();
        for (const KaBusModuleInfo &module : modules) {
            if (module.name != m_service)
                continue;
            if (!module.loaded && !bus->loadModule(m_service)) {
                setLastError();
                *failed = true;
                return nullptr;
            }
            // Only the first module entry with this name is looked at.
            break;
        }
        service = bus->service(m_service);
    }
    return service ? service->interfaceObject(m_interfaceName) : nullptr;
}

// Resolving may just have loaded the module, so the map is attached here as well, once the
// component is complete.
bool KaBusQmlInterface::prepare(const QString &method, const QJSValue &args, QByteArray *name,
                                QList<QVariant> *arguments)
{
    bool failed = false;
    QObject *object = resolve(&failed, true);
    if (failed)
        return false;
    if (m_complete)
        m_properties->attach(object);
    *name = method.toUtf8();
    QString reason;
    // The method is looked up on the resolved object, so that script arguments can be converted to
    // its parameter types.
    if (!KaBusQml::toArguments(args, KaBusInterfaceAdaptor::findMethod(object, name->constData()), arguments,
                               &reason)) {
        setError(KaBusServer::ArgumentTypeMismatch, reason);
        return false;
    }
    return true;
}

QJSValue KaBusQmlInterface::call(const QString &method, const QJSValue &args)
{
    QByteArray name;
    QList<QVariant> arguments;
    if (!prepare(method, args, &name, &arguments))
        return QJSValue(QJSValue::UndefinedValue);
    // After the call its outcome becomes error and errorString; any error makes the result
    // undefined for the script.
    const QVariant result = proxy()->call(name.constData(), arguments);
    setLastError();
    if (m_error != KaBusServer::NoError)
        return QJSValue(QJSValue::UndefinedValue);
    return KaBusQml::toScript(qjsEngine(this), result);
}

namespace {

// The callback gets (result, error as a number, errorString). Without an engine for owner, or when
// callback is not a function, nothing is called.
void callBack(QObject *owner, QJSValue callback, const QVariant &result, KaBusServer::CallError error,
              const QString &errorString)
{
    QJSEngine *engine = qjsEngine(owner);
    if (!engine || !callback.isCallable())
        return;
    const QJSValue returned =
        callback.call({KaBusQml::toScript(engine, result), QJSValue(int(error)), QJSValue(errorString)});
    if (returned.isError())
        qmlWarning(owner) << "the callback of asyncCall() failed: " << returned.toString();
}

} // namespace

void KaBusQmlInterface::asyncCall(const QString &method, const QJSValue &args, const QJSValue &callback)
{
    QByteArray name;
    QList<QVariant> arguments;
    // A failed preparation is reported through a queued invocation as well, so the callback always
    // runs later and never before asyncCall() returns. Error and reason are copied now, since
    // m_error may change before it runs.
    if (!prepare(method, args, &name, &arguments)) {
        const KaBusServer::CallError error = m_error;
        const QString reason = m_errorString;
        QMetaObject::invokeMethod(
            this, [this, callback, error, reason] { callBack(this, callback, QVariant(), error, reason); },
            Qt::QueuedConnection);
        return;
    }
    proxy()->asyncCall(name.constData(), std::move(arguments)).onFinished(this, [this, callback](const KaBusPendingCall &call) {
        // error and errorString are updated before the callback runs, so the callback reads the
        // same outcome on the interface as in its arguments.
        setError(call.error(), call.errorString());
        callBack(this, callback, call.result(), call.error(), call.errorString());
    });
}
