#ifndef KABUSDBUS_H
#define KABUSDBUS_H

#include <kabusdbus_export.h>
#include <kabusserver.h>

#include <QtCore/QString>

class QDBusMessage;

/*!
    \namespace KaBusDBus
    \brief How KaBusDBusBridge names the bus on D-Bus, for programs that talk to a bridge directly.

    Every kabus process uses the same names, so a client without a bridge of its own (a
    command-line tool, a test) reaches an exported service by these functions:

    \code
    const QDBusMessage call = QDBusMessage::createMethodCall(peer,
        KaBusDBus::objectPath(QStringLiteral("audio"), QStringLiteral("mixer")),
        KaBusDBus::interfaceName(QStringLiteral("audio"), QStringLiteral("mixer")), QStringLiteral("volume"));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    if (reply.type() == QDBusMessage::ErrorMessage)
        qWarning() << KaBusDBus::callFailure(reply).error;
    \endcode
*/
namespace KaBusDBus {

/*! The object that lists the exported services and carries their signal messages: \c /kabus. */
KABUSDBUS_EXPORT QString busObjectPath();

/*! The D-Bus interface of busObjectPath(): \c org.kabus.Bus. */
KABUSDBUS_EXPORT QString busInterfaceName();

/*!
    The object of the exported service \a service, whose children are its interfaces:
    \c /kabus/<service>, the name escaped with KaBusDBusBridge::escapeName(). An empty name gives
    a path that no bridge answers.
*/
KABUSDBUS_EXPORT QString objectPath(const QString &service);

/*! The object of the interface \a interface of the exported service \a service: \c /kabus/<service>/<interface>. */
KABUSDBUS_EXPORT QString objectPath(const QString &service, const QString &interface);

/*!
    The D-Bus interface under which the methods of \a interface of \a service are called:
    \c org.kabus.<service>.<interface>, both names escaped.
*/
KABUSDBUS_EXPORT QString interfaceName(const QString &service, const QString &interface);

/*!
    The D-Bus error name of a reply that failed with \a error: \c org.kabus.Error. followed by
    KaBusServer::callErrorName(). A value that is no KaBusServer::CallError gives the name of
    KaBusServer::RemoteCallFailed.
*/
KABUSDBUS_EXPORT QString errorName(KaBusServer::CallError error);

/*!
    The code whose errorName() is \a errorName. Returns KaBusServer::NoError, with \a *ok set to
    false when \a ok is given, for a name that errorName() does not write.
*/
KABUSDBUS_EXPORT KaBusServer::CallError callError(const QString &errorName, bool *ok = nullptr);

/*!
    What the reply \a reply of a bridge says about the call it answers, as the fields of the
    failure that the exporting process recorded: its code, message and module, and
    KaBusCallFailure::remoteErrorName set to the reply's error name. A reply that is no error
    gives KaBusServer::NoError; an error that no bridge wrote (the peer is gone, it did not
    answer, it is no kabus process) gives KaBusServer::RemoteCallFailed with the error's message.
*/
KABUSDBUS_EXPORT KaBusCallFailure callFailure(const QDBusMessage &reply);

} // namespace KaBusDBus

#endif // KABUSDBUS_H
