// kabusctl: the commands run against another process's bus, through what it exports on D-Bus.
#include "remote.h"

#include "values.h"

#include <kabusdbus.h>
#include <kabusinterface.h>
#include <kabusserver.h>
#include <kabusservice.h>

#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>
#include <QtCore/QXmlStreamReader>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusError>
#include <QtDBus/QDBusReply>

#ifdef Q_OS_LINUX
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_LINUX
// QtDBus stops its connection thread from a static destructor as the process exits, and waits only
// until the thread says it has finished: Qt starts its threads detached, so the thread may still be
// ending, alone in holding its own thread data, while the exit goes on; a leak checker run at exit
// then reports that data. Runs after that destructor and waits, half a second at most, for the
// process to be down to this one thread.
void awaitEndingThreads()
{
    for (int waited = 0; waited < 500; ++waited) {
        int threads = 0;
        if (DIR *tasks = ::opendir("/proc/self/task")) {
            while (const dirent *entry = ::readdir(tasks))
                threads += entry->d_name[0] != '.';
            ::closedir(tasks);
        }
        if (threads <= 1)
            return;
        ::usleep(1000);
    }
}
#endif

// The child nodes of an introspected object: for a service's object, its interfaces.
QStringList childNodes(const QString &xml)
{
    QStringList names;
    QXmlStreamReader reader(xml);
    int depth = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            ++depth;
            if (depth == 2 && reader.name() == QLatin1String("node"))
                names << reader.attributes().value(QLatin1String("name")).toString();
        } else if (reader.isEndElement()) {
            --depth;
        }
    }
    return names;
}

QString returnTypeName(const KaBusRemoteMethod &method)
{
    return method.returnType.isEmpty() ? QStringLiteral("void") : QString::fromLatin1(method.returnType);
}

// "add(int,int)"
QString signature(const KaBusRemoteMethod &method)
{
    QStringList types;
    for (const QByteArray &type : method.parameterTypes)
        types << QString::fromLatin1(type);
    return QStringLiteral("%1(%2)").arg(method.name, types.join(QLatin1Char(',')));
}

QString methodText(const QString &interface, const KaBusRemoteMethod &method)
{
    return interface + QLatin1Char('.') + signature(method);
}

// Of several methods of one name, a call by name reaches the last, as in the exporting process.
int lastNamed(const QList<KaBusRemoteMethod> &methods, const QString &name)
{
    for (int i = int(methods.size()) - 1; i >= 0; --i) {
        if (methods.at(i).name == name)
            return i;
    }
    return -1;
}

// The standard D-Bus errors that tell how a peer failed, by QDBusError's names for them. The
// daemon's NameHasNoOwner has none there and counts as ServiceUnknown.
QDBusError::ErrorType errorType(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return QDBusError::NoError;
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return QDBusError::ServiceUnknown;
    return QDBusError(reply).type();
}

// A peer that is gone or silent, as opposed to one that answers with an error.
bool unreachable(const QDBusMessage &reply)
{
    switch (errorType(reply)) {
    case QDBusError::ServiceUnknown:
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::Disconnected:
        return true;
    default:
        return false;
    }
}

QStringList toStrings(const QList<QByteArray> &list)
{
    QStringList out;
    for (const QByteArray &item : list)
        out << QString::fromLatin1(item);
    return out;
}

} // namespace

QDBusConnection Remote::connect(const QString &address, QString *error)
{
#ifdef Q_OS_LINUX
    // Registered before the first connection starts QtDBus's thread, so that it runs after the
    // destructor that stops the thread (exit handlers run last registered first).
    static const bool awaitsThreads = std::atexit(awaitEndingThreads) == 0;
    Q_UNUSED(awaitsThreads);
#endif
    QDBusConnection connection = address.isEmpty() ? QDBusConnection::sessionBus()
                                                   : QDBusConnection::connectToBus(address, QStringLiteral("kabusctl"));
    if (!connection.isConnected()) {
        const QString reason = connection.lastError().message();
        *error = address.isEmpty() ? QStringLiteral("cannot connect to the session bus: %1").arg(reason)
                                   : QStringLiteral("cannot connect to the bus at %1: %2").arg(Values::quoted(address), reason);
    }
    return connection;
}

bool Remote::isBusName(const QString &name, bool unique)
{
    // What the bus daemon accepts as a name: dot-separated elements, at least two, at most 255 bytes;
    // an element of a well-known name does not start with a digit.
    static const QRegularExpression wellKnown(
        QStringLiteral("^[A-Za-z_-][A-Za-z0-9_-]*(\\.[A-Za-z_-][A-Za-z0-9_-]*)+$"));
    static const QRegularExpression uniqueName(QStringLiteral("^:[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)+$"));
    if (name.size() > 255)
        return false;
    return wellKnown.match(name).hasMatch() || (unique && uniqueName.match(name).hasMatch());
}

QString Remote::unmarshallable(const QVariant &value, int typeId)
{
    // QtDBus would refuse the message with a warning of its own; say which value is at fault.
    const QString what = KaBusDBusBridge::uncarriable(value, typeId);
    return what.isEmpty() ? QString() : QStringLiteral("%1 cannot be sent over D-Bus").arg(what);
}

KaBusRemoteCtl::KaBusRemoteCtl(bool json, const QDBusConnection &connection, const QString &busName, int timeout)
    : KaBusCtl(json)
    , bridge(connection)
    , busName(busName)
{
    bridge.setTimeout(timeout);
}

QDBusMessage KaBusRemoteCtl::callPeer(const QString &path, const QString &interface, const QString &member,
                                      const QList<QVariant> &args)
{
    QDBusMessage message = QDBusMessage::createMethodCall(busName, path, interface, member);
    message.setArguments(args);
    return bridge.connection().call(message, QDBus::Block, bridge.timeout());
}

int KaBusRemoteCtl::failReply(const QDBusMessage &reply)
{
    const QString name = reply.errorName();
    const QString peer = Values::quoted(busName);
    bool kabusError = false;
    KaBusDBus::callError(name, &kabusError);
    if (kabusError)
        return failCall(KaBusDBus::callFailure(reply), reply.errorMessage());
    switch (errorType(reply)) {
    case QDBusError::ServiceUnknown:
        return fail(NoPeer, QStringLiteral("no process owns the bus name %1").arg(peer));
    case QDBusError::Disconnected:
        return fail(NoPeer, QStringLiteral("the bus is gone: %1").arg(reply.errorMessage()));
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
        return fail(NoPeer, QStringLiteral("%1 is no kabus bus: %2").arg(peer, reply.errorMessage()));
    case QDBusError::NoReply:
    case QDBusError::Timeout:
        return fail(NoPeer, QStringLiteral("%1 did not answer within %2 ms").arg(peer).arg(bridge.timeout()));
    default:
        break;
    }
    return fail(NoPeer, QStringLiteral("the call to %1 failed: %2 (%3)").arg(peer, reply.errorMessage(), name));
}

int KaBusRemoteCtl::reach()
{
    // Asked first, so that every command says the same when nobody is there.
    const QDBusConnectionInterface *daemon = bridge.connection().interface();
    if (!daemon)
        return Success;
    const QDBusReply<bool> owned = daemon->isServiceRegistered(busName);
    if (!owned.isValid())
        return fail(NoPeer, QStringLiteral("cannot ask the bus about %1: %2").arg(Values::quoted(busName), owned.error().message()));
    if (!owned.value())
        return fail(NoPeer, QStringLiteral("no process owns the bus name %1").arg(Values::quoted(busName)));
    return Success;
}

int KaBusRemoteCtl::import(const QString &service)
{
    if (const int code = reach())
        return code;
    if (bridge.importService(busName, service))
        return Success;
    return reportCallError(service);
}

int KaBusRemoteCtl::reportCallError(const QString &service)
{
    const KaBusCallFailure failure = KaBusServer::lastCallFailure();
    if (failure.error == KaBusServer::NoSuchService && failure.moduleName.isEmpty())
        return failCall(failure, QStringLiteral("%1 exports no service %2").arg(Values::quoted(busName), Values::quoted(service)));
    return failCall(failure);
}

int KaBusRemoteCtl::list()
{
    if (const int code = reach())
        return code;
    const QDBusMessage reply = callPeer(KaBusDBus::busObjectPath(), KaBusDBus::busInterfaceName(), QStringLiteral("Services"));
    if (reply.type() != QDBusMessage::ReplyMessage)
        return failReply(reply);

    // Services() names the modules too; only a service that exists has interfaces, and asking
    // D-Bus introspection for them loads nothing, where Interfaces() would load the module.
    QStringList services;
    QStringList modules;
    for (const QString &service : reply.arguments().value(0).toStringList()) {
        const QDBusMessage nodes = callPeer(KaBusDBus::objectPath(service), QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                            QStringLiteral("Introspect"));
        if (unreachable(nodes))
            return failReply(nodes);
        if (childNodes(nodes.arguments().value(0).toString()).isEmpty())
            modules << service;
        else
            services << service;
    }

    if (json) {
        QJsonArray moduleArray;
        for (const QString &module : std::as_const(modules))
            moduleArray.append(QJsonObject{{QStringLiteral("name"), module}, {QStringLiteral("loaded"), false}});
        print(QJsonObject{{QStringLiteral("services"), QJsonArray::fromStringList(services)},
                          {QStringLiteral("modules"), moduleArray}});
        return Success;
    }
    QString out = QStringLiteral("services:\n");
    for (const QString &service : std::as_const(services))
        out += QStringLiteral("  %1\n").arg(service);
    if (services.isEmpty())
        out += QStringLiteral("  (none)\n");
    out += QStringLiteral("modules:\n");
    for (const QString &module : std::as_const(modules))
        out += QStringLiteral("  %1 (not loaded)\n").arg(module);
    if (modules.isEmpty())
        out += QStringLiteral("  (none)\n");
    print(out);
    return Success;
}

int KaBusRemoteCtl::introspect(const QString &serviceName, const QString &interface)
{
    if (const int code = import(serviceName))
        return code;
    const QStringList interfaces = kaBus()->service(serviceName)->interfaceNames();

    if (interface.isNull()) {
        QJsonArray array;
        QString out = QStringLiteral("service %1\n").arg(serviceName);
        for (const QString &name : interfaces) {
            array.append(QJsonObject{{QStringLiteral("name"), name},
                                     {QStringLiteral("path"), KaBusDBus::objectPath(serviceName, name)},
                                     {QStringLiteral("dbusInterface"), KaBusDBus::interfaceName(serviceName, name)}});
            out += QStringLiteral("  interface %1: %2 at %3\n")
                       .arg(name, KaBusDBus::interfaceName(serviceName, name), KaBusDBus::objectPath(serviceName, name));
        }
        if (json)
            print(QJsonObject{{QStringLiteral("service"), serviceName}, {QStringLiteral("interfaces"), array}});
        else
            print(out);
        return Success;
    }

    if (!interfaces.contains(interface))
        return reportUncallable(serviceName, interface, QString());
    QJsonArray methods;
    QString out = QStringLiteral("interface %1 of service %2: %3 at %4\n")
                      .arg(interface, serviceName, KaBusDBus::interfaceName(serviceName, interface), KaBusDBus::objectPath(serviceName, interface));
    // Only what other processes may call is imported: public slots and invokables of D-Bus types.
    const QList<KaBusRemoteMethod> imported = bridge.importedMethods(serviceName, interface);
    for (int i = 0; i < imported.size(); ++i) {
        const KaBusRemoteMethod &method = imported.at(i);
        const QString returnType = returnTypeName(method);
        const QStringList types = toStrings(method.parameterTypes);
        const QStringList names = toStrings(method.parameterNames);
        const int reached = lastNamed(imported, method.name);
        methods.append(QJsonObject{
            {QStringLiteral("name"), method.name},
            {QStringLiteral("kind"), QStringLiteral("method")},
            {QStringLiteral("access"), QStringLiteral("public")},
            {QStringLiteral("signature"), signature(method)},
            {QStringLiteral("returnType"), returnType},
            {QStringLiteral("parameterTypes"), QJsonArray::fromStringList(types)},
            {QStringLiteral("parameterNames"), QJsonArray::fromStringList(names)},
            {QStringLiteral("reachable"), reached == i},
        });
        out += QStringLiteral("  method %1").arg(declaration(returnType, method.name, types, names));
        if (reached != i)
            out += QStringLiteral("  [not reachable by name: %1 is called]").arg(signature(imported.at(reached)));
        out += QLatin1Char('\n');
    }
    QJsonArray properties;
    for (const KaBusRemoteProperty &property : bridge.importedProperties(serviceName, interface))
        out += propertyLine(QString::fromLatin1(property.type), property.name, property.writable, &properties);
    if (json) {
        print(QJsonObject{{QStringLiteral("service"), serviceName},
                          {QStringLiteral("interface"), interface},
                          {QStringLiteral("path"), KaBusDBus::objectPath(serviceName, interface)},
                          {QStringLiteral("dbusInterface"), KaBusDBus::interfaceName(serviceName, interface)},
                          {QStringLiteral("methods"), methods},
                          {QStringLiteral("properties"), properties}});
    } else {
        print(out);
    }
    return Success;
}

int KaBusRemoteCtl::call(const QString &serviceName, const QString &interface, const QString &methodName,
                         const QStringList &texts)
{
    if (const int code = import(serviceName))
        return code;
    if (!kaBus()->service(serviceName)->interfaceNames().contains(interface))
        return reportUncallable(serviceName, interface, methodName);

    const QList<KaBusRemoteMethod> imported = bridge.importedMethods(serviceName, interface);
    const int found = lastNamed(imported, methodName);
    if (found < 0)
        return reportUncallable(serviceName, interface, methodName);
    const KaBusRemoteMethod &method = imported.at(found);

    const QString text = methodText(interface, method);
    QList<QVariant> args;
    for (int i = 0; i < texts.size(); ++i) {
        const int type = i < method.parameterTypes.size() ? Values::typeId(method.parameterTypes.at(i)) : 0;
        QVariant value;
        QString error;
        // A value of the parameter's own type goes as that type; any other as a variant, or
        // for the other side to refuse.
        if (Values::fromArgument(texts.at(i), type, &value, &error))
            error = Remote::unmarshallable(value, type && value.userType() == type ? type : int(QMetaType::QVariant));
        if (!error.isEmpty())
            return fail(NoTarget, QStringLiteral("argument %1 of %2: %3").arg(i + 1).arg(text, error));
        args.append(value);
    }

    const QVariant result = kaBus()->directCall(serviceName, interface, method.name.toUtf8().constData(), args);
    if (KaBusServer::lastCallError() != KaBusServer::NoError)
        return reportCallError(serviceName);

    return printResult(result, text, returnTypeName(method));
}

int KaBusRemoteCtl::findProperty(const QString &serviceName, const QString &interface, const QString &name,
                                 KaBusRemoteProperty *property)
{
    if (const int code = import(serviceName))
        return code;
    if (!kaBus()->service(serviceName)->interfaceNames().contains(interface))
        return reportUncallable(serviceName, interface, QString());
    for (const KaBusRemoteProperty &candidate : bridge.importedProperties(serviceName, interface)) {
        if (candidate.name == name) {
            *property = candidate;
            return Success;
        }
    }
    return fail(NoTarget, QStringLiteral("interface %1 of service %2 has no property called %3 that other processes may read")
                              .arg(Values::quoted(interface), Values::quoted(serviceName), Values::quoted(name)));
}

int KaBusRemoteCtl::getProperty(const QString &serviceName, const QString &interface, const QString &name)
{
    KaBusRemoteProperty property;
    if (const int code = findProperty(serviceName, interface, name, &property))
        return code;
    const QVariant value = KaBusInterface(serviceName, interface).readProperty(name.toUtf8().constData());
    if (KaBusServer::lastCallError() != KaBusServer::NoError)
        return reportCallError(serviceName);
    return printProperty(value, interface + QLatin1Char('.') + name, QString::fromLatin1(property.type), false);
}

int KaBusRemoteCtl::setProperty(const QString &serviceName, const QString &interface, const QString &name,
                                const QString &text)
{
    KaBusRemoteProperty property;
    if (const int code = findProperty(serviceName, interface, name, &property))
        return code;
    const QString qualified = interface + QLatin1Char('.') + name;
    const int type = Values::typeId(property.type);
    QVariant value;
    QString error;
    // As a call's argument: the property's own type goes as that type, any other as a variant.
    if (Values::fromArgument(text, type, &value, &error))
        error = Remote::unmarshallable(value, type && value.userType() == type ? type : int(QMetaType::QVariant));
    if (!error.isEmpty())
        return fail(NoTarget, QStringLiteral("value of %1: %2").arg(qualified, error));
    if (!KaBusInterface(serviceName, interface).writeProperty(name.toUtf8().constData(), value))
        return reportCallError(serviceName);
    return printProperty(value, qualified, QString::fromLatin1(property.type), true);
}

QString KaBusRemoteCtl::refusal(const QVariant &value) const
{
    return Remote::unmarshallable(value);
}

int KaBusRemoteCtl::emitSignal(const QString &service, const QString &signal, const QStringList &texts)
{
    QList<QVariant> args;
    QJsonArray jsonArgs;
    if (const int code = signalArguments(texts, &args, &jsonArgs))
        return code;

    if (const int code = reach())
        return code;
    // As locally, the module registered for the service is loaded first, so that what it
    // subscribed hears the message: Interfaces() loads it there. A service without a module
    // is no failure here, since signal messages need no service.
    const QDBusMessage loaded = callPeer(KaBusDBus::busObjectPath(), KaBusDBus::busInterfaceName(), QStringLiteral("Interfaces"), {service});
    if (errorType(loaded) == QDBusError::UnknownObject) {
        // Either a kabus bus that does not export the service, or no kabus bus.
        const QDBusMessage services = callPeer(KaBusDBus::busObjectPath(), KaBusDBus::busInterfaceName(), QStringLiteral("Services"));
        if (services.type() != QDBusMessage::ReplyMessage)
            return failReply(services);
        return fail(NoService, QStringLiteral("%1 exports no service %2").arg(Values::quoted(busName), Values::quoted(service)));
    }
    const KaBusCallFailure failure = KaBusDBus::callFailure(loaded);
    if (failure.error != KaBusServer::NoError && failure.error != KaBusServer::NoSuchService) {
        if (!failure.moduleName.isEmpty())
            return failCall(failure);
        return failReply(loaded);
    }

    // A QVariantList travels as "av", which Emit takes; the reply says the message went out.
    const QDBusMessage reply =
        callPeer(KaBusDBus::busObjectPath(), KaBusDBus::busInterfaceName(), QStringLiteral("Emit"), {service, signal, QVariant(args)});
    if (reply.type() != QDBusMessage::ReplyMessage)
        return failReply(reply);
    return printEmitted(service, signal, jsonArgs);
}
