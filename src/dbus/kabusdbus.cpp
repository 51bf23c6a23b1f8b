// D-Bus bridge: how the bus is named on D-Bus, and what a bridge's error reply says.
#include <kabusdbus.h>
#include <kabusdbusbridge.h>

#include <QtCore/QVariantMap>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusMessage>

namespace {

const QString errorPrefix = QStringLiteral("org.kabus.Error.");

} // namespace

namespace KaBusDBus {

// Fixed path of the bus's own object; every service and interface object path is built below it.
QString busObjectPath()
{
    return QStringLiteral("/kabus");
}

QString busInterfaceName()
{
    return QStringLiteral("org.kabus.Bus");
}

// The service name is escaped so that any name fits one path element, e.g. "my-svc" gives
// "/kabus/my_2dsvc".
QString objectPath(const QString &service)
{
    return busObjectPath() + QLatin1Char('/') + KaBusDBusBridge::escapeName(service);
}

QString objectPath(const QString &service, const QString &interface)
{
    return objectPath(service) + QLatin1Char('/') + KaBusDBusBridge::escapeName(interface);
}

// Each escaped part starts with a letter or an underscore, because escapeName() escapes a leading
// digit. This keeps each dot-separated element a valid interface element.
QString interfaceName(const QString &service, const QString &interface)
{
    return QStringLiteral("org.kabus.") + KaBusDBusBridge::escapeName(service) + QLatin1Char('.')
        + KaBusDBusBridge::escapeName(interface);
}

// A code with no entry in the name table goes out as RemoteCallFailed, so every error this bridge
// sends has a name that callError() recognises.
QString errorName(KaBusServer::CallError error)
{
    const QLatin1String name = KaBusServer::callErrorName(error);
    return errorPrefix + (name.isEmpty() ? KaBusServer::callErrorName(KaBusServer::RemoteCallFailed) : name);
}

// Inverse of errorName(). NoError comes back both for a foreign name and for an unknown
// enumerator, so only *ok tells a recognised code from a failed lookup.
KaBusServer::CallError callError(const QString &errorName, bool *ok)
{
    // *ok starts false, so every early return reports the name as not recognised.
    if (ok)
        *ok = false;
    if (!errorName.startsWith(errorPrefix))
        return KaBusServer::NoError;
    const QStringView enumerator = QStringView(errorName).mid(errorPrefix.size());
    // The name table ends where it names no more codes.
    for (int i = KaBusServer::NoError; !KaBusServer::callErrorName(KaBusServer::CallError(i)).isEmpty(); ++i) {
        const auto code = KaBusServer::CallError(i);
        if (enumerator == KaBusServer::callErrorName(code)) {
            if (ok)
                *ok = true;
            return code;
        }
    }
    return KaBusServer::NoError;
}

// An ordinary reply gives the default failure. A foreign error name, or one naming NoError,
// becomes RemoteCallFailed but keeps the remote name and message for the caller.
KaBusCallFailure callFailure(const QDBusMessage &reply)
{
    KaBusCallFailure failure;
    if (reply.type() == QDBusMessage::ReplyMessage)
        return failure;
    failure.remoteErrorName = reply.errorName();
    failure.message = reply.errorMessage();
    bool ours = false;
    failure.error = callError(reply.errorName(), &ours);
    if (!ours || failure.error == KaBusServer::NoError) {
        failure.error = KaBusServer::RemoteCallFailed;
        return failure;
    }
    // A bridge's error carries the failure's fields, a{sv}, after its message.
    QVariantMap fields;
    const QList<QVariant> arguments = reply.arguments();
    // The search starts after the message argument and stops at the first a{sv} map it finds. If
    // no such map is sent, the module fields stay empty strings.
    for (int i = 1; i < arguments.size() && fields.isEmpty(); ++i) {
        const QVariant &argument = arguments.at(i);
        if (argument.userType() != qMetaTypeId<QDBusArgument>())
            continue;
        const QDBusArgument map = argument.value<QDBusArgument>();
        if (map.currentSignature() == QLatin1String("a{sv}"))
            fields = qdbus_cast<QVariantMap>(map);
    }
    failure.moduleName = fields.value(QStringLiteral("moduleName")).toString();
    failure.moduleFile = fields.value(QStringLiteral("moduleFile")).toString();
    failure.moduleError = fields.value(QStringLiteral("moduleError")).toString();
    return failure;
}

// Mirrors callFailure(): the same three keys are written here and read there.
QDBusMessage errorReply(const QDBusMessage &call, const KaBusCallFailure &failure)
{
    // QtDBus sends the message itself as the first argument; the fields follow it.
    QDBusMessage reply = call.createErrorReply(errorName(failure.error), failure.message);
    QVariantMap fields;
    // moduleFile is sent only together with a moduleName, while moduleError may be sent on its
    // own.
    if (!failure.moduleName.isEmpty()) {
        fields.insert(QStringLiteral("moduleName"), failure.moduleName);
        fields.insert(QStringLiteral("moduleFile"), failure.moduleFile);
    }
    if (!failure.moduleError.isEmpty())
        fields.insert(QStringLiteral("moduleError"), failure.moduleError);
    // With no fields, the reply keeps QtDBus's plain error arguments.
    if (!fields.isEmpty())
        reply.setArguments({fields});
    return reply;
}

} // namespace KaBusDBus
