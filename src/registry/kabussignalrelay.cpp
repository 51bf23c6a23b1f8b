// Service registry: an interface's own Qt signals relayed as signal messages of its service.
#include "registry/kabussignalrelay_p.h"

#include <kabusservice.h>

#include "invocation/kabuscallerror_p.h"
#include "registry/kabusactivity_p.h"
#include "registry/kabuswatchers_p.h"

namespace KaBus {

namespace {

int relayedMethodBase()
{
    return QObject::staticMetaObject.methodCount();
}

// A QVariant parameter is the message's argument as it is: a variant inside a variant would hold nothing a subscriber asked for.
QVariant held(int type, const void *value)
{
    if (type == QMetaType::QVariant)
        return *static_cast<const QVariant *>(value);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QVariant(QMetaType(type), value);
#else
    return QVariant(type, value);
#endif
}

} // namespace

SignalRelay::SignalRelay(KaBusService *service, const QString &interfaceName, QObject *object)
    : service(service)
    , serviceName(service->name())
    , interfaceName(interfaceName)
    , object(object)
{
    setParent(service);
    const QMetaObject *metaObject = object->metaObject();
    for (int i = relayedMethodBase(); i < metaObject->methodCount(); ++i) {
        const QMetaMethod method = metaObject->method(i);
        // A signal with default arguments is one signal to Qt: its shorter clones never fire.
        if (method.methodType() != QMetaMethod::Signal || (method.attributes() & QMetaMethod::Cloned))
            continue;
        Signal signal;
        signal.method = method;
        signal.name = QString::fromLatin1(method.name());
        bool holdable = true;
        for (int p = 0; p < method.parameterCount() && holdable; ++p) {
            const int type = method.parameterType(p);
            if (type == QMetaType::UnknownType || type == QMetaType::Void) {
                qCInfo(lcCalls).noquote() << QStringLiteral("relaySignals: %1 of interface %2 of service %3 is not relayed: "
                                                            "parameter %4 has type %5, which a QVariant cannot hold")
                                                 .arg(QString::fromLatin1(method.methodSignature()), interfaceName,
                                                      serviceName)
                                                 .arg(p + 1)
                                                 .arg(QString::fromLatin1(method.parameterTypes().at(p)));
                holdable = false;
            }
            signal.types.append(type);
        }
        if (!holdable)
            continue;
        for (int p = 0; p < signal.types.size(); ++p)
            signal.args.append(QVariant());
        QMetaObject::connect(object, i, this, relayedMethodBase() + int(relayed.size()), Qt::DirectConnection);
        relayed.append(signal);
    }
}

SignalRelay::~SignalRelay() = default;

void SignalRelay::end()
{
    ended = true;
    if (QObject *target = object.data())
        QObject::disconnect(target, nullptr, this, nullptr);
}

int SignalRelay::qt_metacall(QMetaObject::Call call, int id, void **args)
{
    id = QObject::qt_metacall(call, id, args);
    if (id < 0 || call != QMetaObject::InvokeMetaMethod)
        return id;
    if (id < int(relayed.size()))
        relay(relayed[id], args);
    return -1;
}

void SignalRelay::relay(Signal &signal, void **args)
{
    KaBusServer *server = service->server.data();
    if (!server)
        return; // the service has left the bus
    // A subscriber may close the bus: the service, and this relay with it, wait until this is over.
    const ActiveScope active;
    // The same signal again from one of its own subscribers gets a list of its own, since the
    // outer delivery is still handing the shared one out.
    QList<QVariant> nested;
    QList<QVariant> &list = signal.busy ? nested : signal.args;
    if (signal.busy)
        nested = signal.args;
    struct Busy
    {
        bool &flag;
        bool was;
        explicit Busy(bool &flag) : flag(flag), was(flag) { flag = true; }
        ~Busy() { flag = was; }
    } busy(signal.busy);
    for (int i = 0; i < int(signal.types.size()); ++i)
        list[i] = held(signal.types.at(i), args[i + 1]);
    server->emitSignalMessage(serviceName, signal.name, list);
    if (Q_UNLIKELY(KaBusWatchers::messageListeners != 0) && server == kaBus())
        KaBusWatchers::signalRelayed(serviceName, interfaceName, signal.method, list);
    if (&list == &signal.args) {
        for (QVariant &value : list)
            value = QVariant();
    }
}

} // namespace KaBus
