#ifndef KABUSSERVICE_H
#define KABUSSERVICE_H

#include <kabus_export.h>

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>

class KaBusInterfaceAdaptor;
class KaBusServer;
namespace KaBus {
class SignalRelay;
}

/*!
    \class KaBusService
    \brief A named service on the bus: a set of objects exposed under interface names.

    Services are created with KaBusServer::addService() and owned by the server, which destroys
    them in KaBusServer::close(). Whoever provides the service exposes its objects with
    registerInterface(); clients reach them by (service, interface) names through KaBusInterface.

    \code
    KaBusService *audio = kaBus()->addService(QStringLiteral("audio"));
    audio->registerInterface(QStringLiteral("mixer"), &mixer);
    \endcode
*/
class KABUS_EXPORT KaBusService : public QObject
{
public:
    /*! The name the service was created with. */
    QString name() const;

    /*!
        Exposes \a object under the interface name \a name and returns true.

        The service keeps an adaptor for the object but does not own the object itself: once
        the object is destroyed, calls through that interface fail. Registering a name again
        replaces the interface; the same object may be exposed under several names.
    */
    bool registerInterface(const QString &name, QObject *object);

    /*!
        Exposes \a adaptor itself, in place of an adaptor made for an object, under the interface name \a name and returns true; returns
        false and does nothing when \a adaptor is null. The service takes ownership of the
        adaptor. Calls through the interface go to the adaptor's invoke(), so a subclass can
        serve them without a local object, for instance by forwarding them to another process;
        interfaceObject() returns the adaptor's targetObject().
    */
    bool registerAdaptor(const QString &name, KaBusInterfaceAdaptor *adaptor);

    /*! Returns the names of the interfaces registered on this service, sorted; empty when none is. */
    QStringList interfaceNames() const;

    /*!
        Returns the object exposed under the interface name \a name, so that its methods and
        signals can be listed from its meta-object. Returns null when there is no such interface
        or its object has been destroyed.

        \code
        if (const KaBusService *audio = kaBus()->service(QStringLiteral("audio"))) {
            if (const QObject *mixer = audio->interfaceObject(QStringLiteral("mixer")))
                qDebug() << mixer->metaObject()->className();
        }
        \endcode
    */
    QObject *interfaceObject(const QString &name) const;

    /*!
        Relays the Qt signals of the object exposed under the interface name \a interfaceName:
        from now on, each signal that its class (or a base class below QObject) declares is also
        a signal message of this service, named by the signal's bare name, with the signal's
        arguments, emitted synchronously in the thread that emits the signal, as
        KaBusServer::emitSignalMessage() would. Returns false, and relays nothing, when there is
        no such interface or its object is gone. Calling it again for the same object changes
        nothing.

        Relaying stops when the object is destroyed, when the interface is registered anew, and
        when the service leaves the bus (KaBusServer::removeService(), close(), or a new service
        of the same name). A signal with a parameter that a QVariant cannot hold is not relayed;
        the category "kabus.calls" says why (info messages). Over D-Bus (KaBusDBusBridge), a
        relayed signal of an exported service is also a D-Bus signal of the interface's object.

        \code
        // Mixer declares the signal volumeChanged(int).
        audio->registerInterface(QStringLiteral("mixer"), &mixer);
        audio->relaySignals(QStringLiteral("mixer"));
        kaBus()->connectSignal(QStringLiteral("audio"), QStringLiteral("volumeChanged"), display, "showVolume");
        \endcode
    */
    bool relaySignals(const QString &interfaceName);

    /*! Returns whether the signals of the interface \a interfaceName are relayed now (see relaySignals()). */
    bool relaysSignals(const QString &interfaceName) const;

private:
    explicit KaBusService(const QString &name);
    ~KaBusService() override;

    KaBusInterfaceAdaptor *interfaceOf(const QString &name);

    QHash<QString, KaBusInterfaceAdaptor *> interfaces;
    QString serviceName;
    // The server while this service is in its table; null once the service has left it.
    QPointer<KaBusServer> server;
    QHash<QString, KaBus::SignalRelay *> relays; // children of the service, by interface name
    void endRelay(const QString &interfaceName);

    friend class KaBusServer;
    friend class KaBusInterface;
    friend class KaBus::SignalRelay;
};

#endif // KABUSSERVICE_H
