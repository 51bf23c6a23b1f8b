// D-Bus bridge, exported side: /kabus and the interface objects under it, served from kaBus().
#include "kabusdbusbridge_p.h"
#include "kabusdbusvalues_p.h"

#include <kabusserver.h>
#include <kabusservice.h>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusVariant>

namespace KaBusDBus {

namespace {

const QString introspectableInterface = QStringLiteral("org.freedesktop.DBus.Introspectable");
const QString unknownObject = QStringLiteral("org.freedesktop.DBus.Error.UnknownObject");
const QString unknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
const QString invalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");

const char busInterfaceXml[] =
    "  <interface name=\"org.kabus.Bus\">\n"
    "    <method name=\"Services\">\n"
    "      <arg type=\"as\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Interfaces\">\n"
    "      <arg name=\"service\" type=\"s\" direction=\"in\"/>\n"
    "      <arg type=\"as\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Emit\">\n"
    "      <arg name=\"service\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"signal\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"args\" type=\"av\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <method name=\"Relay\">\n"
    "      <arg name=\"service\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"signal\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"args\" type=\"av\" direction=\"in\"/>\n"
    "      <arg name=\"origin\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"sequence\" type=\"t\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <signal name=\"Message\">\n"
    "      <arg name=\"service\" type=\"s\"/>\n"
    "      <arg name=\"signal\" type=\"s\"/>\n"
    "      <arg name=\"args\" type=\"av\"/>\n"
    "      <arg name=\"origin\" type=\"s\"/>\n"
    "      <arg name=\"sequence\" type=\"t\"/>\n"
    "    </signal>\n"
    "  </interface>\n";

const char introspectableXml[] =
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n";

QString attribute(const QByteArray &text)
{
    return QString::fromUtf8(text).toHtmlEscaped();
}

QString childNodes(const QStringList &names)
{
    QString xml;
    for (const QString &name : names)
        xml += QStringLiteral("  <node name=\"%1\"/>\n").arg(KaBusDBusBridge::escapeName(name));
    return xml;
}

// The elements of a path under /kabus, unescaped: one for a service, two for an interface.
// Empty when the path is not one of ours or an element is not a name we could have written.
QStringList namesOf(const QString &path)
{
    if (path == busPath())
        return {QString()};
    const QString prefix = busPath() + QLatin1Char('/');
    if (!path.startsWith(prefix))
        return {};
    const QStringList parts = path.mid(prefix.size()).split(QLatin1Char('/'));
    if (parts.size() > 2)
        return {};
    QStringList names;
    for (const QString &part : parts) {
        const QString name = KaBusDBusBridge::unescapeName(part);
        if (name.isEmpty())
            return {};
        names << name;
    }
    return names;
}

QDBusMessage failedCall(const QDBusMessage &message)
{
    return message.createErrorReply(errorName(KaBusServer::lastCallError()), KaBusServer::lastCallErrorString());
}

} // namespace

Exporter::Exporter(KaBusDBusBridgePrivate *bridge)
    : bridge(bridge)
{
}

Exporter::~Exporter() = default;

const Exporter::ClassTable &Exporter::classTable(const QMetaObject *metaObject) const
{
    QSharedPointer<ClassTable> &table = classes[metaObject];
    if (table)
        return *table;
    table.reset(new ClassTable);
    // From the highest index down, as a local call finds a method by name: the first method of a
    // name hides the others (a subclass's, or the overload that moc writes for default arguments).
    QList<QByteArray> order;
    for (int i = metaObject->methodCount() - 1; i >= QObject::staticMetaObject.methodCount(); --i) {
        const QMetaMethod method = metaObject->method(i);
        const QByteArray name = method.name();
        if (table->byName.contains(name))
            continue;
        Method entry;
        entry.method = method;
        entry.callable = method.access() == QMetaMethod::Public
            && (method.methodType() == QMetaMethod::Slot || method.methodType() == QMetaMethod::Method);
        for (int p = 0; p < method.parameterCount(); ++p) {
            const int type = method.parameterType(p);
            const QByteArray signature = signatureOf(type);
            entry.callable = entry.callable && !signature.isEmpty();
            entry.parameterTypes << type;
            entry.parameterSignatures << signature;
        }
        entry.returnType = method.returnType();
        if (entry.returnType != QMetaType::Void) {
            entry.returnSignature = signatureOf(entry.returnType);
            entry.callable = entry.callable && !entry.returnSignature.isEmpty();
        }
        if (entry.callable)
            order.prepend(name);
        table->byName.insert(name, entry);
    }
    table->callableNames = order;
    return *table;
}

QStringList Exporter::visibleServices() const
{
    QStringList names;
    const QStringList existing = kaBus()->serviceNames();
    QSet<QString> modules;
    for (const KaBusModuleInfo &module : kaBus()->registeredModules())
        modules.insert(module.name);
    for (const QString &name : bridge->exported) {
        if (modules.contains(name) || existing.contains(name))
            names << name;
    }
    names.sort();
    return names;
}

QString Exporter::introspect(const QString &path) const
{
    bool known = false;
    return introspectionXml(path, &known);
}

QString Exporter::introspectionXml(const QString &path, bool *known) const
{
    const QStringList names = namesOf(path);
    *known = false;
    if (names.isEmpty())
        return QString();
    if (names.size() == 1 && names.first().isEmpty()) {
        *known = true;
        return QString::fromLatin1(busInterfaceXml) + childNodes(visibleServices());
    }
    if (!bridge->exported.contains(names.first()))
        return QString();
    *known = true;
    // Never loads a module: a service that is not there yet shows no interfaces.
    const KaBusService *service = kaBus()->service(names.first());
    if (names.size() == 1)
        return service ? childNodes(service->interfaceNames()) : QString();
    const QObject *object = service ? service->interfaceObject(names.at(1)) : nullptr;
    if (!object)
        return QString();

    const ClassTable &table = classTable(object->metaObject());
    QString xml = QStringLiteral("  <interface name=\"%1\">\n").arg(dbusInterfaceName(names.first(), names.at(1)));
    for (const QByteArray &name : table.callableNames) {
        const Method &method = table.byName[name];
        xml += QStringLiteral("    <method name=\"%1\">\n").arg(attribute(name));
        QString annotations;
        const QList<QByteArray> parameterNames = method.method.parameterNames();
        for (int p = 0; p < method.parameterTypes.size(); ++p) {
            const QByteArray &signature = method.parameterSignatures.at(p);
            const QByteArray &argName = parameterNames.value(p);
            xml += QStringLiteral("      <arg%1 type=\"%2\" direction=\"in\"/>\n")
                       .arg(argName.isEmpty() ? QString() : QStringLiteral(" name=\"%1\"").arg(attribute(argName)),
                            attribute(signature));
            const QByteArray qtName = annotatedTypeName(signature, method.parameterTypes.at(p));
            if (!qtName.isEmpty())
                annotations += QStringLiteral("      <annotation name=\"org.qtproject.QtDBus.QtTypeName.In%1\" value=\"%2\"/>\n")
                                   .arg(p)
                                   .arg(attribute(qtName));
        }
        if (method.returnType != QMetaType::Void) {
            xml += QStringLiteral("      <arg type=\"%1\" direction=\"out\"/>\n").arg(attribute(method.returnSignature));
            const QByteArray qtName = annotatedTypeName(method.returnSignature, method.returnType);
            if (!qtName.isEmpty())
                annotations += QStringLiteral("      <annotation name=\"org.qtproject.QtDBus.QtTypeName.Out0\" value=\"%1\"/>\n")
                                   .arg(attribute(qtName));
        }
        xml += annotations + QStringLiteral("    </method>\n");
    }
    return xml + QStringLiteral("  </interface>\n");
}

bool Exporter::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    QDBusMessage reply;
    // dbus-send and friends may leave the interface out; Introspect is then still introspection.
    const bool introspection = message.interface() == introspectableInterface
        || (message.interface().isEmpty() && message.member() == QLatin1String("Introspect"));
    if (introspection) {
        if (message.member() != QLatin1String("Introspect"))
            return false;
        bool known = false;
        const QString xml = introspectionXml(message.path(), &known);
        if (!known) {
            reply = message.createErrorReply(unknownObject, QStringLiteral("No such object path '%1'").arg(message.path()));
        } else {
            reply = message.createReply(
                QStringLiteral("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                               "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n")
                + xml + QLatin1String(introspectableXml) + QStringLiteral("</node>\n"));
        }
    } else if (message.interface().startsWith(QLatin1String("org.freedesktop.DBus."))) {
        return false; // Peer and Properties: QtDBus answers them
    } else {
        const QStringList names = namesOf(message.path());
        if (names.size() == 1 && names.first().isEmpty())
            reply = busCall(message);
        else if (names.size() == 2 && bridge->exported.contains(names.first()))
            reply = interfaceCall(message, names.first(), names.at(1));
        else
            reply = message.createErrorReply(unknownObject, QStringLiteral("No such object path '%1'").arg(message.path()));
    }
    if (message.isReplyRequired())
        connection.send(reply);
    return true;
}

QDBusMessage Exporter::busCall(const QDBusMessage &message)
{
    const QString member = message.member();
    const QList<QVariant> args = message.arguments();
    const auto refuseService = [&message](const QString &service) {
        return message.createErrorReply(unknownObject, QStringLiteral("service %1 is not exported").arg(service));
    };
    if (member == QLatin1String("Services") && args.isEmpty())
        return message.createReply(visibleServices());
    if (member == QLatin1String("Interfaces") && message.signature() == QLatin1String("s")) {
        const QString service = args.first().toString();
        if (!bridge->exported.contains(service))
            return refuseService(service);
        // A call, as a local first call would make it: loads the service's module if needed.
        if (!kaBus()->loadModule(service))
            return failedCall(message);
        const KaBusService *loaded = kaBus()->service(service);
        return message.createReply(loaded ? loaded->interfaceNames() : QStringList());
    }
    // Relay is Emit with the identity the message had where it was first sent: another kabus
    // process passing on a message of an import.
    const bool relay = member == QLatin1String("Relay") && message.signature() == QLatin1String("ssavst");
    if (relay || (member == QLatin1String("Emit") && message.signature() == QLatin1String("ssav"))) {
        const QString service = args.at(0).toString();
        if (!bridge->exported.contains(service))
            return refuseService(service);
        KaBusDBusBridgePrivate::MessageId id;
        if (relay)
            id = {args.at(3).toString(), args.at(4).toULongLong()};
        bridge->deliverEmitted(service, args.at(1).toString(), normalised(args.at(2)).toList(), id);
        return message.createReply();
    }
    if (member == QLatin1String("Services") || member == QLatin1String("Interfaces") || member == QLatin1String("Emit")
        || member == QLatin1String("Relay"))
        return message.createErrorReply(invalidArgs, QStringLiteral("wrong arguments (%1) for %2").arg(message.signature(), member));
    return message.createErrorReply(unknownMethod, QStringLiteral("org.kabus.Bus has no method %1").arg(member));
}

QDBusMessage Exporter::interfaceCall(const QDBusMessage &message, const QString &service, const QString &interface)
{
    KaBusServer *bus = kaBus();
    if (!bus->service(service) && !bus->loadModule(service))
        return failedCall(message);
    const KaBusService *target = bus->service(service);
    const QObject *object = target ? target->interfaceObject(interface) : nullptr;
    const QByteArray name = message.member().toUtf8();
    if (!object) {
        // No such interface, or its object is gone: the bus says which, in its own words.
        bus->directCall(service, interface, name.constData(), {});
        return failedCall(message);
    }
    const ClassTable &table = classTable(object->metaObject());
    const auto found = table.byName.constFind(name);
    if (found == table.byName.cend() || !found->callable) {
        return message.createErrorReply(unknownMethod, QStringLiteral("interface %1 of service %2 has no method %3 that D-Bus can call")
                                                            .arg(interface, service, message.member()));
    }
    const Method &method = *found;
    QList<QVariant> args = message.arguments();
    for (int i = 0; i < args.size(); ++i)
        args[i] = normalisedAs(args.at(i), i < method.parameterTypes.size() ? method.parameterTypes.at(i) : QMetaType::QVariant);

    QVariant result = bus->directCall(service, interface, name.constData(), args);
    if (KaBusServer::lastCallError() != KaBusServer::NoError)
        return failedCall(message);
    if (method.returnType == QMetaType::Void || !result.isValid())
        return message.createReply();
    if (method.returnType == QMetaType::QVariant) {
        if (!isWireable(result))
            return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                             QStringLiteral("the result of %1 has type %2, which D-Bus cannot carry")
                                                 .arg(message.member(), QString::fromLatin1(result.typeName())));
        result = QVariant::fromValue(QDBusVariant(result));
    }
    return message.createReply(result);
}

} // namespace KaBusDBus
