#ifndef KABUSDBUSBRIDGE_H
#define KABUSDBUSBRIDGE_H

#include <kabusdbus_export.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QScopedPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtDBus/QDBusConnection>

class KaBusDBusBridgePrivate;

/*!
    \struct KaBusRemoteMethod
    \brief A method of an imported interface, as the exporting process describes it.
*/
struct KaBusRemoteMethod
{
    /*! The bare method name, as KaBusInterface::call() takes it. */
    QString name;
    /*! The Qt type names of the parameters, such as "int" or "QVariantMap". */
    QList<QByteArray> parameterTypes;
    /*! The parameter names; an element is empty where the method's declaration has none. */
    QList<QByteArray> parameterNames;
    /*! The Qt type name of the result; empty for a method that returns nothing. */
    QByteArray returnType;
};

/*!
    \struct KaBusRemoteProperty
    \brief A property of an imported interface, as the exporting process describes it.
*/
struct KaBusRemoteProperty
{
    /*! The property's name, as KaBusInterface::readProperty() takes it. */
    QString name;
    /*! The Qt type name of the property, such as "int" or "QVariant". */
    QByteArray type;
    /*! Whether the property may be written. */
    bool writable = false;
};

/*!
    \class KaBusDBusBridge
    \brief Carries services of the process-wide bus to other processes over D-Bus, and back.

    A bridge works on one QDBusConnection, the session bus unless another is given. It exports
    services of kaBus() (exportService()): other processes may then call their interfaces and
    hear their signal messages, and a remote call to a service that does not exist yet loads its
    module as a local first call would. It imports services exported by another process
    (importService()): they become services of the local bus, called through KaBusInterface or
    KaBusServer::directCall() as local ones are, and their signal messages are delivered here.

    On the bus, object \c /kabus with interface \c org.kabus.Bus lists the exported services
    and carries their signal messages; each interface of an exported service is an object
    \c /kabus/<service>/<interface> with the D-Bus interface \c org.kabus.<service>.<interface>.
    Any D-Bus client (gdbus, busctl, qdbus) can introspect and call them. The signal \c Message
    carries a message as (service, signal, arguments, origin, sequence): the origin names the
    bridge that first sent it over D-Bus and the sequence numbers it there. A client sends one
    with \c Emit (service, signal, arguments); kabus processes pass one on with \c Relay, which
    adds the origin and sequence it already has. A call must give
    exactly the arguments introspection names: any other signature is answered with
    org.freedesktop.DBus.Error.InvalidArgs ("expected 'ii', got 'iii'"), and a call that names
    another interface than the object's with UnknownInterface. A call through an imported
    service keeps the local rule: arguments past the method's parameters are left out.

    A call through an imported service is synchronous: it waits for the reply (at most
    timeout() milliseconds) in a local event loop, serving calls that come in meanwhile, so a
    remote method may call back into the calling process. At most 32 such waits nest in one
    thread; a call that would be the 33rd fails at once with RemoteCallFailed. Destroying the
    bridge ends its waiting calls at once with RemoteCallFailed; KaBusServer::close() leaves
    them to their reply or their timeout.

    Signal messages travel the other way round: an emit returns once the local subscribers have
    had the message, and the other process delivers it when its event loop runs. Each local
    service delivers a message once, however the imports are wired (even a service imported
    back from a process that imported it): a message never comes back to where it was emitted.
    Its arguments must be values that D-Bus carries as they are (uncarriable()), but for a
    float, which D-Bus lacks and which arrives as a double. A message it cannot carry reaches the
    local subscribers only, and a warning on the logging category "kabus.calls" says why, once
    per service and signal name.
    Destroying the bridge withdraws what it exported and imported.

    Only public slots and public Q_INVOKABLE methods whose parameter and result types D-Bus can
    carry (QDBusMetaType::typeToSignature(), plus QVariant, which travels as a variant) are
    offered to other processes.

    The readable properties of an interface's object whose types D-Bus can carry are its D-Bus
    properties, listed in introspection with their access and served by
    \c org.freedesktop.DBus.Properties: \c Get, \c Set (whose value must arrive as the property's
    D-Bus type; UnknownProperty, PropertyReadOnly and InvalidArgs answer the others) and \c GetAll
    (which leaves out a QVariant property holding what D-Bus cannot carry). A property with a
    NOTIFY signal emits \c PropertiesChanged, with its new value, each time that signal is emitted,
    from the event loop's next turn after its interface is registered on an exported service (at
    once for one registered when exportService() is called). KaBusInterface::readProperty() and
    writeProperty() on an imported service go through \c Get and \c Set, blocking as a call does;
    a property that the service did not describe at import time fails with NoSuchProperty, a
    read-only one with PropertyNotWritable, both without asking the other process.

    \code
    KaBusDBusBridge bridge;
    bridge.exportService(QStringLiteral("audio"));
    \endcode
*/
class KABUSDBUS_EXPORT KaBusDBusBridge : public QObject
{
    Q_OBJECT

public:
    /*! Makes a bridge on the session bus. */
    explicit KaBusDBusBridge(QObject *parent = nullptr);
    /*! Makes a bridge on \a connection, which may be any bus or peer-to-peer connection. */
    explicit KaBusDBusBridge(const QDBusConnection &connection, QObject *parent = nullptr);
    /*! Withdraws every export and import of this bridge. */
    ~KaBusDBusBridge() override;

    /*! The connection the bridge works on. */
    QDBusConnection connection() const;

    /*!
        Lets other processes call the interfaces of the local service \a service and hear its
        signal messages. The service need not exist yet. Returns false for an empty name, which
        no object path can carry, and when the connection is not connected or the bridge's object
        cannot be registered on it; exporting a service twice is harmless and returns true.
    */
    bool exportService(const QString &service);
    /*! Withdraws \a service from other processes; does nothing if it was not exported. */
    void unexportService(const QString &service);
    /*! The names of the exported services, sorted. */
    QStringList exportedServices() const;

    /*!
        Makes the service \a remoteService, exported by the process that owns \a busName, a
        service of the local bus called \a localName (\a remoteService when empty). Asks the
        remote process for the service's interfaces, which loads the remote module if needed.
        Returns false, with KaBusServer::lastCallError() set: RemoteCallFailed when the remote
        process cannot be reached or is no kabus bus, NoSuchService when it does not export the
        service, the module's error when its module fails to load there. A local service of the
        same name is replaced, as KaBusServer::addService() replaces it.

        A call through the imported service gives the remote bus's error code and message, or
        RemoteCallFailed when no reply came or the reply's type is not the declared one; a method
        that the service did not offer at import time fails here with NoSuchMethod, as a local
        call by a name that does not exist does.

        A service described with more than 256 interfaces, 4096 methods and properties in all, or
        a method of more than 255 parameters is refused with RemoteCallFailed. When \a busName loses its
        owner (the process ends or gives the name up), every service imported from it leaves the
        local bus, as unimportService() removes it: a KaBusServiceWatcher hears
        serviceUnregistered(), and calls fail with NoSuchService until it is imported again.
        \code
        bridge.importService(QStringLiteral("org.example.Player"), QStringLiteral("audio"));
        KaBusInterface(QStringLiteral("audio"), QStringLiteral("mixer")).call("setVolume", {42});
        \endcode
    */
    bool importService(const QString &busName, const QString &remoteService, const QString &localName = QString());
    /*! Removes the imported service \a localName from the local bus; does nothing if it was not imported. */
    void unimportService(const QString &localName);
    /*! The local names of the imported services, sorted. */
    QStringList importedServices() const;
    /*!
        The methods of the interface \a interfaceName of the imported service \a localName that
        can be called, as the exporting process described them at import time; empty when there
        is no such imported interface.
    */
    QList<KaBusRemoteMethod> importedMethods(const QString &localName, const QString &interfaceName) const;
    /*!
        The properties of the interface \a interfaceName of the imported service \a localName, as
        the exporting process described them at import time; empty when there is no such
        imported interface, or it has none.
    */
    QList<KaBusRemoteProperty> importedProperties(const QString &localName, const QString &interfaceName) const;

    /*! How long a call through an imported service waits for its reply, in milliseconds. */
    int timeout() const;
    /*! Sets timeout() to \a milliseconds; values below 1 restore the default of 5000. */
    void setTimeout(int milliseconds);

    /*!
        Returns the D-Bus signature that a parameter or result declared with the Qt type \a typeId
        travels as, such as "i" for int or "(iii)" for QDate (QtDBus's own, and "v" for QVariant);
        an empty one when D-Bus cannot carry the type. Methods whose types all have one are the
        ones that other processes can call.
    */
    static QByteArray dbusSignature(int typeId);
    /*!
        Returns what in \a value D-Bus cannot carry, as its type and its place inside lists and
        maps ("QUrl at [\"link\"]"), or an empty string when all of it travels. \a typeId is the
        type declared where the value travels, a parameter's or a result's; QVariant stands for
        a place that declares nothing (a QVariant parameter, a signal message's argument, the
        elements of a QVariantList or QVariantMap). There only what arrives as itself may go: the
        basic D-Bus types but file descriptors, QByteArray, QStringList, and QVariantList and
        QVariantMap of such; a structure such as QDate, or a QList<int>, would arrive as a
        QDBusArgument that no method takes.
        \code
        KaBusDBusBridge::uncarriable(QVariantMap{{QStringLiteral("link"), QUrl()}});  // "QUrl at [\"link\"]"
        KaBusDBusBridge::uncarriable(QDate::currentDate(), QMetaType::QDate);          // "": a QDate parameter takes it
        \endcode
    */
    static QString uncarriable(const QVariant &value, int typeId = QMetaType::QVariant);

    /*!
        Returns \a name as it stands in object paths and interface names: every byte of its UTF-8
        form that is not an ASCII letter or digit, and a leading digit, becomes \c _ followed by
        two lowercase hex digits (\c _ itself becomes \c _5f). An empty name stays empty.
    */
    static QString escapeName(const QString &name);
    /*!
        Reverses escapeName(). Returns a null QString when \a escaped is not something
        escapeName() can produce.
    */
    static QString unescapeName(const QString &escaped);

private:
    QScopedPointer<KaBusDBusBridgePrivate> d;
};

#endif // KABUSDBUSBRIDGE_H
