// D-Bus bridge: the bridge itself, its imported services and the signal messages both ways.
#include "kabusdbusbridge_p.h"
#include "kabusdbusvalues_p.h"

#include <kabusservice.h>
#include <kabusservicewatcher.h>

#include <QtCore/QDebug>
#include <QtCore/QLoggingCategory>
#include <QtCore/QXmlStreamReader>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusVariant>

#include <algorithm>
#include <iterator>
#include <utility>

namespace KaBusDBus {

// The library's own category: one rule ("kabus.calls") covers the bus and its bridge.
Q_LOGGING_CATEGORY(lcBridge, "kabus.calls", QtWarningMsg)

namespace {

const QString introspectableInterface = QStringLiteral("org.freedesktop.DBus.Introspectable");
const QString typeAnnotation = QStringLiteral("org.qtproject.QtDBus.QtTypeName.");

int qtTypeOf(const QByteArray &name)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QMetaType::fromName(name).id();
#else
    return QMetaType::type(name.constData());
#endif
}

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

// The callable methods of one interface object, read from its introspection.
QList<RemoteAdaptor::Method> methodsFromXml(const QString &xml, const QString &dbusInterface, bool *ok)
{
    QList<RemoteAdaptor::Method> methods;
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
                inInterface = attributes.value(QLatin1String("name")) == dbusInterface;
                sawInterface = sawInterface || inInterface;
            } else if (inInterface && name == QLatin1String("method")) {
                current = RemoteAdaptor::Method();
                current.description.name = attributes.value(QLatin1String("name")).toString();
                inSignatures.clear();
                outSignature.clear();
                annotations.clear();
            } else if (inInterface && name == QLatin1String("arg")) {
                const QByteArray signature = attributes.value(QLatin1String("type")).toUtf8();
                if (attributes.value(QLatin1String("direction")) == QLatin1String("out")) {
                    outSignature = signature;
                } else {
                    inSignatures << signature;
                    current.description.parameterNames << attributes.value(QLatin1String("name")).toUtf8();
                }
            } else if (inInterface && name == QLatin1String("annotation")) {
                const QString key = attributes.value(QLatin1String("name")).toString();
                if (key.startsWith(typeAnnotation))
                    annotations.insert(key.mid(typeAnnotation.size()), attributes.value(QLatin1String("value")).toUtf8());
            }
        } else if (token == QXmlStreamReader::EndElement) {
            if (name == QLatin1String("interface")) {
                inInterface = false;
            } else if (inInterface && name == QLatin1String("method")) {
                for (int i = 0; i < inSignatures.size(); ++i)
                    current.description.parameterTypes
                        << qtTypeNameFor(inSignatures.at(i), annotations.value(QStringLiteral("In%1").arg(i)));
                current.parameterSignatures = inSignatures;
                if (!outSignature.isEmpty()) {
                    current.description.returnType = qtTypeNameFor(outSignature, annotations.value(QStringLiteral("Out0")));
                    current.returnType = qtTypeOf(current.description.returnType);
                }
                methods << current;
            }
        }
    }
    *ok = !reader.hasError() && sawInterface;
    return methods;
}

// "calc.add(int,int)"
QString methodText(const QString &interface, const RemoteAdaptor::Method &method)
{
    QStringList types;
    for (const QByteArray &type : method.description.parameterTypes)
        types << QString::fromLatin1(type);
    return QStringLiteral("%1.%2(%3)").arg(interface, method.description.name, types.join(QLatin1Char(',')));
}

} // namespace

RemoteAdaptor::RemoteAdaptor(const QSharedPointer<ImportLink> &link, const QString &interface, const QList<Method> &methods)
    : KaBusInterfaceAdaptor(new QObject)
    , link(link)
    , path(objectPath(link->remoteService, interface))
    , dbusInterface(interfaceName(link->remoteService, interface))
    , methods(methods)
{
    targetObject()->setObjectName(interface);
}

RemoteAdaptor::~RemoteAdaptor()
{
    delete targetObject();
}

QVariant RemoteAdaptor::invoke(const char *name, const QList<QVariant> &args)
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
        report(KaBusServer::NoSuchMethod,
               QStringLiteral("%1 of %2 has no method called %3").arg(dbusInterface, link->busName, wanted));
        return QVariant();
    }
    const KaBusDBusBridgePrivate *bridge = link->bridge;
    if (!bridge) {
        report(KaBusServer::RemoteCallFailed, QStringLiteral("the bridge that imported %1 is gone").arg(link->remoteService));
        return QVariant();
    }

    QDBusMessage call = QDBusMessage::createMethodCall(link->busName, path, dbusInterface, method->description.name);
    // The rule of a local call, checked here: the exporting process takes exactly the arguments
    // its method declares, and answers anything else with InvalidArgs.
    const int count = int(method->parameterSignatures.size());
    if (args.size() < count) {
        report(KaBusServer::TooFewArguments, QStringLiteral("%1 takes %2 arguments, %3 given")
                                                 .arg(methodText(targetObject()->objectName(), *method))
                                                 .arg(count)
                                                 .arg(args.size()));
        return QVariant();
    }
    QList<QVariant> wire;
    wire.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QVariant &arg = args.at(i);
        const QByteArray &expected = method->parameterSignatures.at(i);
        const bool anyValue = expected == "v";
        if (!anyValue && signatureOf(arg.userType()) != expected) {
            report(KaBusServer::ArgumentTypeMismatch, QStringLiteral("argument %1 of %2 has type %3 where %4 is expected")
                                                          .arg(i + 1)
                                                          .arg(methodText(targetObject()->objectName(), *method),
                                                               QString::fromLatin1(arg.isValid() ? arg.typeName() : "invalid"),
                                                               QString::fromLatin1(method->description.parameterTypes.value(i))));
            return QVariant();
        }
        QString place;
        const QString what = uncarried(arg, anyValue ? int(QMetaType::QVariant) : arg.userType(), &place);
        if (!what.isEmpty()) {
            report(KaBusServer::ArgumentTypeMismatch,
                   QStringLiteral("argument %1 of %2 %3 %4, which D-Bus cannot carry")
                       .arg(i + 1)
                       .arg(method->description.name, place.isEmpty() ? QStringLiteral("has type") : QStringLiteral("holds"),
                            place.isEmpty() ? what : QStringLiteral("%1 at %2").arg(what, place)));
            return QVariant();
        }
        // A parameter that takes any variant travels as "v"; anything else as itself.
        if (anyValue && arg.userType() != qMetaTypeId<QDBusVariant>())
            wire << QVariant::fromValue(QDBusVariant(arg));
        else
            wire << arg;
    }
    call.setArguments(wire);

    // What the call serves meanwhile may close the bus and so destroy this adaptor: nothing of
    // it is used once the reply is there.
    const int returnType = method->returnType;
    const QDBusMessage reply = bridge->callPeer(call);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        KaBusDBusBridgePrivate::reportFailure(reply, QStringLiteral("%1.%2").arg(call.interface(), call.member()));
        return QVariant();
    }
    report(KaBusServer::NoError);
    if (returnType == QMetaType::Void || reply.arguments().isEmpty())
        return QVariant();
    return normalisedAs(reply.arguments().constFirst(), returnType);
}

Peer::Peer(KaBusDBusBridgePrivate *bridge, const QString &busName)
    : busName(busName)
    , bridge(bridge)
{
}

void Peer::message(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    if (message.signature() != QLatin1String("ssav"))
        return;
    const QString service = args.at(0).toString();
    const QString signal = args.at(1).toString();
    // Our own forwarded message comes back once: it was delivered already under the local name
    // it was emitted under, and is still news to the other local names of the same service.
    QString origin;
    const auto echo = expectedEchoes.find(qMakePair(service, signal));
    if (echo != expectedEchoes.end()) {
        origin = echo->takeFirst();
        if (echo->isEmpty())
            expectedEchoes.erase(echo);
    }
    bridge->deliverRemote(this, service, signal, normalised(args.at(2)).toList(), origin);
}

} // namespace KaBusDBus

using namespace KaBusDBus;

KaBusDBusBridgePrivate::KaBusDBusBridgePrivate(const QDBusConnection &connection)
    : connection(connection)
{
}

KaBusDBusBridgePrivate::~KaBusDBusBridgePrivate() = default;

bool KaBusDBusBridgePrivate::ownsImport(const QString &localName) const
{
    const auto found = imports.constFind(localName);
    return found != imports.cend() && found->service && kaBus() && kaBus()->service(localName) == found->service;
}

QDBusMessage KaBusDBusBridgePrivate::callPeer(const QDBusMessage &message) const
{
    // A copy: a call served meanwhile may destroy the bridge.
    QDBusConnection bus = connection;
    return bus.call(message, QDBus::BlockWithGui, timeout);
}

void KaBusDBusBridgePrivate::reportFailure(const QDBusMessage &reply, const QString &what)
{
    bool ours = false;
    if (callError(reply.errorName(), &ours) != KaBusServer::NoError && ours) {
        RemoteAdaptor::report(callFailure(reply));
    } else if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
        RemoteAdaptor::report(KaBusServer::NoSuchMethod, reply.errorMessage());
    } else {
        const QString why = reply.type() == QDBusMessage::ErrorMessage
            ? QStringLiteral("%1: %2").arg(reply.errorName(), reply.errorMessage())
            : QStringLiteral("no reply");
        RemoteAdaptor::report(KaBusServer::RemoteCallFailed, QStringLiteral("%1 failed: %2").arg(what, why));
    }
}

void KaBusDBusBridgePrivate::messageEmitted(const QString &service, const QString &signal, const QList<QVariant> &args)
{
    if (!connection.isConnected())
        return;
    const bool isExported = exported.contains(service);
    const bool isImported = ownsImport(service);
    if (!isExported && !isImported)
        return;
    QList<QVariant> wire = args;
    for (int i = 0; i < wire.size(); ++i) {
        wire[i] = asMessageArgument(args.at(i));
        const QString what = uncarried(wire.at(i));
        if (!what.isEmpty()) {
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
    if (isExported) {
        QDBusMessage message = QDBusMessage::createSignal(busObjectPath(), busInterfaceName(), QStringLiteral("Message"));
        message << service << signal << QVariant::fromValue(QVariantList(wire));
        connection.send(message);
    }
    // A message that came from a peer is not sent back to it (nor to anybody: peers hear each
    // other through the exporting process). Messages that its subscribers emit in reply are
    // told before it, and do go.
    if (!isImported)
        return;
    if (!delivering.isEmpty()) {
        const Delivery &current = delivering.constLast();
        if (current.service == service && current.signal == signal && current.args == args)
            return;
    }
    const Import &import = imports[service];
    Peer *peer = peers.value(import.link->busName);
    if (!peer)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(import.link->busName, busObjectPath(), busInterfaceName(), QStringLiteral("Emit"));
    call << import.link->remoteService << signal << QVariant::fromValue(QVariantList(wire));
    const auto key = qMakePair(import.link->remoteService, signal);
    peer->expectedEchoes[key].append(service);
    auto *pending = new QDBusPendingCallWatcher(connection.asyncCall(call, timeout), peer);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, peer, [peer, key, service](QDBusPendingCallWatcher *done) {
        // The peer refused or never answered: no echo comes back for this one.
        if (done->isError()) {
            const auto echo = peer->expectedEchoes.find(key);
            if (echo != peer->expectedEchoes.end() && echo->removeOne(service) && echo->isEmpty())
                peer->expectedEchoes.erase(echo);
        }
        done->deleteLater();
    });
}

void KaBusDBusBridgePrivate::serviceUnregistered()
{
    if (exporter)
        exporter->forgetClasses();
}

void KaBusDBusBridgePrivate::deliverRemote(Peer *peer, const QString &service, const QString &signal,
                                           const QList<QVariant> &args, const QString &origin)
{
    QStringList targets;
    for (auto it = imports.cbegin(); it != imports.cend(); ++it) {
        if (it.key() != origin && it->link->busName == peer->busName && it->link->remoteService == service
            && ownsImport(it.key()))
            targets << it.key();
    }
    for (const QString &localName : targets) {
        delivering.append(Delivery{localName, signal, args});
        kaBus()->emitSignalMessage(localName, signal, args);
        delivering.removeLast();
    }
}

void KaBusDBusBridgePrivate::dropPeerIfUnused(const QString &busName)
{
    for (const Import &import : std::as_const(imports)) {
        if (import.link->busName == busName)
            return;
    }
    if (Peer *peer = peers.take(busName)) {
        connection.disconnect(busName, busObjectPath(), busInterfaceName(), QStringLiteral("Message"), peer, SLOT(message(QDBusMessage)));
        delete peer;
    }
}

KaBusDBusBridge::KaBusDBusBridge(QObject *parent)
    : KaBusDBusBridge(QDBusConnection::sessionBus(), parent)
{
}

KaBusDBusBridge::KaBusDBusBridge(const QDBusConnection &connection, QObject *parent)
    : QObject(parent)
    , d(new KaBusDBusBridgePrivate(connection))
{
    d->watcher = new KaBusServiceWatcher(QString(), d.data());
    connect(d->watcher, &KaBusServiceWatcher::messageEmitted, d.data(), &KaBusDBusBridgePrivate::messageEmitted);
    connect(d->watcher, &KaBusServiceWatcher::serviceUnregistered, d.data(), &KaBusDBusBridgePrivate::serviceUnregistered);
}

KaBusDBusBridge::~KaBusDBusBridge()
{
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

bool KaBusDBusBridge::exportService(const QString &service)
{
    if (service.isEmpty() || !d->connection.isConnected())
        return false;
    if (!d->objectRegistered) {
        if (!d->exporter)
            d->exporter = new Exporter(d.data());
        if (!d->connection.registerVirtualObject(busObjectPath(), d->exporter, QDBusConnection::SubPath))
            return false;
        d->objectRegistered = true;
    }
    d->exported.insert(service);
    return true;
}

void KaBusDBusBridge::unexportService(const QString &service)
{
    d->exported.remove(service);
}

QStringList KaBusDBusBridge::exportedServices() const
{
    QStringList names = d->exported.values();
    names.sort();
    return names;
}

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
        if (KaBusServer::lastCallError() == KaBusServer::NoSuchMethod)
            RemoteAdaptor::report(KaBusServer::RemoteCallFailed, QStringLiteral("%1 is not a kabus bus").arg(busName));
        return false;
    }

    QSharedPointer<ImportLink> link(new ImportLink{d.data(), busName, remoteService});
    QMap<QString, QList<RemoteAdaptor::Method>> interfaces;
    for (const QString &interface : reply.arguments().constFirst().toStringList()) {
        QDBusMessage introspect = QDBusMessage::createMethodCall(busName, objectPath(remoteService, interface),
                                                                 introspectableInterface, QStringLiteral("Introspect"));
        const QDBusMessage xml = d->callPeer(introspect);
        bool ok = false;
        const QList<RemoteAdaptor::Method> methods = xml.type() == QDBusMessage::ReplyMessage
            ? methodsFromXml(xml.arguments().value(0).toString(), interfaceName(remoteService, interface), &ok)
            : QList<RemoteAdaptor::Method>();
        if (!ok) {
            if (xml.type() != QDBusMessage::ReplyMessage)
                KaBusDBusBridgePrivate::reportFailure(xml, QStringLiteral("introspecting %1 of %2").arg(interface, remoteService));
            else
                RemoteAdaptor::report(KaBusServer::RemoteCallFailed,
                                      QStringLiteral("%1 gave no description of interface %2 of %3").arg(busName, interface, remoteService));
            if (KaBusServer::lastCallError() != KaBusServer::RemoteCallFailed)
                RemoteAdaptor::report(KaBusServer::RemoteCallFailed, KaBusServer::lastCallErrorString());
            return false;
        }
        interfaces.insert(interface, methods);
    }

    if (d->imports.contains(local))
        unimportService(local);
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
        import.service->registerAdaptor(it.key(), new RemoteAdaptor(link, it.key(), it.value()));
    }
    d->imports.insert(local, import);
    RemoteAdaptor::report(KaBusServer::NoError);
    return true;
}

void KaBusDBusBridge::unimportService(const QString &localName)
{
    const auto found = d->imports.find(localName);
    if (found == d->imports.end())
        return;
    const bool own = d->ownsImport(localName);
    const QString busName = found->link->busName;
    found->link->bridge = nullptr;
    d->imports.erase(found);
    if (own)
        kaBus()->removeService(localName);
    d->dropPeerIfUnused(busName);
}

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

int KaBusDBusBridge::timeout() const
{
    return d->timeout;
}

void KaBusDBusBridge::setTimeout(int milliseconds)
{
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
            if (c.unicode() > 127 || !c.isLetterOrNumber())
                return QString();
            utf8 += char(c.unicode());
            continue;
        }
        if (i + 2 >= escaped.size())
            return QString();
        const int high = hexValue(escaped.at(i + 1));
        const int low = hexValue(escaped.at(i + 2));
        if (high < 0 || low < 0)
            return QString();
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
