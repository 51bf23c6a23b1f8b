// D-Bus bridge: the bridge itself, its imported services and the signal messages both ways.
#include "kabusdbusbridge_p.h"
#include "kabusdbusvalues_p.h"

#include <kabusservice.h>
#include <kabusservicewatcher.h>

#include <QtCore/QDebug>
#include <QtCore/QLoggingCategory>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtCore/QXmlStreamReader>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusServiceWatcher>
#include <QtDBus/QDBusVariant>

#include <algorithm>
#include <iterator>
#include <utility>

namespace KaBusDBus {

// The library's own category: one rule ("kabus.calls") covers the bus and its bridge.
Q_LOGGING_CATEGORY(lcBridge, "kabus.calls", QtWarningMsg)

namespace {

// Standard interface on which D-Bus objects answer Introspect; the import reads each interface
// object's XML description through it.
const QString introspectableInterface = QStringLiteral("org.freedesktop.DBus.Introspectable");
// Prefix of QtDBus's type annotations on methods. The rest of the key names the argument, such as
// "In0" or "Out0". A property's annotation uses this prefix without its final dot.
const QString typeAnnotation = QStringLiteral("org.qtproject.QtDBus.QtTypeName.");

// The limits documented in kabusdbusbridge.h. A peer that calls back before it replies nests a
// wait in this thread's stack each time; a D-Bus signature holds at most 255 complete types.
const int nestingLimit = 32;
// These three limits are checked while importing: interfaces per service, methods and properties
// together per service, and in-parameters per method.
const int interfaceLimit = 256;
const int methodLimit = 4096;
const int parameterLimit = 255;
// How many (message, local name) deliveries are remembered to refuse a second copy: far more than
// can be on their way at once.
const int deliveredLimit = 16384;
// Depth of callPeer() waits currently on this thread's stack. It is thread_local, so each thread
// has its own count measured against nestingLimit.
thread_local int nestedCalls = 0;

// Meta type id for a Qt type name under either major Qt version. A name Qt does not know gives the
// unknown type's id.
int qtTypeOf(const QByteArray &name)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QMetaType::fromName(name).id();
#else
    return QMetaType::type(name.constData());
#endif
}

// An annotation, when present, decides the type. Otherwise QtDBus's own mapping does, e.g. "i"
// gives "int" and "s" gives "QString". A signature QtDBus cannot map gives an empty name.
QByteArray qtTypeNameFor(const QByteArray &signature, const QByteArray &annotated)
{
    if (!annotated.isEmpty())
        return annotated;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QMetaType type = QDBusMetaType::signatureToMetaType(signature.constData());
    return type.isValid() ? QByteArray(type.name()) : QByteArray();
#else
    const int type = QDBusMetaType::signatureToType(signature.constData());
    return type != QMetaType::UnknownType ? QByteArray(QMetaType::typeName(type)) : QByteArray();
#endif
}

// The callable methods of one interface object, read from its introspection; *tooLarge when it
// describes more than budget methods, or a method with more parameters than D-Bus can carry.
QList<RemoteAdaptor::Method> methodsFromXml(const QString &xml, const QString &dbusInterface, int budget, bool *ok,
                                            bool *tooLarge, QList<RemoteAdaptor::Property> *properties)
{
    *tooLarge = false;
    // budget is what is left of the service-wide method limit. It is compared against the methods
    // and properties kept so far from this interface only.
    QList<RemoteAdaptor::Method> methods;
    RemoteAdaptor::Property property;
    bool inProperty = false;
    QXmlStreamReader reader(xml);
    bool inInterface = false;
    bool sawInterface = false;
    RemoteAdaptor::Method current;
    QList<QByteArray> inSignatures;
    QByteArray outSignature;
    QHash<QString, QByteArray> annotations;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        const auto name = reader.name();
        if (token == QXmlStreamReader::StartElement) {
            const QXmlStreamAttributes attributes = reader.attributes();
            if (name == QLatin1String("interface")) {
                // Only the element named dbusInterface is read; other interfaces in the same XML,
                // such as Introspectable, are skipped. sawInterface remembers that the wanted one
                // appeared, which *ok requires.
                inInterface = attributes.value(QLatin1String("name")) == dbusInterface;
                sawInterface = sawInterface || inInterface;
            } else if (inInterface && name == QLatin1String("property")) {
                // The check runs before anything is added, so a budget of 0 fails on the first
                // method or property.
                if (methods.size() + properties->size() >= budget) {
                    *tooLarge = true;
                    break;
                }
                inProperty = true;
                property = RemoteAdaptor::Property();
                property.description.name = attributes.value(QLatin1String("name")).toString();
                property.signature = attributes.value(QLatin1String("type")).toUtf8();
                // D-Bus access values are "read", "write" and "readwrite"; testing for "write"
                // accepts both writable forms.
                property.description.writable = attributes.value(QLatin1String("access")).contains(QLatin1String("write"));
            } else if (inProperty && name == QLatin1String("annotation")) {
                if (attributes.value(QLatin1String("name")) == typeAnnotation.left(typeAnnotation.size() - 1))
                    property.description.type = attributes.value(QLatin1String("value")).toUtf8();
            } else if (inInterface && name == QLatin1String("method")) {
                if (methods.size() + properties->size() >= budget) {
                    *tooLarge = true;
                    break;
                }
                // Starting a method clears the argument lists and annotations, so nothing carries
                // over from the method before it.
                current = RemoteAdaptor::Method();
                current.description.name = attributes.value(QLatin1String("name")).toString();
                inSignatures.clear();
                outSignature.clear();
                annotations.clear();
            } else if (inInterface && name == QLatin1String("arg")) {
                const QByteArray signature = attributes.value(QLatin1String("type")).toUtf8();
                // outSignature holds the type of the latest out argument seen in this method.
                if (attributes.value(QLatin1String("direction")) == QLatin1String("out")) {
                    outSignature = signature;
                } else {
                    // The limit is checked before appending, so at most parameterLimit
                    // in-arguments are accepted.
                    if (inSignatures.size() >= parameterLimit) {
                        *tooLarge = true;
                        break;
                    }
                    inSignatures << signature;
                    // Parameter names share their index with inSignatures. The "In<n>" annotations
                    // below refer to the same index.
                    current.description.parameterNames << attributes.value(QLatin1String("name")).toUtf8();
                }
            } else if (inInterface && name == QLatin1String("annotation")) {
                const QString key = attributes.value(QLatin1String("name")).toString();
                // For example, the key "<prefix>In1" stores its value under "In1", as the Qt type
                // name of the second in-argument.
                if (key.startsWith(typeAnnotation))
                    annotations.insert(key.mid(typeAnnotation.size()), attributes.value(QLatin1String("value")).toUtf8());
            }
        } else if (token == QXmlStreamReader::EndElement) {
            if (name == QLatin1String("interface")) {
                inInterface = false;
            } else if (inProperty && name == QLatin1String("property")) {
                inProperty = false;
                // The property's annotation, if any, wins over the type derived from its
                // signature. The meta type id is then looked up from that name.
                property.description.type = qtTypeNameFor(property.signature, property.description.type);
                property.type = qtTypeOf(property.description.type);
                *properties << property;
            } else if (inInterface && name == QLatin1String("method")) {
                // For example, in-arguments "i" and "s" without annotations give the parameter
                // types "int" and "QString".
                for (int i = 0; i < inSignatures.size(); ++i)
                    current.description.parameterTypes
                        << qtTypeNameFor(inSignatures.at(i), annotations.value(QStringLiteral("In%1").arg(i)));
                current.parameterSignatures = inSignatures;
                current.returnSignature = outSignature;
                // A method without an out argument keeps an empty return signature and the default
                // return type.
                if (!outSignature.isEmpty()) {
                    current.description.returnType = qtTypeNameFor(outSignature, annotations.value(QStringLiteral("Out0")));
                    current.returnType = qtTypeOf(current.description.returnType);
                }
                methods << current;
            }
        }
    }
    *ok = !*tooLarge && !reader.hasError() && sawInterface;
    return methods;
}

// "calc.add(int,int)"
QString methodText(const QString &interface, const RemoteAdaptor::Method &method)
{
    // The text uses Qt type names, not signatures, so an error message reads in the caller's own
    // terms.
    QStringList types;
    for (const QByteArray &type : method.description.parameterTypes)
        types << QString::fromLatin1(type);
    return QStringLiteral("%1.%2(%3)").arg(interface, method.description.name, types.join(QLatin1Char(',')));
}

} // namespace

// The adaptor owns a fresh QObject as its target and deletes it in the destructor. The object's
// name carries the local interface name used in error texts. path and dbusInterface are derived
// once from the remote service's names.
RemoteAdaptor::RemoteAdaptor(const QSharedPointer<ImportLink> &link, const QString &interface, const QList<Method> &methods,
                             const QList<Property> &properties)
    : KaBusInterfaceAdaptor(new QObject)
    , link(link)
    , path(objectPath(link->remoteService, interface))
    , dbusInterface(interfaceName(link->remoteService, interface))
    , methods(methods)
    , properties(properties)
{
    targetObject()->setObjectName(interface);
}

RemoteAdaptor::~RemoteAdaptor()
{
    delete targetObject();
}

// Finds the first introspected method with this name, checks the arguments and builds the call. On
// any failure it fills *failed and returns false, and *reply is not set.
bool RemoteAdaptor::prepare(const char *name, const QList<QVariant> &args, QDBusMessage *call, Reply *reply,
                            Outcome *failed) const
{
    const Method *method = nullptr;
    const QLatin1String wanted(name ? name : "");
    for (const Method &candidate : methods) {
        if (candidate.description.name == wanted) {
            method = &candidate;
            break;
        }
    }
    if (!method) {
        qCritical() << "KaBusInterfaceAdaptor::invoke" << " no such slot: " << (name ? name : "");
        *failed = {QVariant(), KaBusServer::NoSuchMethod,
                   QStringLiteral("%1 of %2 has no method called \"%3\" that other processes may call")
                       .arg(dbusInterface, link->busName, wanted)};
        return false;
    }
    // unimport() clears link->bridge, so an adaptor still held after its import is gone fails here
    // without reaching the bridge.
    if (!link->bridge) {
        *failed = {QVariant(), KaBusServer::RemoteCallFailed,
                   QStringLiteral("the bridge that imported %1 is gone").arg(link->remoteService)};
        return false;
    }

    *call = QDBusMessage::createMethodCall(link->busName, path, dbusInterface, method->description.name);
    // The rule of a local call, checked here: the exporting process takes exactly the arguments
    // its method declares, and answers anything else with InvalidArgs.
    const int count = int(method->parameterSignatures.size());
    // Too few arguments are refused. Extra arguments past count are not sent, because the loop
    // below stops at count.
    if (args.size() < count) {
        *failed = {QVariant(), KaBusServer::TooFewArguments,
                   QStringLiteral("%1 takes %2 arguments, %3 given")
                       .arg(methodText(targetObject()->objectName(), *method))
                       .arg(count)
                       .arg(args.size())};
        return false;
    }
    QList<QVariant> wire;
    wire.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QVariant &arg = args.at(i);
        const QByteArray &expected = method->parameterSignatures.at(i);
        // A "v" parameter accepts any value. Any other parameter needs the value's own signature
        // to match exactly, e.g. an int passed where "s" is declared fails.
        const bool anyValue = expected == "v";
        if (!anyValue && signatureOf(arg.userType()) != expected) {
            *failed = {QVariant(), KaBusServer::ArgumentTypeMismatch,
                       QStringLiteral("argument %1 of %2 has type %3 where %4 is expected")
                           .arg(i + 1)
                           .arg(methodText(targetObject()->objectName(), *method),
                                QString::fromLatin1(arg.isValid() ? arg.typeName() : "invalid"),
                                QString::fromLatin1(method->description.parameterTypes.value(i)))};
            return false;
        }
        QString place;
        // uncarried() also looks inside containers. place names where inside the value the problem
        // lies and is empty when the value as a whole is the problem.
        const QString what = uncarried(arg, anyValue ? int(QMetaType::QVariant) : arg.userType(), &place);
        if (!what.isEmpty()) {
            *failed = {QVariant(), KaBusServer::ArgumentTypeMismatch,
                       QStringLiteral("argument %1 of %2 %3 %4, which D-Bus cannot carry")
                           .arg(i + 1)
                           .arg(method->description.name, place.isEmpty() ? QStringLiteral("has type") : QStringLiteral("holds"),
                                place.isEmpty() ? what : QStringLiteral("%1 at %2").arg(what, place))};
            return false;
        }
        // A parameter that takes any variant travels as "v"; anything else as itself.
        if (anyValue && arg.userType() != qMetaTypeId<QDBusVariant>())
            wire << QVariant::fromValue(QDBusVariant(arg));
        else
            wire << arg;
    }
    // The declared return type and signature go with the call, so that outcome() can check the
    // reply against them.
    call->setArguments(wire);
    *reply = {method->returnType, method->returnSignature};
    return true;
}

// Error replies and missing replies go through failure(). A reply whose signature differs from the
// declared one fails, except an empty reply to a "v" method. Void methods and empty replies give
// the default Outcome.
Outcome RemoteAdaptor::outcome(const QDBusMessage &call, const QDBusMessage &reply, const Reply &expected)
{
    if (reply.type() != QDBusMessage::ReplyMessage)
        return KaBusDBusBridgePrivate::failure(reply, QStringLiteral("%1.%2").arg(call.interface(), call.member()));
    // An invalid QVariant result comes back as no value at all.
    const QString replied = reply.signature();
    if (replied != QLatin1String(expected.signature) && !(replied.isEmpty() && expected.signature == "v")) {
        return {QVariant(), KaBusServer::RemoteCallFailed,
                QStringLiteral("%1.%2 replied with the signature '%3' where '%4' is declared")
                    .arg(call.interface(), call.member(), replied, QString::fromLatin1(expected.signature))};
    }
    if (expected.type == QMetaType::Void || reply.arguments().isEmpty())
        return {};
    // Only the first reply argument is used, converted towards the declared Qt type.
    return {normalisedAs(reply.arguments().constFirst(), expected.type), KaBusServer::NoError, QString()};
}

QVariant RemoteAdaptor::invoke(const char *name, const QList<QVariant> &args)
{
    QDBusMessage call;
    Reply expected;
    Outcome result;
    // What the call serves meanwhile may close the bus and so destroy this adaptor: nothing of
    // it is used once the reply is there.
    if (prepare(name, args, &call, &expected, &result))
        result = outcome(call, link->bridge->callPeer(call), expected);
    // The outcome is reported on every path, success included, so each call leaves its own result
    // behind.
    KaBusDBusBridgePrivate::reportOutcome(result);
    return result.result;
}

// Linear search by name. On a miss, *failed holds NoSuchProperty and the caller gets null.
const RemoteAdaptor::Property *RemoteAdaptor::findProperty(const char *name, Outcome *failed) const
{
    const QLatin1String wanted(name ? name : "");
    for (const Property &candidate : properties) {
        if (candidate.description.name == wanted)
            return &candidate;
    }
    *failed = {QVariant(), KaBusServer::NoSuchProperty,
               QStringLiteral("%1 of %2 has no property called \"%3\"").arg(dbusInterface, link->busName, wanted)};
    return nullptr;
}

// Get and Set both go through D-Bus's standard Properties interface, with the interface and
// property names as the first two arguments. Only Set adds the value, wrapped as a variant.
Outcome RemoteAdaptor::propertyCall(const QString &member, const Property &property, const QVariant &value)
{
    if (!link->bridge)
        return {QVariant(), KaBusServer::RemoteCallFailed,
                QStringLiteral("the bridge that imported %1 is gone").arg(link->remoteService)};
    QDBusMessage call = QDBusMessage::createMethodCall(link->busName, path, QStringLiteral("org.freedesktop.DBus.Properties"), member);
    call << dbusInterface << property.description.name;
    if (member == QLatin1String("Set"))
        call << QVariant::fromValue(QDBusVariant(value));
    const QDBusMessage reply = link->bridge->callPeer(call);
    const QString what = QStringLiteral("%1 of property %2 of %3").arg(member, property.description.name, dbusInterface);
    // Three standard error names map to specific codes. Any other error, or no reply at all, falls
    // to failure() below.
    if (reply.type() == QDBusMessage::ErrorMessage) {
        // The exporter answers for its properties with D-Bus's own names.
        const QString error = reply.errorName();
        if (error == QLatin1String("org.freedesktop.DBus.Error.UnknownProperty"))
            return {QVariant(), KaBusServer::NoSuchProperty, reply.errorMessage()};
        if (error == QLatin1String("org.freedesktop.DBus.Error.PropertyReadOnly"))
            return {QVariant(), KaBusServer::PropertyNotWritable, reply.errorMessage()};
        if (error == QLatin1String("org.freedesktop.DBus.Error.InvalidArgs"))
            return {QVariant(), KaBusServer::ArgumentTypeMismatch, reply.errorMessage()};
    }
    if (reply.type() != QDBusMessage::ReplyMessage)
        return KaBusDBusBridgePrivate::failure(reply, what);
    // Set answers with nothing. Get must answer with exactly one variant.
    if (member == QLatin1String("Set"))
        return {};
    if (reply.signature() != QLatin1String("v"))
        return {QVariant(), KaBusServer::RemoteCallFailed,
                QStringLiteral("%1 replied with the signature '%2' where 'v' is declared").arg(what, reply.signature())};
    return {normalisedAs(reply.arguments().constFirst(), property.type), KaBusServer::NoError, QString()};
}

QVariant RemoteAdaptor::readProperty(const char *name)
{
    Outcome result;
    if (const Property *property = findProperty(name, &result))
        result = propertyCall(QStringLiteral("Get"), *property);
    KaBusDBusBridgePrivate::reportOutcome(result);
    return result.result;
}

// Read-only access is checked locally from the introspected access attribute, so refusing a write
// costs no round trip. A missing property keeps the NoSuchProperty outcome from findProperty().
// The return value is true only when the final outcome is NoError.
bool RemoteAdaptor::writeProperty(const char *name, const QVariant &value)
{
    Outcome result;
    const Property *property = findProperty(name, &result);
    if (property && !property->description.writable) {
        result = {QVariant(), KaBusServer::PropertyNotWritable,
                  QStringLiteral("property \"%1\" of %2 is read-only").arg(property->description.name, dbusInterface)};
    } else if (property) {
        // As for a call's argument: the property's own type, which the other side then takes as it is.
        const bool anyValue = property->signature == "v";
        const QString what = uncarried(value, anyValue ? int(QMetaType::QVariant) : value.userType());
        if (!anyValue && signatureOf(value.userType()) != property->signature) {
            result = {QVariant(), KaBusServer::ArgumentTypeMismatch,
                      QStringLiteral("the value for property \"%1\" of %2 has type %3 where %4 is expected")
                          .arg(property->description.name, dbusInterface,
                               QString::fromLatin1(value.isValid() ? value.typeName() : "invalid"),
                               QString::fromLatin1(property->description.type))};
        } else if (!what.isEmpty()) {
            result = {QVariant(), KaBusServer::ArgumentTypeMismatch,
                      QStringLiteral("the value for property \"%1\" of %2 is %3, which D-Bus cannot carry")
                          .arg(property->description.name, dbusInterface, what)};
        } else {
            result = propertyCall(QStringLiteral("Set"), *property, value);
        }
    }
    KaBusDBusBridgePrivate::reportOutcome(result);
    return result.error == KaBusServer::NoError;
}

// One asynchronous call to the peer. A child of the bridge, so that destroying the bridge ends
// it; its own timer ends it by the bridge's timeout should QtDBus never report one.
class AsyncCall : public QObject
{
public:
    // The call is sent immediately with the bridge's timeout at this moment. The watcher turns the
    // reply into an Outcome through the same check as a blocking call.
    AsyncCall(const KaBusPendingCall &pending, const QDBusMessage &call, const RemoteAdaptor::Reply &expected,
              KaBusDBusBridgePrivate *bridge)
        : QObject(bridge)
        , pending(pending)
        , call(call)
        , expected(expected)
        , timeout(bridge->timeout)
        , watcher(bridge->connection.asyncCall(call, timeout))
    {
        connect(&watcher, &QDBusPendingCallWatcher::finished, this, [this] {
            finish(RemoteAdaptor::outcome(this->call, watcher.reply(), this->expected));
        });
        // The object's own timer uses the same timeout. Whichever of it and the watcher comes
        // first finishes the call, and done turns the later one into a no-op.
        startTimer(timeout);
    }
    // When the bridge, as parent, destroys this before either event, the pending call still
    // receives a failure.
    ~AsyncCall() override
    {
        if (!done) {
            RemoteAdaptor::finish(pending, {QVariant(), KaBusServer::RemoteCallFailed,
                                            QStringLiteral("%1.%2 failed: the bridge was destroyed while the call waited")
                                                .arg(call.interface(), call.member())});
        }
    }

protected:
    void timerEvent(QTimerEvent *) override
    {
        finish({QVariant(), KaBusServer::RemoteCallFailed,
                QStringLiteral("%1.%2 failed: no reply within %3 ms").arg(call.interface(), call.member()).arg(timeout)});
    }

private:
    void finish(const Outcome &outcome)
    {
        if (done)
            return;
        done = true;
        RemoteAdaptor::finish(pending, outcome);
        // deleteLater rather than delete: finish() runs inside this object's own timer event or
        // its watcher's signal.
        deleteLater();
    }

    KaBusPendingCall pending;
    QDBusMessage call;
    RemoteAdaptor::Reply expected;
    // A copy, so a later setTimeout() changes neither this call's timer nor its message.
    int timeout;
    // Declared after timeout because its initialiser reads timeout, and members are initialised in
    // declaration order.
    QDBusPendingCallWatcher watcher;
    bool done = false;
};

// prepare() succeeds only while link->bridge is set, so the AsyncCall always gets a live parent.
// Failures found by prepare() finish the pending call before it is even returned.
KaBusPendingCall RemoteAdaptor::invokeAsync(const char *name, const QList<QVariant> &args)
{
    KaBusPendingCall pending = createPendingCall();
    QDBusMessage call;
    Reply expected;
    Outcome failed;
    if (prepare(name, args, &call, &expected, &failed))
        new AsyncCall(pending, call, expected, link->bridge);
    else
        finishPendingCall(pending, QVariant(), failed.error, failed.errorString);
    return pending;
}

// One Peer exists per remote bus name. It receives that bus's Message signals and notices when the
// name changes hands.
Peer::Peer(KaBusDBusBridgePrivate *bridge, const QString &busName)
    : busName(busName)
    , bridge(bridge)
{
    if (busName.isEmpty())
        return; // a peer-to-peer connection has no names to watch
    auto *watcher = new QDBusServiceWatcher(busName, bridge->connection, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &Peer::ownerChanged);
}

// "ssav" comes from senders that give no identity; "ssavst" adds an origin string and a sequence
// number. Other signatures are ignored, as is anything arriving after the bridge dropped this
// peer.
void Peer::message(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    const QString signature = message.signature();
    const bool identified = signature == QLatin1String("ssavst");
    if (!bridge || (signature != QLatin1String("ssav") && !identified))
        return;
    KaBusDBusBridgePrivate::MessageId id;
    if (identified) {
        id.origin = args.at(3).toString();
        id.sequence = args.at(4).toULongLong();
    }
    bridge->deliverRemote(this, args.at(0).toString(), args.at(1).toString(), normalised(args.at(2)).toList(), id);
}

// A first owner has an empty oldOwner and leaves the imports alone.
void Peer::ownerChanged(const QString &, const QString &oldOwner, const QString &)
{
    // Whoever owns the name now is another process, which may not export the same services.
    if (bridge && !oldOwner.isEmpty())
        bridge->peerGone(busName);
}

} // namespace KaBusDBus

using namespace KaBusDBus;

// Each bridge gets a fresh UUID, so (origin, sequence) ids from different bridges do not collide.
KaBusDBusBridgePrivate::KaBusDBusBridgePrivate(const QDBusConnection &connection)
    : connection(connection)
    , origin(QUuid::createUuid().toString())
{
}

KaBusDBusBridgePrivate::~KaBusDBusBridgePrivate() = default;

// The bus's service under localName must still be the very one this import added. If that name was
// removed and added again by other code, the import no longer counts as owned.
bool KaBusDBusBridgePrivate::ownsImport(const QString &localName) const
{
    const auto found = imports.constFind(localName);
    return found != imports.cend() && found->service && kaBus() && kaBus()->service(localName) == found->service;
}

QDBusMessage KaBusDBusBridgePrivate::callPeer(const QDBusMessage &message)
{
    // The refusal uses this bridge's own error name, so failure() reads it back as
    // RemoteCallFailed with this text.
    if (nestedCalls >= nestingLimit) {
        return QDBusMessage::createError(errorName(KaBusServer::RemoteCallFailed),
                                         QStringLiteral("%1.%2 would nest more than %3 calls through imported services")
                                             .arg(message.interface(), message.member())
                                             .arg(nestingLimit));
    }
    // A copy: a call served meanwhile may destroy the bridge.
    QDBusConnection bus = connection;
    // Copied for the same reason as the connection: after the wait, no member is read.
    const int limit = timeout;
    QDBusPendingCall pending = bus.asyncCall(message, limit);
    // A call that has already finished, such as one refused locally by QtDBus, skips the wait
    // entirely.
    if (!pending.isFinished()) {
        // QtDBus's own blocking wait has been seen never to wake; this one ends by the timer at the latest.
        QEventLoop loop;
        Wait wait{&loop, false};
        QDBusPendingCallWatcher watcher(pending);
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(limit);
        // Registered so that the bridge's destructor can mark the wait abandoned and quit its
        // loop.
        waits.append(&wait);
        ++nestedCalls;
        // User input is held back, but other events, including incoming D-Bus calls, are still
        // served. This is how a peer's callback nests another callPeer() on this stack.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        --nestedCalls;
        // On abandonment the bridge may be gone: this path returns using locals only and leaves
        // waits alone, which the destructor already cleared.
        if (wait.abandoned) {
            return QDBusMessage::createError(errorName(KaBusServer::RemoteCallFailed),
                                             QStringLiteral("%1.%2 failed: the bridge was destroyed while the call waited")
                                                 .arg(message.interface(), message.member()));
        }
        waits.removeOne(&wait);
        // Still unfinished here means the timer ended the loop first.
        if (!pending.isFinished()) {
            return QDBusMessage::createError(QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
                                             QStringLiteral("no reply within %1 ms").arg(limit));
        }
    }
    return pending.reply();
}

// A recognised bridge error brings its full failure record through callFailure(). UnknownMethod
// becomes NoSuchMethod. Anything else becomes RemoteCallFailed with the remote name and message,
// or "no reply" when the message is not an error.
Outcome KaBusDBusBridgePrivate::failure(const QDBusMessage &reply, const QString &what)
{
    bool ours = false;
    // Both checks are needed: a recognised name can still map to NoError, which falls through
    // here.
    if (callError(reply.errorName(), &ours) != KaBusServer::NoError && ours) {
        Outcome outcome{QVariant(), KaBusServer::NoError, QString(), callFailure(reply)};
        outcome.error = outcome.remote.error;
        outcome.errorString = outcome.remote.message;
        return outcome;
    }
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
        return {QVariant(), KaBusServer::NoSuchMethod, reply.errorMessage(), {}};
    const QString why = reply.type() == QDBusMessage::ErrorMessage
        ? QStringLiteral("%1: %2").arg(reply.errorName(), reply.errorMessage())
        : QStringLiteral("no reply");
    return {QVariant(), KaBusServer::RemoteCallFailed, QStringLiteral("%1 failed: %2").arg(what, why), {}};
}

void KaBusDBusBridgePrivate::reportFailure(const QDBusMessage &reply, const QString &what)
{
    reportOutcome(failure(reply, what));
}

// When remote detail is present, the whole record is reported; otherwise only the code and the
// text.
void KaBusDBusBridgePrivate::reportOutcome(const Outcome &outcome)
{
    if (outcome.remote.error != KaBusServer::NoError)
        RemoteAdaptor::report(outcome.remote);
    else
        RemoteAdaptor::report(outcome.error, outcome.errorString);
}

// Ids with an empty origin, as from "ssav" senders, are never deduplicated. The key joins origin,
// sequence and local name, e.g. "<origin> 7 calc". Past deliveredLimit keys, the oldest is
// forgotten first.
bool KaBusDBusBridgePrivate::firstDelivery(const MessageId &id, const QString &localName)
{
    if (id.origin.isEmpty())
        return true;
    const QString key = id.origin + QLatin1Char(' ') + QString::number(id.sequence) + QLatin1Char(' ') + localName;
    if (delivered.contains(key))
        return false;
    delivered.insert(key);
    deliveredOrder.enqueue(key);
    if (deliveredOrder.size() > deliveredLimit)
        delivered.remove(deliveredOrder.dequeue());
    return true;
}

// Only services exported or imported here leave the process. A message that cannot be carried
// stays local.
void KaBusDBusBridgePrivate::messageEmitted(const QString &service, const QString &signal, const QList<QVariant> &args)
{
    if (!connection.isConnected())
        return;
    const bool exportedHere = exported.contains(service);
    const bool importedHere = ownsImport(service);
    if (!exportedHere && !importedHere)
        return;
    QList<QVariant> wire = args;
    for (int i = 0; i < wire.size(); ++i) {
        wire[i] = asMessageArgument(args.at(i));
        const QString what = uncarried(wire.at(i));
        if (!what.isEmpty()) {
            // The warning is given once per service and signal pair, not for every emission.
            if (!uncarriedMessages.contains(qMakePair(service, signal))) {
                uncarriedMessages.insert(qMakePair(service, signal));
                qCWarning(lcBridge).noquote() << QStringLiteral("signal message %1 of service %2 stays in this process: "
                                                                "argument %3 is %4, which D-Bus cannot carry")
                                                     .arg(signal, service)
                                                     .arg(i + 1)
                                                     .arg(what);
            }
            return;
        }
    }
    // A message from a peer passing through the bus keeps its identity; anything else is new.
    MessageId id;
    QString from;
    // The top of delivering is the message being delivered into the bus right now. An emission
    // matching it by service, signal and arguments, and not yet claimed, is that message passing
    // through and keeps its id and sender.
    Delivery *passing = delivering.isEmpty() ? nullptr : &delivering.last();
    if (passing && !passing->claimed && passing->service == service && passing->signal == signal
        && passing->args == args) {
        passing->claimed = true;
        if (passing->id.origin.isEmpty()) // from a client that gave none
            passing->id = MessageId{origin, ++sequence};
        id = passing->id;
        from = passing->from;
    } else {
        id = MessageId{origin, ++sequence};
        // A new local message is recorded at once, so its copy coming back from a peer is refused.
        firstDelivery(id, service);
    }
    // Exported services broadcast the message as the bus object's Message signal to every
    // listener.
    if (exportedHere) {
        QDBusMessage message = QDBusMessage::createSignal(busObjectPath(), busInterfaceName(), QStringLiteral("Message"));
        message << service << signal << QVariant::fromValue(QVariantList(wire)) << id.origin << id.sequence;
        connection.send(message);
    }
    // The peer that sent a message here has it; the copy it would send back is refused anyway.
    if (!importedHere)
        return;
    const Import &import = imports[service];
    // Imported services send it to their exporter through Relay, except back to the peer it came
    // from.
    if (from == import.link->busName)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(import.link->busName, busObjectPath(), busInterfaceName(), QStringLiteral("Relay"));
    call << import.link->remoteService << signal << QVariant::fromValue(QVariantList(wire)) << id.origin << id.sequence;
    connection.send(call);
}

// A relayed Qt signal of an exported service is a D-Bus signal of its interface's object too,
// as introspection lists it: only with parameter types that D-Bus carries.
void KaBusDBusBridgePrivate::signalRelayed(const QString &service, const QString &interface, const QMetaMethod &signal,
                                           const QList<QVariant> &args)
{
    if (!connection.isConnected() || !exported.contains(service))
        return;
    QDBusMessage message = QDBusMessage::createSignal(objectPath(service, interface), interfaceName(service, interface),
                                                      QString::fromLatin1(signal.name()));
    QList<QVariant> wire;
    for (int i = 0; i < signal.parameterCount(); ++i) {
        const int type = signal.parameterType(i);
        const QVariant value = args.value(i);
        // Any parameter without a signature, or any value that cannot be carried, drops the whole
        // D-Bus signal silently.
        if (signatureOf(type).isEmpty() || !uncarried(value, type).isEmpty())
            return;
        // QVariant parameters travel as "v" variants; everything else travels as its own type.
        wire << (type == QMetaType::QVariant ? QVariant::fromValue(QDBusVariant(asMessageArgument(value))) : value);
    }
    message.setArguments(wire);
    connection.send(message);
}

// The queued call runs watchProperties() only after the registration is complete. exporter is
// checked again when the call runs.
void KaBusDBusBridgePrivate::serviceRegistered(const QString &service)
{
    if (!exported.contains(service))
        return;
    QMetaObject::invokeMethod(
        this,
        [this, service] {
            if (exporter)
                exporter->watchProperties(service);
        },
        Qt::QueuedConnection);
}

// Any unregistration clears all classes the exporter remembers, not just those of one service.
void KaBusDBusBridgePrivate::serviceUnregistered()
{
    if (exporter)
        exporter->forgetClasses();
}

// Targets are collected first because emitting can run code that unimports and so changes imports.
// Each local name gets a given id at most once. The delivering entry lets messageEmitted()
// recognise the pass-through.
void KaBusDBusBridgePrivate::deliverRemote(Peer *peer, const QString &service, const QString &signal,
                                           const QList<QVariant> &args, const MessageId &id)
{
    QStringList targets;
    for (auto it = imports.cbegin(); it != imports.cend(); ++it) {
        if (it->link->busName == peer->busName && it->link->remoteService == service && ownsImport(it.key()))
            targets << it.key();
    }
    const QString from = peer->busName;
    for (const QString &localName : targets) {
        if (!firstDelivery(id, localName) || !kaBus())
            continue;
        delivering.append(Delivery{localName, signal, args, id, from, false});
        kaBus()->emitSignalMessage(localName, signal, args);
        delivering.removeLast();
    }
}

// The empty sender means messageEmitted() relays the message to every import, including the peer
// that sent it.
void KaBusDBusBridgePrivate::deliverEmitted(const QString &service, const QString &signal, const QList<QVariant> &args,
                                            const MessageId &id)
{
    if (!firstDelivery(id, service))
        return;
    // The sender may have it under an import of another of our imports: it goes on everywhere.
    delivering.append(Delivery{service, signal, args, id, QString(), false});
    kaBus()->emitSignalMessage(service, signal, args);
    delivering.removeLast();
}

// The peer is kept while any import still uses its bus name. Otherwise it is unsubscribed and
// detached from the bridge before it is deleted.
void KaBusDBusBridgePrivate::dropPeerIfUnused(const QString &busName, bool fromPeer)
{
    for (const Import &import : std::as_const(imports)) {
        if (import.link->busName == busName)
            return;
    }
    if (Peer *peer = peers.take(busName)) {
        connection.disconnect(busName, busObjectPath(), busInterfaceName(), QStringLiteral("Message"), peer, SLOT(message(QDBusMessage)));
        peer->bridge = nullptr;
        if (fromPeer)
            peer->deleteLater(); // its watcher is still emitting
        else
            delete peer;
    }
}

// Every import from that bus name is removed. fromPeer defers the peer's deletion, because this
// runs inside its watcher's signal.
void KaBusDBusBridgePrivate::peerGone(const QString &busName)
{
    QStringList gone;
    for (auto it = imports.cbegin(); it != imports.cend(); ++it) {
        if (it->link->busName == busName)
            gone << it.key();
    }
    // Removing a service may run code that unimports another: each is looked up again.
    for (const QString &localName : gone)
        unimport(localName, true);
}

// Ownership is checked before erasing. Clearing link->bridge makes every adaptor of this import
// fail from now on, and the service is removed from the bus only if it is still the import's own.
void KaBusDBusBridgePrivate::unimport(const QString &localName, bool fromPeer)
{
    const auto found = imports.find(localName);
    if (found == imports.end())
        return;
    const bool own = ownsImport(localName);
    const QString busName = found->link->busName;
    found->link->bridge = nullptr;
    // Erased before removeService(), so code run by the removal no longer finds this import.
    imports.erase(found);
    if (own)
        kaBus()->removeService(localName);
    dropPeerIfUnused(busName, fromPeer);
}

KaBusDBusBridge::KaBusDBusBridge(QObject *parent)
    : KaBusDBusBridge(QDBusConnection::sessionBus(), parent)
{
}

// The watcher's four signals drive everything sent out: signal messages, relayed Qt signals, and
// property watching for exported services.
KaBusDBusBridge::KaBusDBusBridge(const QDBusConnection &connection, QObject *parent)
    : QObject(parent)
    , d(new KaBusDBusBridgePrivate(connection))
{
    d->watcher = new KaBusServiceWatcher(QString(), d.data());
    connect(d->watcher, &KaBusServiceWatcher::messageEmitted, d.data(), &KaBusDBusBridgePrivate::messageEmitted);
    connect(d->watcher, &KaBusServiceWatcher::serviceUnregistered, d.data(), &KaBusDBusBridgePrivate::serviceUnregistered);
    connect(d->watcher, &KaBusServiceWatcher::signalRelayed, d.data(), &KaBusDBusBridgePrivate::signalRelayed);
    connect(d->watcher, &KaBusServiceWatcher::serviceRegistered, d.data(), &KaBusDBusBridgePrivate::serviceRegistered);
}

// Waits are woken first and marked abandoned, so their callPeer() frames return without using the
// bridge. Clearing exported stops further broadcasts, and keys() is a copy, so unimporting while
// looping is allowed.
KaBusDBusBridge::~KaBusDBusBridge()
{
    for (KaBusDBusBridgePrivate::Wait *wait : std::as_const(d->waits)) {
        wait->abandoned = true;
        wait->loop->quit();
    }
    d->waits.clear();
    if (d->objectRegistered)
        d->connection.unregisterObject(busObjectPath());
    delete d->exporter;
    d->exporter = nullptr;
    d->exported.clear();
    for (const QString &localName : d->imports.keys())
        unimportService(localName);
}

QDBusConnection KaBusDBusBridge::connection() const
{
    return d->connection;
}

// The virtual object is registered on the first export only. Exporting the same service again just
// renews its property watching.
bool KaBusDBusBridge::exportService(const QString &service)
{
    if (service.isEmpty() || !d->connection.isConnected())
        return false;
    if (!d->objectRegistered) {
        if (!d->exporter)
            d->exporter = new Exporter(d.data());
        // SubPath lets the exporter answer for every path below the bus object, such as
        // objectPath(service, interface).
        if (!d->connection.registerVirtualObject(busObjectPath(), d->exporter, QDBusConnection::SubPath))
            return false;
        d->objectRegistered = true;
    }
    d->exported.insert(service);
    d->exporter->watchProperties(service);
    return true;
}

void KaBusDBusBridge::unexportService(const QString &service)
{
    // The bus object stays registered even when no service is exported.
    d->exported.remove(service);
}

QStringList KaBusDBusBridge::exportedServices() const
{
    QStringList names = d->exported.values();
    names.sort();
    return names;
}

// The remote side is fully described first: interface list, then one Introspect for each
// interface. Only then does it change anything locally, so a failed import leaves an earlier one
// under the same local name in place.
bool KaBusDBusBridge::importService(const QString &busName, const QString &remoteService, const QString &localName)
{
    const QString local = localName.isEmpty() ? remoteService : localName;
    if (!d->connection.isConnected()) {
        RemoteAdaptor::report(KaBusServer::RemoteCallFailed, QStringLiteral("the bridge's D-Bus connection is not connected"));
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(busName, busObjectPath(), busInterfaceName(), QStringLiteral("Interfaces"));
    call << remoteService;
    const QDBusMessage reply = d->callPeer(call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("as")) {
        // UnknownObject comes both from a kabus process without that service and from a process
        // with no kabus object at all. A successful Services call tells the two apart.
        if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownObject")) {
            // Either a kabus process that does not export the service, or no kabus process at all.
            QDBusMessage services = QDBusMessage::createMethodCall(busName, busObjectPath(), busInterfaceName(), QStringLiteral("Services"));
            if (d->callPeer(services).type() == QDBusMessage::ReplyMessage) {
                RemoteAdaptor::report(KaBusServer::NoSuchService,
                                      QStringLiteral("%1 does not export service %2").arg(busName, remoteService));
                return false;
            }
        }
        if (reply.type() == QDBusMessage::ReplyMessage)
            RemoteAdaptor::report(KaBusServer::RemoteCallFailed, QStringLiteral("%1 is not a kabus bus").arg(busName));
        else
            KaBusDBusBridgePrivate::reportFailure(reply, QStringLiteral("importing %1 from %2").arg(remoteService, busName));
        // A peer that does not know the Interfaces method is reported as not a kabus bus.
        if (KaBusServer::lastCallError() == KaBusServer::NoSuchMethod)
            RemoteAdaptor::report(KaBusServer::RemoteCallFailed, QStringLiteral("%1 is not a kabus bus").arg(busName));
        return false;
    }

    // The link is shared by every adaptor of this import, so clearing its bridge reaches them all
    // at once.
    QSharedPointer<ImportLink> link(new ImportLink{d.data(), busName, remoteService});
    QMap<QString, QList<RemoteAdaptor::Method>> interfaces;
    QMap<QString, QList<RemoteAdaptor::Property>> interfaceProperties;
    const QStringList interfaceNames = reply.arguments().constFirst().toStringList();
    int methodCount = 0;
    for (const QString &interface : interfaceNames) {
        QDBusMessage introspect = QDBusMessage::createMethodCall(busName, objectPath(remoteService, interface),
                                                                 introspectableInterface, QStringLiteral("Introspect"));
        // Above interfaceLimit, no Introspect is sent. The empty message leaves ok false, which
        // reports the import as too large.
        const QDBusMessage xml = interfaceNames.size() > interfaceLimit ? QDBusMessage() : d->callPeer(introspect);
        bool ok = false;
        bool tooLarge = false;
        QList<RemoteAdaptor::Property> properties;
        const QList<RemoteAdaptor::Method> methods = xml.type() == QDBusMessage::ReplyMessage
            ? methodsFromXml(xml.arguments().value(0).toString(), interfaceName(remoteService, interface),
                             methodLimit - methodCount, &ok, &tooLarge, &properties)
            : QList<RemoteAdaptor::Method>();
        // For example, with 4000 methods and properties taken so far, the next interface may
        // describe at most 96.
        methodCount += methods.size() + properties.size();
        if (!ok) {
            if (tooLarge || interfaceNames.size() > interfaceLimit)
                RemoteAdaptor::report(KaBusServer::RemoteCallFailed,
                                      QStringLiteral("%1 describes service %2 larger than an import takes (at most %3 "
                                                     "interfaces, %4 methods, %5 parameters a method)")
                                          .arg(busName, remoteService)
                                          .arg(interfaceLimit)
                                          .arg(methodLimit)
                                          .arg(parameterLimit));
            else if (xml.type() != QDBusMessage::ReplyMessage)
                KaBusDBusBridgePrivate::reportFailure(xml, QStringLiteral("introspecting %1 of %2").arg(interface, remoteService));
            else
                RemoteAdaptor::report(KaBusServer::RemoteCallFailed,
                                      QStringLiteral("%1 gave no description of interface %2 of %3").arg(busName, interface, remoteService));
            // Every failed import ends as RemoteCallFailed, while keeping the text that explains
            // it.
            if (KaBusServer::lastCallError() != KaBusServer::RemoteCallFailed)
                RemoteAdaptor::report(KaBusServer::RemoteCallFailed, KaBusServer::lastCallErrorString());
            return false;
        }
        interfaces.insert(interface, methods);
        interfaceProperties.insert(interface, properties);
    }

    if (d->imports.contains(local))
        unimportService(local);
    // One Peer per bus name, subscribed to that bus's Message signal and shared by every import
    // from it.
    if (!d->peers.contains(busName)) {
        auto *peer = new Peer(d.data(), busName);
        d->peers.insert(busName, peer);
        d->connection.connect(busName, busObjectPath(), busInterfaceName(), QStringLiteral("Message"), peer, SLOT(message(QDBusMessage)));
    }
    KaBusDBusBridgePrivate::Import import;
    import.link = link;
    import.service = kaBus()->addService(local);
    for (auto it = interfaces.cbegin(); it != interfaces.cend(); ++it) {
        QList<KaBusRemoteMethod> described;
        for (const RemoteAdaptor::Method &method : it.value())
            described << method.description;
        import.methods.insert(it.key(), described);
        const QList<RemoteAdaptor::Property> properties = interfaceProperties.value(it.key());
        QList<KaBusRemoteProperty> describedProperties;
        for (const RemoteAdaptor::Property &property : properties)
            describedProperties << property.description;
        import.properties.insert(it.key(), describedProperties);
        import.service->registerAdaptor(it.key(), new RemoteAdaptor(link, it.key(), it.value(), properties));
    }
    d->imports.insert(local, import);
    RemoteAdaptor::report(KaBusServer::NoError);
    return true;
}

void KaBusDBusBridge::unimportService(const QString &localName)
{
    d->unimport(localName);
}

// Imports whose bus service has since been replaced are left out.
QStringList KaBusDBusBridge::importedServices() const
{
    QStringList names;
    for (auto it = d->imports.cbegin(); it != d->imports.cend(); ++it) {
        if (d->ownsImport(it.key()))
            names << it.key();
    }
    return names;
}

QList<KaBusRemoteMethod> KaBusDBusBridge::importedMethods(const QString &localName, const QString &interfaceName) const
{
    if (!d->ownsImport(localName))
        return {};
    return d->imports.value(localName).methods.value(interfaceName);
}

QList<KaBusRemoteProperty> KaBusDBusBridge::importedProperties(const QString &localName, const QString &interfaceName) const
{
    if (!d->ownsImport(localName))
        return {};
    return d->imports.value(localName).properties.value(interfaceName);
}

int KaBusDBusBridge::timeout() const
{
    return d->timeout;
}

void KaBusDBusBridge::setTimeout(int milliseconds)
{
    // Values below 1 fall back to 5000 ms, e.g. 0 gives 5000.
    d->timeout = milliseconds < 1 ? 5000 : milliseconds;
}

QByteArray KaBusDBusBridge::dbusSignature(int typeId)
{
    return signatureOf(typeId);
}

QString KaBusDBusBridge::uncarriable(const QVariant &value, int typeId)
{
    return uncarried(value, typeId);
}

// Only ASCII letters, and digits after the first byte, pass unchanged. Every other UTF-8 byte
// becomes "_" plus two lower-case hex digits, e.g. "1-a" gives "_31_2da".
QString KaBusDBusBridge::escapeName(const QString &name)
{
    static const char hex[] = "0123456789abcdef";
    const QByteArray utf8 = name.toUtf8();
    QString escaped;
    escaped.reserve(utf8.size());
    for (int i = 0; i < utf8.size(); ++i) {
        const uchar c = uchar(utf8.at(i));
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (letter || (digit && i > 0)) {
            escaped += QLatin1Char(char(c));
        } else {
            escaped += QLatin1Char('_');
            escaped += QLatin1Char(hex[c >> 4]);
            escaped += QLatin1Char(hex[c & 0xf]);
        }
    }
    return escaped;
}

// Returns a null QString on any malformed input, and an empty non-null string for the empty name,
// so callers can tell the two apart.
QString KaBusDBusBridge::unescapeName(const QString &escaped)
{
    QByteArray utf8;
    utf8.reserve(escaped.size());
    const auto hexValue = [](QChar c) {
        const ushort u = c.unicode();
        if (u >= '0' && u <= '9')
            return int(u - '0');
        if (u >= 'a' && u <= 'f')
            return int(u - 'a' + 10);
        return -1; // upper-case digits are not what escapeName() writes
    };
    for (int i = 0; i < escaped.size(); ++i) {
        const QChar c = escaped.at(i);
        if (c != QLatin1Char('_')) {
            // Raw characters must be ASCII letters or digits; anything above 127 is refused before
            // isLetterOrNumber() is asked.
            if (c.unicode() > 127 || !c.isLetterOrNumber())
                return QString();
            utf8 += char(c.unicode());
            continue;
        }
        // An underscore needs two following characters to form its byte.
        if (i + 2 >= escaped.size())
            return QString();
        const int high = hexValue(escaped.at(i + 1));
        const int low = hexValue(escaped.at(i + 2));
        if (high < 0 || low < 0)
            return QString();
        // Bytes are collected first and only decoded as UTF-8 at the end, since an escaped
        // character may span several bytes.
        utf8 += char(high * 16 + low);
        i += 2;
    }
    const QString name = QString::fromUtf8(utf8);
    // Only the one spelling that escapeName() writes is accepted: no escaped letters, no raw
    // leading digit, no byte sequence that is not UTF-8.
    if (escapeName(name) != escaped)
        return QString();
    return name.isNull() ? QString(QLatin1String("")) : name;
}
