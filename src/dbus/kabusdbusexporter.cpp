// D-Bus bridge, exported side: /kabus and the interface objects under it, served from kaBus().
#include "kabusdbusbridge_p.h"
#include "kabusdbusvalues_p.h"

#include <kabusinterface.h>
#include <kabusserver.h>
#include <kabusservice.h>

#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusVariant>

#include <utility>

namespace KaBusDBus {

namespace {

// Names of the standard D-Bus interfaces and errors that this exporter matches calls against or
// answers with.
const QString introspectableInterface = QStringLiteral("org.freedesktop.DBus.Introspectable");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString unknownProperty = QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty");
const QString propertyReadOnly = QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly");
const QString unknownObject = QStringLiteral("org.freedesktop.DBus.Error.UnknownObject");
const QString unknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
const QString unknownInterface = QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface");
const QString invalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
const QString failed = QStringLiteral("org.freedesktop.DBus.Error.Failed");

// Introspection of the bus object itself. It is sent before the child nodes of visible services,
// and its method signatures are the ones busCall checks.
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

// Appended by handleMessage to every node it describes, after the node's own interfaces.
const char introspectableXml[] =
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n";

// Appended after each interface element only. Get, Set and GetAll are served by propertiesCall,
// and PropertiesChanged is sent by propertyNotified.
const char propertiesXml[] =
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"values\" type=\"a{sv}\" direction=\"out\"/>\n"
    "      <annotation name=\"org.qtproject.QtDBus.QtTypeName.Out0\" value=\"QVariantMap\"/>\n"
    "    </method>\n"
    "    <signal name=\"PropertiesChanged\">\n"
    "      <arg name=\"interface_name\" type=\"s\"/>\n"
    "      <arg name=\"changed_properties\" type=\"a{sv}\"/>\n"
    "      <arg name=\"invalidated_properties\" type=\"as\"/>\n"
    "      <annotation name=\"org.qtproject.QtDBus.QtTypeName.Out1\" value=\"QVariantMap\"/>\n"
    "    </signal>\n"
    "  </interface>\n";

// Decodes UTF-8, then escapes &, <, > and the double quote, so a name or signature can sit inside
// a quoted XML attribute.
QString attribute(const QByteArray &text)
{
    return QString::fromUtf8(text).toHtmlEscaped();
}

// Writes one property element per table entry. Access is "readwrite" only when the meta-property
// is writable. The element is self-closing unless annotatedTypeName gives a Qt type name, which is
// then added as a child annotation.
QString propertyElements(const QList<Exporter::Property> &properties)
{
    QString xml;
    for (const Exporter::Property &property : properties) {
        xml += QStringLiteral("    <property name=\"%1\" type=\"%2\" access=\"%3\"")
                   .arg(property.name.toHtmlEscaped(), attribute(property.signature),
                        property.property.isWritable() ? QStringLiteral("readwrite") : QStringLiteral("read"));
        // An empty result means the signature alone describes the type, and no annotation is
        // written.
        const QByteArray qtName = annotatedTypeName(property.signature, property.type);
        if (qtName.isEmpty())
            xml += QStringLiteral("/>\n");
        else
            xml += QStringLiteral(">\n      <annotation name=\"org.qtproject.QtDBus.QtTypeName\" value=\"%1\"/>\n    </property>\n")
                       .arg(attribute(qtName));
    }
    return xml;
}

// Each child name is escaped with escapeName so it forms one valid path element. namesOf reverses
// this with unescapeName when a call arrives at that child.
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
    // The bus object is reported as one empty name. It cannot be confused with a service, because
    // any part that unescapes to an empty name is rejected below.
    if (path == busObjectPath())
        return {QString()};
    // The prefix includes the slash, so a sibling path such as busObjectPath() followed by "x"
    // does not pass as one of ours.
    const QString prefix = busObjectPath() + QLatin1Char('/');
    if (!path.startsWith(prefix))
        return {};
    const QStringList parts = path.mid(prefix.size()).split(QLatin1Char('/'));
    // A path at most two elements deep is accepted: service, or service/interface. Anything deeper
    // is not an object of this exporter.
    if (parts.size() > 2)
        return {};
    QStringList names;
    for (const QString &part : parts) {
        const QString name = KaBusDBusBridge::unescapeName(part);
        // A part that unescapeName turns into an empty string rejects the whole path, not just
        // that element.
        if (name.isEmpty())
            return {};
        names << name;
    }
    return names;
}

// Used both for calls to unknown paths and for introspection of nodes that introspectionXml does
// not know.
QDBusMessage noSuchObject(const QDBusMessage &message)
{
    return message.createErrorReply(unknownObject, QStringLiteral("No such object path '%1'").arg(message.path()));
}

// For example, Emit sent with "ss" gets "wrong arguments for Emit: expected 'ssav', got 'ss'".
QDBusMessage wrongSignature(const QDBusMessage &message, QLatin1String expected)
{
    return message.createErrorReply(invalidArgs, QStringLiteral("wrong arguments for %1: expected '%2', got '%3'")
                                                     .arg(message.member(), expected, message.signature()));
}

// Reads the failure that the last kaBus call on this thread recorded. It must run right after that
// call, before another bus call replaces the record.
QDBusMessage failedCall(const QDBusMessage &message)
{
    return errorReply(message, KaBusServer::lastCallFailure());
}

} // namespace

// The bridge is only pointed to. It owns this exporter's data: the exported set, the connection
// and the delivery of emitted messages.
Exporter::Exporter(KaBusDBusBridgePrivate *bridge)
    : bridge(bridge)
{
}

Exporter::~Exporter() = default;

// Tables are built lazily, once per meta-object, and cached in the mutable classes hash, which
// forgetClasses empties. Callers keep the returned shared pointer, so emptying the cache mid-call
// does not free a table in use.
QSharedPointer<const Exporter::ClassTable> Exporter::classTable(const QMetaObject *metaObject) const
{
    // A reference to the hash slot. The first lookup inserts a null pointer, filled at the end.
    // Nothing else inserts into classes in between, so the reference stays valid.
    QSharedPointer<ClassTable> &cached = classes[metaObject];
    if (cached)
        return cached;
    QSharedPointer<ClassTable> table(new ClassTable);
    // From the highest index down, as a local call finds a method by name: the first method of a
    // name hides the others (a subclass's, or the overload that moc writes for default arguments).
    QList<QByteArray> order;
    // Indices below QObject::staticMetaObject.methodCount() belong to QObject itself, so
    // destroyed(), deleteLater() and the like never reach D-Bus.
    for (int i = metaObject->methodCount() - 1; i >= QObject::staticMetaObject.methodCount(); --i) {
        const QMetaMethod method = metaObject->method(i);
        const QByteArray name = method.name();
        // Example: a subclass slot reset() and a base-class slot reset(int). The subclass one has
        // the higher index, is seen first, and the base one is skipped, even when only the skipped
        // one could be called.
        if (table->byName.contains(name))
            continue;
        Method entry;
        entry.method = method;
        // Only public slots and Q_INVOKABLE methods qualify. Beyond that, every parameter and a
        // non-void return type must have a D-Bus signature.
        entry.callable = method.access() == QMetaMethod::Public
            && (method.methodType() == QMetaMethod::Slot || method.methodType() == QMetaMethod::Method);
        for (int p = 0; p < method.parameterCount(); ++p) {
            const int type = method.parameterType(p);
            // signatureOf returns empty for a type D-Bus cannot carry. One such parameter makes
            // the method uncallable, yet it still enters byName and keeps hiding lower overloads
            // of its name.
            const QByteArray signature = signatureOf(type);
            entry.callable = entry.callable && !signature.isEmpty();
            entry.parameterTypes << type;
            entry.parameterSignatures << signature;
            // The parameter signatures are concatenated; a method taking an int and a QString
            // needs the two letters in that order. interfaceCall compares this string with the
            // call's signature exactly.
            entry.signature += signature;
        }
        entry.returnType = method.returnType();
        if (entry.returnType != QMetaType::Void) {
            entry.returnSignature = signatureOf(entry.returnType);
            entry.callable = entry.callable && !entry.returnSignature.isEmpty();
        }
        // The loop runs downward, so prepending leaves callableNames in ascending index order:
        // base-class methods first, each class in declaration order.
        if (entry.callable)
            order.prepend(name);
        // Uncallable entries are kept too. A call naming them gets UnknownMethod instead of
        // reaching a lower overload.
        table->byName.insert(name, entry);
    }
    table->callableNames = order;
    // Signals are scanned upward, without dropping same-named ones. Cloned copies made for default
    // arguments are skipped, and so is any signal with a parameter D-Bus cannot carry.
    for (int i = QObject::staticMetaObject.methodCount(); i < metaObject->methodCount(); ++i) {
        const QMetaMethod signal = metaObject->method(i);
        if (signal.methodType() != QMetaMethod::Signal || (signal.attributes() & QMetaMethod::Cloned))
            continue;
        Method entry;
        entry.method = signal;
        entry.callable = true;
        for (int p = 0; p < signal.parameterCount(); ++p) {
            entry.parameterTypes << signal.parameterType(p);
            entry.parameterSignatures << signatureOf(entry.parameterTypes.last());
            entry.callable = entry.callable && !entry.parameterSignatures.last().isEmpty();
        }
        if (entry.callable)
            table->relayable << entry;
    }
    for (int i = QObject::staticMetaObject.propertyCount(); i < metaObject->propertyCount(); ++i) {
        const QMetaProperty property = metaObject->property(i);
        // A subclass's property hides its base's of the same name, as for a read by name.
        if (!property.isReadable() || metaObject->indexOfProperty(property.name()) != i)
            continue;
        // userType identifies registered custom types as well as built-in ones. A property whose
        // type has no signature is left out of introspection and of Get, Set and GetAll.
        const int type = property.userType();
        const QByteArray signature = signatureOf(type);
        if (!signature.isEmpty())
            table->properties << Property{property, QString::fromLatin1(property.name()), type, signature};
    }
    // Fills the slot taken at the start, so the next lookup for this meta-object returns the same
    // table.
    cached = table;
    return table;
}

// An exported name is shown only while it is a registered module (loaded or not) or a service
// already on the bus. The list is sorted so introspection output is stable.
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

// QtDBus needs only the text. For an unknown path it receives an empty string.
QString Exporter::introspect(const QString &path) const
{
    bool known = false;
    return introspectionXml(path, &known);
}

// known becomes true for the bus node, an exported service, or an existing interface of a loaded
// service. This holds even when the text is empty, such as a service whose module is not loaded,
// so handleMessage answers with an empty node instead of UnknownObject.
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
    // A service that is not exported behaves like a path that does not exist.
    if (!bridge->exported.contains(names.first()))
        return QString();
    // Never loads a module: a service that is not there yet shows no interfaces.
    const KaBusService *service = kaBus()->service(names.first());
    if (names.size() == 1) {
        *known = true;
        // A loaded service lists its interfaces as child nodes. One not loaded yet is still a
        // known, empty node.
        return service ? childNodes(service->interfaceNames()) : QString();
    }
    if (!service || !service->interfaceNames().contains(names.at(1)))
        return QString();
    *known = true;
    const QObject *object = service->interfaceObject(names.at(1));
    // The interface is listed but its object is gone: the node is known but describes nothing.
    if (!object)
        return QString();

    const QSharedPointer<const ClassTable> table = classTable(object->metaObject());
    // interfaceName is also what handleMessage compares message.interface() against. The name
    // shown here is therefore the one calls must use.
    QString xml = QStringLiteral("  <interface name=\"%1\">\n").arg(interfaceName(names.first(), names.at(1)));
    for (const QByteArray &name : table->callableNames) {
        const Method &method = table->byName[name];
        xml += QStringLiteral("    <method name=\"%1\">\n").arg(attribute(name));
        QString annotations;
        // parameterNames can have empty entries. value(p) then gives an empty array, and that
        // argument is written without a name.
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
        // The single out argument is unnamed, and its annotation is always Out0.
        if (method.returnType != QMetaType::Void) {
            xml += QStringLiteral("      <arg type=\"%1\" direction=\"out\"/>\n").arg(attribute(method.returnSignature));
            const QByteArray qtName = annotatedTypeName(method.returnSignature, method.returnType);
            if (!qtName.isEmpty())
                annotations += QStringLiteral("      <annotation name=\"org.qtproject.QtDBus.QtTypeName.Out0\" value=\"%1\"/>\n")
                                   .arg(attribute(qtName));
        }
        xml += annotations + QStringLiteral("    </method>\n");
    }
    // Signals are described only when the service relays them for this interface. service is
    // non-null here because of the check above.
    if (service->relaysSignals(names.at(1))) {
        for (const Method &signal : table->relayable) {
            xml += QStringLiteral("    <signal name=\"%1\">\n").arg(attribute(signal.method.name()));
            const QList<QByteArray> parameterNames = signal.method.parameterNames();
            for (int p = 0; p < signal.parameterTypes.size(); ++p) {
                const QByteArray &argName = parameterNames.value(p);
                xml += QStringLiteral("      <arg%1 type=\"%2\"/>\n")
                           .arg(argName.isEmpty() ? QString() : QStringLiteral(" name=\"%1\"").arg(attribute(argName)),
                                attribute(signal.parameterSignatures.at(p)));
            }
            xml += QStringLiteral("    </signal>\n");
        }
    }
    // Order: methods, signals, properties, closing tag, then the Properties interface.
    // handleMessage adds Introspectable after this.
    return xml + propertyElements(table->properties) + QStringLiteral("  </interface>\n") + QLatin1String(propertiesXml);
}

// Returning false hands the message to QtDBus: non-calls, other Introspectable members, Properties
// on paths without properties, and other freedesktop interfaces. Returning true means this
// exporter answered, whether or not a reply was wanted.
bool Exporter::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    QDBusMessage reply;
    // dbus-send and friends may leave the interface out; Introspect is then still introspection.
    const bool introspection = message.interface() == introspectableInterface
        || (message.interface().isEmpty() && message.member() == QLatin1String("Introspect"));
    if (introspection) {
        // Only Introspect is served here. Any other member of Introspectable is left to QtDBus.
        if (message.member() != QLatin1String("Introspect"))
            return false;
        bool known = false;
        const QString xml = introspectionXml(message.path(), &known);
        // A known node with empty text, such as an interface whose object is gone, still gets a
        // node listing Introspectable.
        if (!known) {
            reply = noSuchObject(message);
        } else {
            reply = message.createReply(
                QStringLiteral("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                               "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n")
                + xml + QLatin1String(introspectableXml) + QStringLiteral("</node>\n"));
        }
    } else if (message.interface() == propertiesInterface) {
        // The interface objects have properties; QtDBus answers for the others.
        const QStringList names = namesOf(message.path());
        // The bus node and the service nodes have no properties of their own. Their Properties
        // calls go to QtDBus.
        if (names.size() != 2 || !bridge->exported.contains(names.first()))
            return false;
        reply = propertiesCall(message, names.first(), names.at(1));
    } else if (message.interface().startsWith(QLatin1String("org.freedesktop.DBus."))) {
        return false; // Peer: QtDBus answers it
    } else {
        // A call may leave the interface out, as D-Bus allows; one that names it names ours.
        const QStringList names = namesOf(message.path());
        const bool bus = names.size() == 1 && names.first().isEmpty();
        const bool exported = names.size() == 2 && bridge->exported.contains(names.first());
        // The interface this path serves; it is empty when the path is neither the bus node nor an
        // exported interface.
        const QString interface = bus ? busInterfaceName() : exported ? interfaceName(names.first(), names.at(1)) : QString();
        if (!bus && !exported)
            reply = noSuchObject(message);
        else if (!message.interface().isEmpty() && message.interface() != interface)
            reply = message.createErrorReply(unknownInterface, QStringLiteral("object %1 has no interface %2 (it has %3)")
                                                                   .arg(message.path(), message.interface(), interface));
        else if (bus)
            reply = busCall(message);
        else
            reply = interfaceCall(message, names.first(), names.at(1));
    }
    // Nothing of this exporter is used from here on: the call may have destroyed it.
    if (message.isReplyRequired())
        connection.send(reply);
    return true;
}

// The signature is checked before any argument is read. The indexes used below therefore always
// find the arguments that signature promises.
QDBusMessage Exporter::busCall(const QDBusMessage &message)
{
    const QString member = message.member();
    const QList<QVariant> args = message.arguments();
    const auto refuseService = [&message](const QString &service) {
        return message.createErrorReply(unknownObject, QStringLiteral("service %1 is not exported").arg(service));
    };
    // Each known member sets the signature it requires. Unknown members are refused before any
    // argument is looked at.
    QLatin1String expected("");
    if (member == QLatin1String("Services"))
        expected = QLatin1String("");
    else if (member == QLatin1String("Interfaces"))
        expected = QLatin1String("s");
    else if (member == QLatin1String("Emit"))
        expected = QLatin1String("ssav");
    else if (member == QLatin1String("Relay"))
        expected = QLatin1String("ssavst");
    else
        return message.createErrorReply(unknownMethod, QStringLiteral("org.kabus.Bus has no method %1").arg(member));
    if (message.signature() != expected)
        return wrongSignature(message, expected);

    if (member == QLatin1String("Services"))
        return message.createReply(visibleServices());
    if (member == QLatin1String("Interfaces")) {
        // Unlike introspection, this loads the service's module when needed, so the answer lists
        // interfaces even for a service that was not running yet.
        const QString service = args.first().toString();
        if (!bridge->exported.contains(service))
            return refuseService(service);
        // A call, as a local first call would make it: loads the service's module if needed.
        if (!kaBus()->loadModule(service))
            return failedCall(message);
        const KaBusService *loaded = kaBus()->service(service);
        // Loading can succeed without the service appearing. The answer is then an empty list, not
        // an error.
        return message.createReply(loaded ? loaded->interfaceNames() : QStringList());
    }
    const QString service = args.at(0).toString();
    if (!bridge->exported.contains(service))
        return refuseService(service);
    // Local subscribers and the other processes hear the same message, or nobody does: what
    // would reach only the local ones (a structure, "ai", a file descriptor) is refused.
    const QList<QVariant> messageArgs = normalised(args.at(2)).toList();
    for (int i = 0; i < messageArgs.size(); ++i) {
        const QString what = uncarried(messageArgs.at(i));
        if (!what.isEmpty())
            return message.createErrorReply(invalidArgs, QStringLiteral("argument %1 of the message is %2, which signal messages do not carry")
                                                             .arg(i + 1)
                                                             .arg(what));
    }
    // Relay is Emit with the identity the message had where it was first sent: another kabus
    // process passing on a message of an import.
    KaBusDBusBridgePrivate::MessageId id;
    // Emit leaves id with an empty origin and a zero sequence: a client that does not say where
    // the message came from. Relay carries the origin and sequence given by the sending process.
    if (member == QLatin1String("Relay"))
        id = {args.at(3).toString(), args.at(4).toULongLong()};
    bridge->deliverEmitted(service, args.at(1).toString(), messageArgs, id);
    return message.createReply();
}

// Steps: load the service if absent, find the interface object, look the member up in its class
// table, check the signature, convert arguments, call through the bus, then vet the result before
// replying.
QDBusMessage Exporter::interfaceCall(const QDBusMessage &message, const QString &service, const QString &interface)
{
    KaBusServer *bus = kaBus();
    if (!bus->service(service) && !bus->loadModule(service))
        return failedCall(message);
    const KaBusService *target = bus->service(service);
    const QObject *object = target ? target->interfaceObject(interface) : nullptr;
    if (!object) {
        // No such interface, or its object is gone: the bus says which, in its own words.
        bus->directCall(service, interface, message.member().toUtf8().constData(), {});
        return failedCall(message);
    }
    // Held for the whole call: what the method does (a service leaving the bus, a module
    // unloaded) may drop the exporter's tables, or the exporter itself.
    const QSharedPointer<const ClassTable> table = classTable(object->metaObject());
    // There is one entry per name, so overloads cannot be picked by signature. A call must match
    // that one entry's signature exactly.
    const auto found = table->byName.constFind(message.member().toUtf8());
    if (found == table->byName.cend() || !found->callable) {
        return message.createErrorReply(unknownMethod, QStringLiteral("interface %1 of service %2 has no method %3 that D-Bus can call")
                                                            .arg(interface, service, message.member()));
    }
    // Done before the call, so a property change caused by this very call is already published.
    // Qt::UniqueConnection makes repeated calls add no duplicate connections.
    watchProperties(service);
    const Method &method = *found;
    if (message.signature() != QLatin1String(method.signature))
        return wrongSignature(message, QLatin1String(method.signature));
    QList<QVariant> args = message.arguments();
    for (int i = 0; i < args.size(); ++i)
        args[i] = normalisedAs(args.at(i), method.parameterTypes.value(i, QMetaType::QVariant));

    // Calling by QMetaMethod, not by name, invokes exactly the entry that was checked above.
    QVariant result = bus->directCall(service, interface, method.method, args);
    if (KaBusServer::lastCallError() != KaBusServer::NoError)
        return failedCall(message);
    // A void method, or one that produced no value, gets an empty reply.
    if (method.returnType == QMetaType::Void || !result.isValid())
        return message.createReply();
    // Checked all the way down: QtDBus would abort on some values it cannot write and drop the
    // reply for others.
    const QString what = uncarried(result, method.returnType);
    if (!what.isEmpty()) {
        return message.createErrorReply(failed, QStringLiteral("the result of %1 of interface %2 of service %3 holds %4, which D-Bus cannot carry")
                                                    .arg(message.member(), interface, service, what));
    }
    // A method declared to return QVariant is wrapped in QDBusVariant, so QtDBus writes a D-Bus
    // variant instead of the held type.
    if (method.returnType == QMetaType::QVariant)
        result = QVariant::fromValue(QDBusVariant(result));
    return message.createReply(result);
}

// A linear search that returns the first match. Names are unique in the table because of the
// indexOfProperty check in classTable.
const Exporter::Property *Exporter::ClassTable::property(const QString &name) const
{
    for (const Property &candidate : properties) {
        if (candidate.name == name)
            return &candidate;
    }
    return nullptr;
}

QDBusMessage Exporter::propertiesCall(const QDBusMessage &message, const QString &service, const QString &interface)
{
    const QString member = message.member();
    QLatin1String expected("");
    if (member == QLatin1String("Get"))
        expected = QLatin1String("ss");
    else if (member == QLatin1String("Set"))
        expected = QLatin1String("ssv");
    else if (member == QLatin1String("GetAll"))
        expected = QLatin1String("s");
    else
        return message.createErrorReply(unknownMethod, QStringLiteral("%1 has no method %2").arg(propertiesInterface, member));
    if (message.signature() != expected)
        return wrongSignature(message, expected);
    const QList<QVariant> args = message.arguments();
    const QString dbusInterface = interfaceName(service, interface);
    // An empty interface name asks for every interface's properties: there is one.
    const QString asked = args.at(0).toString();
    // Any other interface name gets UnknownInterface, because each object path has exactly one
    // interface of its own.
    if (!asked.isEmpty() && asked != dbusInterface)
        return message.createErrorReply(unknownInterface, QStringLiteral("object %1 has no interface %2 (it has %3)")
                                                              .arg(message.path(), asked, dbusInterface));

    KaBusServer *bus = kaBus();
    // As in interfaceCall, the module is loaded only when the service is not present yet.
    if (!bus->service(service) && !bus->loadModule(service))
        return failedCall(message);
    const KaBusService *target = bus->service(service);
    const QObject *object = target ? target->interfaceObject(interface) : nullptr;
    // Reads and writes go through a KaBusInterface, so their failures are recorded where
    // failedCall reads them.
    KaBusInterface proxy(service, interface);
    if (!object) {
        // No such interface, or its object is gone: the bus says which.
        proxy.readProperty("");
        return failedCall(message);
    }
    watchProperties(service);
    const QSharedPointer<const ClassTable> table = classTable(object->metaObject());

    if (member == QLatin1String("GetAll")) {
        QVariantMap values;
        // One failed read fails the whole GetAll. A value that merely cannot be carried is left
        // out, and the other properties are still returned.
        for (const Property &property : table->properties) {
            const QVariant value = proxy.readProperty(property.name.toUtf8().constData());
            if (KaBusServer::lastCallError() != KaBusServer::NoError)
                return failedCall(message);
            // A QVariant property holding what D-Bus cannot carry (or nothing) is left out.
            if (uncarried(value, property.type).isEmpty())
                values.insert(property.name, value);
        }
        return message.createReply(QVariant(values));
    }

    const QString name = args.at(1).toString();
    const Property *property = table->property(name);
    // Only table entries are known, so a write-only property, or one of an uncarried type, gets
    // UnknownProperty.
    if (!property)
        return message.createErrorReply(unknownProperty, QStringLiteral("interface %1 of service %2 has no property %3 that D-Bus can read")
                                                             .arg(interface, service, name));
    const QByteArray propertyName = name.toUtf8();
    if (member == QLatin1String("Get")) {
        const QVariant value = proxy.readProperty(propertyName.constData());
        if (KaBusServer::lastCallError() != KaBusServer::NoError)
            return failedCall(message);
        const QString what = uncarried(value, property->type);
        if (!what.isEmpty())
            return message.createErrorReply(failed, QStringLiteral("property %1 of interface %2 of service %3 holds %4, which D-Bus cannot carry")
                                                        .arg(name, interface, service, what));
        return message.createReply(QVariant::fromValue(QDBusVariant(value)));
    }

    // Checked before the value is converted, so a read-only property is refused whatever value was
    // sent.
    if (!property->property.isWritable())
        return message.createErrorReply(propertyReadOnly, QStringLiteral("property %1 of interface %2 of service %3 is read-only")
                                                              .arg(name, interface, service));
    // Set carries its value in a D-Bus variant. It is unwrapped from QDBusVariant and converted to
    // the property's type.
    const QVariant value = normalisedAs(qvariant_cast<QDBusVariant>(args.at(2)).variant(), property->type);
    // A QVariant property takes any value. For other types, a converted value of a different type
    // is refused, and the reply names the property's signature and the one actually given.
    if (property->type != QMetaType::QVariant && value.userType() != property->type) {
        const QString given = value.userType() == qMetaTypeId<QDBusArgument>()
            ? qvariant_cast<QDBusArgument>(value).currentSignature()
            : QString::fromLatin1(signatureOf(value.userType()));
        return message.createErrorReply(invalidArgs, QStringLiteral("property %1 has the type '%2', not '%3'")
                                                         .arg(name, QLatin1String(property->signature), given));
    }
    // A false return means the bus recorded why, and that is what the reply reports.
    if (!proxy.writeProperty(propertyName.constData(), value))
        return failedCall(message);
    return message.createReply();
}

// This never loads a module: a service that is absent or not exported is left alone. All interface
// objects of the service are covered, not only the one being called.
void Exporter::watchProperties(const QString &service)
{
    KaBusServer *bus = kaBus();
    const KaBusService *target = bus && bridge->exported.contains(service) ? bus->service(service) : nullptr;
    if (!target)
        return;
    // Looked up once. The string-free connect overload with Qt::UniqueConnection lets this run on
    // every call without piling up connections.
    static const QMetaMethod notified = staticMetaObject.method(staticMetaObject.indexOfSlot("propertyNotified()"));
    for (const QString &interface : target->interfaceNames()) {
        const QObject *object = target->interfaceObject(interface);
        if (!object)
            continue;
        const QSharedPointer<const ClassTable> table = classTable(object->metaObject());
        for (const Property &property : table->properties) {
            // Only properties in the class table are watched, that is readable ones of a carriable
            // type, and only those that declare a NOTIFY signal.
            if (property.property.hasNotifySignal())
                connect(object, property.property.notifySignal(), this, notified, Qt::UniqueConnection);
        }
    }
}

void Exporter::propertyNotified()
{
    // Compared, never used: by the time a queued notification runs, the sender may be gone. The
    // objects that are used come from the bus.
    const QObject *source = sender();
    // Several properties may share one NOTIFY signal. Every property whose notifySignalIndex
    // equals this index is reported together in one PropertiesChanged.
    const int signal = senderSignalIndex();
    KaBusServer *bus = kaBus();
    // Without a bus or a live connection there is nobody to tell, and nothing is read.
    if (!bus || !bridge->connection.isConnected())
        return;
    // Found first: a property's READ function may change the bus, or what is exported.
    QList<QPair<QString, QString>> places;
    // One object may serve several exported services or interfaces. Each place found gets its own
    // PropertiesChanged.
    for (const QString &service : std::as_const(bridge->exported)) {
        const KaBusService *target = bus->service(service);
        const QStringList interfaces = target ? target->interfaceNames() : QStringList();
        for (const QString &interface : interfaces) {
            if (target->interfaceObject(interface) == source)
                places.append(qMakePair(service, interface));
        }
    }
    // The reads are this exporter's business, not the outcome of whatever call emitted the signal.
    const KaBusCallFailure before = KaBusServer::lastCallFailure();
    const QDBusConnection connection = bridge->connection;
    for (const auto &place : std::as_const(places)) {
        const KaBusService *target = bus->service(place.first);
        const QObject *object = target ? target->interfaceObject(place.second) : nullptr;
        if (!object)
            continue;
        const QSharedPointer<const ClassTable> table = classTable(object->metaObject());
        KaBusInterface proxy(place.first, place.second);
        QVariantMap changed;
        QStringList invalidated;
        for (const Property &property : table->properties) {
            // Both indexes are absolute method indexes of the same object's meta-object, so a
            // direct comparison is enough.
            if (property.property.notifySignalIndex() != signal)
                continue;
            const QVariant value = proxy.readProperty(property.name.toUtf8().constData());
            // A value read without error and carriable goes in changed. Anything else is listed as
            // invalidated, so clients know to read it again.
            if (KaBusServer::lastCallError() == KaBusServer::NoError && uncarried(value, property.type).isEmpty())
                changed.insert(property.name, value);
            else
                invalidated << property.name;
        }
        // The sender matched but none of its table properties uses this signal, so no message is
        // sent for this place.
        if (changed.isEmpty() && invalidated.isEmpty())
            continue;
        // The signal comes from the interface's own object path, and its first argument names the
        // interface, as PropertiesChanged requires.
        QDBusMessage message = QDBusMessage::createSignal(objectPath(place.first, place.second), propertiesInterface,
                                                          QStringLiteral("PropertiesChanged"));
        message << interfaceName(place.first, place.second) << QVariant(changed) << invalidated;
        connection.send(message);
    }
    // Puts back the failure record saved before the reads, as the earlier comment explains.
    RemoteAdaptor::report(before);
}

} // namespace KaBusDBus
