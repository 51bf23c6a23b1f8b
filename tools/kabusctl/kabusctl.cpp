// kabusctl: the commands, run against the bus that this process hosts.
#include "kabusctl.h"

#include "values.h"

#include <kabusserver.h>
#include <kabusservice.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QMetaMethod>

#include <cstdio>

namespace {

// The method a call by this name reaches: the bus's own rule, the highest method index among all
// methods of the class and its bases except QObject's own.
QMetaMethod findMethod(const QObject *object, const QByteArray &name)
{
    const QMetaObject *mo = object->metaObject();
    for (int i = mo->methodCount() - 1; i >= QObject::staticMetaObject.methodCount(); --i) {
        if (mo->method(i).name() == name)
            return mo->method(i);
    }
    return QMetaMethod();
}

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
    return name.isEmpty() ? QStringLiteral("void") : QString::fromLatin1(name);
}

QString methodText(const QMetaMethod &method)
{
    if (!method.isValid())
        return QString();
    return QString::fromLatin1(method.enclosingMetaObject()->className()) + QLatin1String("::")
        + QString::fromLatin1(method.methodSignature());
}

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

// "int add(int a, int b)"
QString declaration(const QMetaMethod &method)
{
    const QStringList types = toStrings(method.parameterTypes());
    const QStringList names = toStrings(method.parameterNames());
    QStringList parameters;
    for (int i = 0; i < types.size(); ++i)
        parameters << (names.value(i).isEmpty() ? types.at(i) : types.at(i) + QLatin1Char(' ') + names.at(i));
    return QStringLiteral("%1 %2(%3)")
        .arg(returnTypeName(method), QString::fromLatin1(method.name()), parameters.join(QStringLiteral(", ")));
}

void writeTo(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Loading a module is what a call does on its way; nothing else in the bus's interface does it.
// The call asks for an interface name that is not valid text (a lone UTF-16 surrogate), which no
// module registers, so the call stops right after the load, with nothing invoked.
const QString &probeInterface()
{
    static const QString name(QChar(0xDC00));
    return name;
}

} // namespace

KaBusCtl::KaBusCtl(bool json)
    : json(json)
{
}

void KaBusCtl::printError(const QString &message)
{
    writeTo(stderr, QStringLiteral("kabusctl: ") + message + QLatin1Char('\n'));
}

void KaBusCtl::print(const QString &text)
{
    if (!text.isEmpty())
        writeTo(stdout, text.endsWith(QLatin1Char('\n')) ? text : text + QLatin1Char('\n'));
}

void KaBusCtl::print(const QJsonObject &object)
{
    writeTo(stdout, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented)));
}

int KaBusCtl::reportCallError()
{
    const KaBusServer::CallError error = KaBusServer::lastCallError();
    printError(KaBusServer::lastCallErrorString());
    switch (error) {
    case KaBusServer::NoSuchService:
    case KaBusServer::ModuleLoadFailed:
    case KaBusServer::ModuleLacksInterface:
    case KaBusServer::ModuleInitializeFailed:
    case KaBusServer::ModuleAlreadyLoaded:
        return NoService;
    default:
        return NoTarget;
    }
}

int KaBusCtl::ensureService(const QString &service)
{
    KaBusServer *bus = kaBus();
    if (bus->service(service))
        return Success;
    bus->directCall(service, probeInterface(), "", {});
    if (bus->service(service))
        return Success;
    return reportCallError();
}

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
                                           {QStringLiteral("loaded"), module.loaded}});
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
        out += QStringLiteral("  %1: %2 (%3)\n")
                   .arg(module.name, module.fileName, module.loaded ? QStringLiteral("loaded") : QStringLiteral("not loaded"));
    }
    if (modules.isEmpty())
        out += QStringLiteral("  (none)\n");
    print(out);
    return Success;
}

int KaBusCtl::introspect(const QString &serviceName, const QString &interface)
{
    if (const int code = ensureService(serviceName))
        return code;
    KaBusServer *bus = kaBus();
    const KaBusService *service = bus->service(serviceName);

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
    if (!object) {
        // No such interface, or its object is gone: let the bus say which, without calling anything.
        bus->directCall(serviceName, interface, "", {});
        return reportCallError();
    }

    const QMetaObject *mo = object->metaObject();
    QJsonArray methods;
    QString out = QStringLiteral("interface %1 of service %2: %3\n")
                      .arg(interface, serviceName, QString::fromLatin1(mo->className()));
    for (int i = QObject::staticMetaObject.methodCount(); i < mo->methodCount(); ++i) {
        const QMetaMethod method = mo->method(i);
        // Of several methods with one name, a call reaches only the one with the highest index.
        const QMetaMethod reached = findMethod(object, method.name());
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
        QString line = QStringLiteral("  %1%2 %3").arg(
            method.access() == QMetaMethod::Public ? QString() : accessOf(method) + QLatin1Char(' '), kindOf(method),
            declaration(method));
        if (!reachable)
            line += QStringLiteral("  [not reachable by name: %1 is called]").arg(QString::fromLatin1(reached.methodSignature()));
        out += line + QLatin1Char('\n');
    }
    if (json) {
        print(QJsonObject{{QStringLiteral("service"), serviceName},
                          {QStringLiteral("interface"), interface},
                          {QStringLiteral("class"), QString::fromLatin1(mo->className())},
                          {QStringLiteral("methods"), methods}});
    } else {
        print(out);
    }
    return Success;
}

int KaBusCtl::call(const QString &serviceName, const QString &interface, const QString &methodName,
                   const QStringList &texts)
{
    if (const int code = ensureService(serviceName))
        return code;
    KaBusServer *bus = kaBus();
    const QByteArray name = methodName.toUtf8();

    // With the method at hand, each argument is converted to its parameter's type. Without it
    // the bus is called anyway, so that it says what is missing.
    const QObject *object = bus->service(serviceName)->interfaceObject(interface);
    const QMetaMethod method = object ? findMethod(object, name) : QMetaMethod();
    QList<QVariant> args;
    for (int i = 0; i < texts.size(); ++i) {
        const int type = method.isValid() && i < method.parameterCount() ? parameterTypeId(method, i) : 0;
        QVariant value;
        QString error;
        if (!Values::fromArgument(texts.at(i), type, &value, &error)) {
            printError(QStringLiteral("argument %1 of %2: %3")
                           .arg(i + 1)
                           .arg(method.isValid() ? methodText(method) : methodName, error));
            return NoTarget;
        }
        args.append(value);
    }

    const QVariant result = bus->directCall(serviceName, interface, name.constData(), args);
    if (KaBusServer::lastCallError() != KaBusServer::NoError)
        return reportCallError();

    const QString declared = returnTypeName(method);
    if (!result.isValid() && declared != QLatin1String("void")) {
        printError(QStringLiteral("%1 returned no result where it declares %2").arg(methodText(method), declared));
        return NoResult;
    }
    if (json) {
        print(QJsonObject{{QStringLiteral("method"), methodText(method)},
                          {QStringLiteral("type"), declared},
                          {QStringLiteral("result"), Values::toJson(result)}});
    } else {
        print(Values::toText(result));
    }
    return Success;
}

int KaBusCtl::emitSignal(const QString &service, const QString &signal, const QStringList &texts)
{
    QList<QVariant> args;
    QJsonArray jsonArgs;
    for (int i = 0; i < texts.size(); ++i) {
        QVariant value;
        QString error;
        if (!Values::fromArgument(texts.at(i), 0, &value, &error)) {
            printError(QStringLiteral("argument %1: %2").arg(i + 1).arg(error));
            return NoTarget;
        }
        args.append(value);
        jsonArgs.append(Values::toJson(value));
    }

    // Signal names are free text, tied to no service; but when a module provides the service, it
    // is loaded first, so that what it subscribes while initializing hears the message.
    KaBusServer *bus = kaBus();
    bool hasModule = false;
    for (const KaBusModuleInfo &module : bus->registeredModules())
        hasModule = hasModule || module.name == service;
    if (hasModule) {
        if (const int code = ensureService(service))
            return code;
    }

    bus->emitSignalMessage(service, signal, args);
    if (json) {
        print(QJsonObject{{QStringLiteral("service"), service},
                          {QStringLiteral("signal"), signal},
                          {QStringLiteral("arguments"), jsonArgs}});
    }
    return Success;
}
