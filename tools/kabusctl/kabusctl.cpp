// kabusctl: the commands, run against the bus that this process hosts.
#include "kabusctl.h"

#include "quietmessages.h"
#include "values.h"

#include <kabusinterface.h>
#include <kabusinterfaceadaptor.h>
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusserviceplugin.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QMetaMethod>
#include <QtCore/QMetaProperty>

#include <cstdio>

namespace {

// Which method a call by name reaches is the bus's rule, so the bus is asked: an adaptor's call
// by name finds the method and hands it to the meta-method form of invoke(), which here only
// keeps it. Nothing is called.
class MethodFinder : public KaBusInterfaceAdaptor
{
public:
    // The adaptor wants a mutable object to call; this one never calls anything.
    explicit MethodFinder(const QObject *object)
        : KaBusInterfaceAdaptor(const_cast<QObject *>(object))
    {
    }

    using KaBusInterfaceAdaptor::invoke;

    // The adaptor's call by name picks the method and passes it here. Storing it and returning an
    // empty QVariant is all this override does, so find() learns the bus's choice without running
    // anything.
    QVariant invoke(const QMetaMethod &method, const QList<QVariant> &) override
    {
        found = method;
        return QVariant();
    }

    QMetaMethod find(const QByteArray &name)
    {
        // Reset first, so a name that matches nothing returns an invalid QMetaMethod rather than
        // the method found by the previous search.
        found = QMetaMethod();
        // A name that matches nothing makes the bus write its "no such slot" line; kabusctl
        // reports the failure that the search leaves instead.
        QuietMessages quiet;
        // The arguments are empty, so the name is looked up alone; how many parameters the method
        // takes plays no part in which method is found.
        invoke(name.constData(), {});
        return found;
    }

private:
    QMetaMethod found;
};

// Gives the QMetaType id of a parameter, for converting argument text. For a reference parameter
// such as "QString&", parameterType() gives UnknownType, so the trailing '&' is chopped and
// "QString" is looked up through Values::typeId().
int parameterTypeId(const QMetaMethod &method, int index)
{
    const int type = method.parameterType(index);
    if (type != QMetaType::UnknownType)
        return type;
    // Non-const reference parameters ("int&") carry only a type name.
    QByteArray name = method.parameterTypes().value(index);
    if (name.endsWith('&'))
        name.chop(1);
    return Values::typeId(name);
}

QString returnTypeName(const QMetaMethod &method)
{
    const QByteArray name = method.typeName();
    // An empty type name is spelled "void" so that declarations read naturally and printResult()
    // can compare against one spelling.
    return name.isEmpty() ? QStringLiteral("void") : QString::fromLatin1(name);
}

// "Class::signature", for example "WrongName::echo(QString)". It is empty for an invalid method,
// which call() never passes, because it stops earlier on an invalid one.
QString methodText(const QMetaMethod &method)
{
    if (!method.isValid())
        return QString();
    return QString::fromLatin1(method.enclosingMetaObject()->className()) + QLatin1String("::")
        + QString::fromLatin1(method.methodSignature());
}

// QMetaMethod::Method breaks out of the switch and shares the fallback return with any value the
// switch does not name.
QString kindOf(const QMetaMethod &method)
{
    switch (method.methodType()) {
    case QMetaMethod::Signal: return QStringLiteral("signal");
    case QMetaMethod::Slot: return QStringLiteral("slot");
    case QMetaMethod::Constructor: return QStringLiteral("constructor");
    case QMetaMethod::Method: break;
    }
    return QStringLiteral("method");
}

// As in kindOf(), Public and any unnamed value both fall through to "public".
QString accessOf(const QMetaMethod &method)
{
    switch (method.access()) {
    case QMetaMethod::Private: return QStringLiteral("private");
    case QMetaMethod::Protected: return QStringLiteral("protected");
    case QMetaMethod::Public: break;
    }
    return QStringLiteral("public");
}

QStringList toStrings(const QList<QByteArray> &list)
{
    QStringList out;
    for (const QByteArray &item : list)
        out << QString::fromLatin1(item);
    return out;
}

// Builds the text that introspect prints after the kind, for example "QString echo(QString text)".
// A parameter without a name shows only its type.
QString declarationOf(const QMetaMethod &method)
{
    return KaBusCtl::declaration(returnTypeName(method), QString::fromLatin1(method.name()),
                                 toStrings(method.parameterTypes()), toStrings(method.parameterNames()));
}

// Flushing after each write keeps stdout and stderr in the order they were written when both go to
// one terminal or file.
void writeTo(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

QString objectGone(const QString &service, const QString &interface, const QString &method)
{
    const QString gone = QStringLiteral("the object of interface %1 of service %2 has been destroyed")
                             .arg(Values::quoted(interface), Values::quoted(service));
    // A null method (introspect, get, set) gives only the "has been destroyed" sentence. A call
    // prefixes it, for example "cannot call "echo": the object of interface ... has been
    // destroyed".
    return method.isNull() ? gone : QStringLiteral("cannot call %1: ").arg(Values::quoted(method)) + gone;
}

} // namespace

KaBusCtl::KaBusCtl(bool json)
    : json(json)
{
}

KaBusCtl::~KaBusCtl() = default;

// Module failures of every kind map to NoService (2), and RemoteCallFailed maps to NoPeer (5).
// Every other error, including any CallError not listed here, maps to NoTarget (3).
int KaBusCtl::exitCodeFor(int callError)
{
    switch (callError) {
    case KaBusServer::NoError: return Success;
    case KaBusServer::NoSuchService:
    case KaBusServer::ModuleLoadFailed:
    case KaBusServer::ModuleLacksInterface:
    case KaBusServer::ModuleInitializeFailed:
    case KaBusServer::ModuleAlreadyLoaded: return NoService;
    case KaBusServer::RemoteCallFailed: return NoPeer;
    default: return NoTarget;
    }
}

// A missing or empty name leaves the type alone. For example, types {"int","int"} with names {"a"}
// give "int add(int a, int)", because names.value(1) is empty.
QString KaBusCtl::declaration(const QString &returnType, const QString &name, const QStringList &types,
                              const QStringList &names)
{
    QStringList parameters;
    for (int i = 0; i < types.size(); ++i)
        parameters << (names.value(i).isEmpty() ? types.at(i) : types.at(i) + QLatin1Char(' ') + names.at(i));
    return QStringLiteral("%1 %2(%3)").arg(returnType, name, parameters.join(QStringLiteral(", ")));
}

int KaBusCtl::fail(bool json, int code, const QString &message, const QString &usage)
{
    return fail(json, code, message, usage, QJsonObject());
}

// The non-JSON form writes "kabusctl: <message>" to stderr and, only for a usage error, adds the
// usage line and a pointer to --help.
int KaBusCtl::fail(bool json, int code, const QString &message, const QString &usage, const QJsonObject &fields)
{
    if (!json) {
        QString text = QStringLiteral("kabusctl: ") + message + QLatin1Char('\n');
        if (!usage.isEmpty())
            text += QStringLiteral("usage: %1\nRun 'kabusctl --help' for the commands.\n").arg(usage);
        writeTo(stderr, text);
        return code;
    }
    // The caller's fields are copied first, so exitCode, error and usage inserted afterwards
    // overwrite any member of the same name.
    QJsonObject object = fields;
    object.insert(QStringLiteral("exitCode"), code);
    object.insert(QStringLiteral("error"), message);
    if (!usage.isEmpty())
        object.insert(QStringLiteral("usage"), usage);
    // Compact JSON, one line per failure, so a script can read stderr line by line.
    writeTo(stderr, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
    return code;
}

int KaBusCtl::fail(int code, const QString &message) const
{
    return fail(json, code, message);
}

// Adds "callError" with the bus's name for the error, so a JSON reader can tell apart failures
// that share one exit code.
int KaBusCtl::failCall(const KaBusCallFailure &failure, const QString &message) const
{
    return fail(json, exitCodeFor(failure.error), message, QString(),
                QJsonObject{{QStringLiteral("callError"), KaBusServer::callErrorName(failure.error)}});
}

int KaBusCtl::failCall(const KaBusCallFailure &failure) const
{
    return failCall(failure, failure.message);
}

// Empty text prints nothing, and a newline is added only when the text lacks one, so multi-line
// output built with trailing newlines is not doubled.
void KaBusCtl::print(const QString &text)
{
    if (!text.isEmpty())
        writeTo(stdout, text.endsWith(QLatin1Char('\n')) ? text : text + QLatin1Char('\n'));
}

void KaBusCtl::print(const QJsonObject &object)
{
    // Indented output already ends with a newline, so none is added here.
    writeTo(stdout, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented)));
}

// The last failed call, in the bus's own words but for a destroyed object, where kabusctl knows
// which interface of which service it was.
int KaBusCtl::reportCallError(const QString &service, const QString &interface, const QString &method)
{
    const KaBusCallFailure failure = KaBusServer::lastCallFailure();
    if (failure.error == KaBusServer::TargetDestroyed && failure.moduleName.isEmpty())
        return failCall(failure, objectGone(service, interface, method));
    return failCall(failure);
}

// For a call that kabusctl has found cannot run: no such interface, no live object, or (imported)
// no such method. Nothing can run, so the call is made only for the bus to say why.
int KaBusCtl::reportUncallable(const QString &service, const QString &interface, const QString &method)
{
    {
        QuietMessages quiet;
        // The call's result is ignored, and the bus's own warning lines are silenced for its
        // duration. Only the failure that the bus records afterwards is used, read by
        // reportCallError().
        kaBus()->directCall(service, interface, method.toUtf8().constData(), {});
    }
    return reportCallError(service, interface, method);
}

int KaBusCtl::load(const QString &service)
{
    // The bus keeps a service that a module created before its initialize() returned false; the
    // module failed all the same, and what it left behind may be half set up.
    if (kaBus()->loadModule(service) && KaBusServer::lastCallError() == KaBusServer::NoError)
        return Success;
    // On failure the interface and method are null, so a destroyed-object failure would read as
    // the bare "has been destroyed" sentence.
    return reportCallError(service, QString(), QString());
}

// Only reads the bus's lists; no module is loaded, so a module shows as "not loaded" until
// something loads it.
int KaBusCtl::list()
{
    KaBusServer *bus = kaBus();
    const QStringList services = bus->serviceNames();
    const QList<KaBusModuleInfo> modules = bus->registeredModules();
    if (json) {
        QJsonArray moduleArray;
        for (const KaBusModuleInfo &module : modules) {
            moduleArray.append(QJsonObject{{QStringLiteral("name"), module.name},
                                           {QStringLiteral("file"), module.fileName},
                                           {QStringLiteral("loaded"), module.loaded},
                                           {QStringLiteral("version"), module.version},
                                           {QStringLiteral("description"), module.description}});
        }
        print(QJsonObject{{QStringLiteral("services"), QJsonArray::fromStringList(services)},
                          {QStringLiteral("modules"), moduleArray}});
        return Success;
    }
    QString out = QStringLiteral("services:\n");
    for (const QString &service : services)
        out += QStringLiteral("  %1\n").arg(service);
    if (services.isEmpty())
        out += QStringLiteral("  (none)\n");
    out += QStringLiteral("modules:\n");
    for (const KaBusModuleInfo &module : modules) {
        // An empty version adds nothing, so a line reads "  echo: libecho.so (loaded)" or "  echo:
        // libecho.so, version 1.2 (loaded)".
        const QString version = module.version.isEmpty() ? QString() : QStringLiteral(", version ") + module.version;
        out += QStringLiteral("  %1: %2%3 (%4)\n")
                   .arg(module.name, module.fileName, version,
                        module.loaded ? QStringLiteral("loaded") : QStringLiteral("not loaded"));
    }
    if (modules.isEmpty())
        out += QStringLiteral("  (none)\n");
    print(out);
    return Success;
}

int KaBusCtl::introspect(const QString &serviceName, const QString &interface)
{
    // load() returns 0 on success, so any non-zero exit code from it ends introspect unchanged.
    if (const int code = load(serviceName))
        return code;
    KaBusServer *bus = kaBus();
    const KaBusService *service = bus->service(serviceName);

    // A null interface, which main passes when only SERVICE is given, lists the interfaces instead
    // of one interface's members. An interface whose object is gone still appears, with a null
    // class in JSON and "(object destroyed)" in text.
    if (interface.isNull()) {
        QJsonArray interfaces;
        QString out = QStringLiteral("service %1\n").arg(serviceName);
        for (const QString &name : service->interfaceNames()) {
            const QObject *object = service->interfaceObject(name);
            const QString className = object ? QString::fromLatin1(object->metaObject()->className()) : QString();
            interfaces.append(QJsonObject{{QStringLiteral("name"), name},
                                          {QStringLiteral("class"), object ? QJsonValue(className) : QJsonValue()}});
            out += QStringLiteral("  interface %1: %2\n")
                       .arg(name, object ? className : QStringLiteral("(object destroyed)"));
        }
        if (json)
            print(QJsonObject{{QStringLiteral("service"), serviceName}, {QStringLiteral("interfaces"), interfaces}});
        else
            print(out);
        return Success;
    }

    const QObject *object = service->interfaceObject(interface);
    // With no live object there is nothing to inspect, so the bus is made to fail the call and
    // report why.
    if (!object)
        return reportUncallable(serviceName, interface, QString());

    const QMetaObject *mo = object->metaObject();
    MethodFinder finder(object);
    QJsonArray methods;
    QString out = QStringLiteral("interface %1 of service %2: %3\n")
                      .arg(interface, serviceName, QString::fromLatin1(mo->className()));
    // Starting at QObject's method count skips the methods every QObject has, such as
    // deleteLater(), and lists only those of the classes derived from it.
    for (int i = QObject::staticMetaObject.methodCount(); i < mo->methodCount(); ++i) {
        const QMetaMethod method = mo->method(i);
        // Of several methods with one name, a call reaches only the one with the highest index.
        const QMetaMethod reached = finder.find(method.name());
        // For example, if echo(QString) has index 5 and echo(QString,int) has index 6, finding
        // "echo" reaches 6. Index 5 is then listed with a note naming echo(QString,int).
        const bool reachable = reached.methodIndex() == i;
        methods.append(QJsonObject{
            {QStringLiteral("name"), QString::fromLatin1(method.name())},
            {QStringLiteral("kind"), kindOf(method)},
            {QStringLiteral("access"), accessOf(method)},
            {QStringLiteral("signature"), QString::fromLatin1(method.methodSignature())},
            {QStringLiteral("returnType"), returnTypeName(method)},
            {QStringLiteral("parameterTypes"), QJsonArray::fromStringList(toStrings(method.parameterTypes()))},
            {QStringLiteral("parameterNames"), QJsonArray::fromStringList(toStrings(method.parameterNames()))},
            {QStringLiteral("reachable"), reachable},
        });
        // Public members get no access word, so a line reads "  slot QString echo(QString text)"
        // or "  protected method void reset()".
        QString line = QStringLiteral("  %1%2 %3").arg(
            method.access() == QMetaMethod::Public ? QString() : accessOf(method) + QLatin1Char(' '), kindOf(method),
            declarationOf(method));
        if (!reachable)
            line += QStringLiteral("  [not reachable by name: %1 is called]").arg(QString::fromLatin1(reached.methodSignature()));
        out += line + QLatin1Char('\n');
    }
    // The properties that a read by name reaches: QObject's own and hidden ones are not.
    QJsonArray properties;
    for (int i = QObject::staticMetaObject.propertyCount(); i < mo->propertyCount(); ++i) {
        const QMetaProperty property = mo->property(i);
        // indexOfProperty() searches from the most derived class. A base-class property hidden by
        // a same-named one in a subclass therefore gets a different index and is skipped.
        if (mo->indexOfProperty(property.name()) == i)
            out += propertyLine(QString::fromLatin1(property.typeName()), QString::fromLatin1(property.name()),
                                property.isWritable(), &properties);
    }
    if (json) {
        print(QJsonObject{{QStringLiteral("service"), serviceName},
                          {QStringLiteral("interface"), interface},
                          {QStringLiteral("class"), QString::fromLatin1(mo->className())},
                          {QStringLiteral("methods"), methods},
                          {QStringLiteral("properties"), properties}});
    } else {
        print(out);
    }
    return Success;
}

int KaBusCtl::call(const QString &serviceName, const QString &interface, const QString &methodName,
                   const QStringList &texts)
{
    if (const int code = load(serviceName))
        return code;
    KaBusServer *bus = kaBus();
    // One UTF-8 copy of the name is used both to find the method and to make the call, so both see
    // the same bytes.
    const QByteArray name = methodName.toUtf8();

    const KaBusService *service = bus->service(serviceName);
    const QObject *object = service->interfaceObject(interface);
    if (!object)
        return reportUncallable(serviceName, interface, methodName);
    const QMetaMethod method = MethodFinder(object).find(name);
    if (!method.isValid())
        return reportCallError(serviceName, interface, methodName); // the failure the search left

    QList<QVariant> args;
    for (int i = 0; i < texts.size(); ++i) {
        // Arguments beyond the declared parameters get type 0, as signal arguments do; they are
        // converted without a target type. Whether the count fits is left to the bus's call.
        const int type = i < method.parameterCount() ? parameterTypeId(method, i) : 0;
        QVariant value;
        QString error;
        if (!Values::fromArgument(texts.at(i), type, &value, &error))
            return fail(NoTarget, QStringLiteral("argument %1 of %2: %3").arg(i + 1).arg(methodText(method), error));
        args.append(value);
    }

    const QVariant result = bus->directCall(serviceName, interface, name.constData(), args);
    // Success is judged by the bus's last call error, not by the result. A void method returns an
    // invalid QVariant even when the call worked.
    if (KaBusServer::lastCallError() != KaBusServer::NoError)
        return reportCallError(serviceName, interface, methodName);

    return printResult(result, methodText(method), returnTypeName(method));
}

int KaBusCtl::printResult(const QVariant &result, const QString &method, const QString &declared)
{
    // An invalid result fails with NoResult (4) only when the method declares a non-void return
    // type.
    if (!result.isValid() && declared != QLatin1String("void"))
        return fail(NoResult, QStringLiteral("%1 returned no result where it declares %2").arg(method, declared));
    if (json) {
        print(QJsonObject{{QStringLiteral("method"), method},
                          {QStringLiteral("type"), declared},
                          {QStringLiteral("result"), Values::toJson(result)}});
    } else {
        print(Values::toText(result));
    }
    return Success;
}

// Appends the property's JSON object to *json and returns its text line, so introspect builds both
// outputs in one pass.
QString KaBusCtl::propertyLine(const QString &type, const QString &name, bool writable, QJsonArray *json)
{
    const QString access = writable ? QStringLiteral("readwrite") : QStringLiteral("read");
    json->append(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("type"), type}, {QStringLiteral("access"), access}});
    return QStringLiteral("  property %1 %2 (%3)\n").arg(type, name, access);
}

int KaBusCtl::printProperty(const QVariant &value, const QString &property, const QString &type, bool written)
{
    // Only a read (get) can fail here. After a set, text mode prints nothing, and JSON echoes the
    // value that was written.
    if (!written && !value.isValid())
        return fail(NoResult, QStringLiteral("%1 holds no value where it declares %2").arg(property, type));
    if (json) {
        print(QJsonObject{{QStringLiteral("property"), property},
                          {QStringLiteral("type"), type},
                          {QStringLiteral("value"), Values::toJson(value)}});
    } else if (!written) {
        print(Values::toText(value));
    }
    return Success;
}

int KaBusCtl::findProperty(const QString &serviceName, const QString &interface, const QString &name,
                           const QObject **object, QMetaProperty *property)
{
    if (const int code = load(serviceName))
        return code;
    *object = kaBus()->service(serviceName)->interfaceObject(interface);
    if (!*object)
        return reportUncallable(serviceName, interface, QString());
    const QMetaObject *mo = (*object)->metaObject();
    const int index = mo->indexOfProperty(name.toUtf8().constData());
    // indexOfProperty() returns -1 for an unknown name. Any index below QObject's own property
    // count also counts as not found, so QObject's own properties are refused just like unknown
    // names.
    if (index < QObject::staticMetaObject.propertyCount()) {
        // The bus says why, in its own words.
        KaBusInterface(serviceName, interface).readProperty(name.toUtf8().constData());
        return reportCallError(serviceName, interface, QString());
    }
    *property = mo->property(index);
    return Success;
}

int KaBusCtl::getProperty(const QString &serviceName, const QString &interface, const QString &name)
{
    const QObject *object = nullptr;
    QMetaProperty property;
    if (const int code = findProperty(serviceName, interface, name, &object, &property))
        return code;
    // The read goes through KaBusInterface by name, so the bus's own lookup and rules apply rather
    // than the QMetaProperty found above.
    const QVariant value = KaBusInterface(serviceName, interface).readProperty(name.toUtf8().constData());
    if (KaBusServer::lastCallError() != KaBusServer::NoError)
        return reportCallError(serviceName, interface, QString());
    return printProperty(value, QString::fromLatin1(object->metaObject()->className()) + QLatin1String("::") + name,
                         QString::fromLatin1(property.typeName()), false);
}

int KaBusCtl::setProperty(const QString &serviceName, const QString &interface, const QString &name, const QString &text)
{
    const QObject *object = nullptr;
    QMetaProperty property;
    if (const int code = findProperty(serviceName, interface, name, &object, &property))
        return code;
    const QString qualified = QString::fromLatin1(object->metaObject()->className()) + QLatin1String("::") + name;
    QVariant value;
    QString error;
    // The text is converted to the property's type. For example, "42" for an int property becomes
    // a QVariant holding int 42, and a text that does not convert fails with NoTarget.
    if (!Values::fromArgument(text, property.userType(), &value, &error))
        return fail(NoTarget, QStringLiteral("value of %1: %2").arg(qualified, error));
    // A false result from writeProperty() means the bus refused the write, and the failure it
    // recorded is reported.
    if (!KaBusInterface(serviceName, interface).writeProperty(name.toUtf8().constData(), value))
        return reportCallError(serviceName, interface, QString());
    return printProperty(value, qualified, QString::fromLatin1(property.typeName()), true);
}

// The local bus passes every value on, so an empty string is returned for any value; subclasses
// may override this to refuse some.
QString KaBusCtl::refusal(const QVariant &) const
{
    return QString();
}

int KaBusCtl::signalArguments(const QStringList &texts, QList<QVariant> *args, QJsonArray *jsonArgs) const
{
    for (int i = 0; i < texts.size(); ++i) {
        QVariant value;
        QString error;
        // refusal() is consulted only after a successful conversion, so either a conversion error
        // or a refusal leaves a non-empty error. The first such argument stops the loop and leaves
        // *args partly filled.
        if (Values::fromArgument(texts.at(i), 0, &value, &error))
            error = refusal(value);
        if (!error.isEmpty())
            return fail(NoTarget, QStringLiteral("argument %1: %2").arg(i + 1).arg(error));
        args->append(value);
        jsonArgs->append(Values::toJson(value));
    }
    return Success;
}

// In text mode an emit prints nothing, and it returns Success either way.
int KaBusCtl::printEmitted(const QString &service, const QString &signal, const QJsonArray &jsonArgs)
{
    if (json) {
        print(QJsonObject{{QStringLiteral("service"), service},
                          {QStringLiteral("signal"), signal},
                          {QStringLiteral("arguments"), jsonArgs}});
    }
    return Success;
}

int KaBusCtl::emitSignal(const QString &service, const QString &signal, const QStringList &texts)
{
    QList<QVariant> args;
    QJsonArray jsonArgs;
    // Arguments are converted before any module is loaded, so a bad argument loads nothing.
    if (const int code = signalArguments(texts, &args, &jsonArgs))
        return code;

    // Signal names are free text, tied to no service; but when a module provides the service, it
    // is loaded first, so that what it subscribes while initializing hears the message.
    KaBusServer *bus = kaBus();
    bool hasModule = false;
    for (const KaBusModuleInfo &module : bus->registeredModules())
        hasModule = hasModule || module.name == service;
    if (hasModule) {
        if (const int code = load(service))
            return code;
    }

    // Emitted after the load, so subscriptions the module made while initializing are already in
    // place.
    bus->emitSignalMessage(service, signal, args);
    return printEmitted(service, signal, jsonArgs);
}
