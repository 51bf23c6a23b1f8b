#ifndef KABUSINTERFACE_H
#define KABUSINTERFACE_H

#include <kabus_export.h>
#include <kabuspendingcall.h>

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>

class KaBusInterfaceAdaptor;

/*!
    \class KaBusInterface
    \brief A client's handle on one interface of one service, called by method name.

    The proxy resolves its (service, interface) names through kaBus() on first use. When the
    service does not exist yet, the bus loads the module registered under the service's name
    (KaBusServer::registerModule()) and looks again. Once resolved, the proxy keeps using the
    same interface; if the service is destroyed meanwhile, the next call resolves afresh.

    \code
    KaBusInterface mixer(QStringLiteral("audio"), QStringLiteral("mixer"));
    const QVariant level = mixer.call("volume", {});
    \endcode

    The braces build the argument list itself: with a QVariantList \c list, \c {list} passes the
    list's elements as the arguments, and \c {QVariant(list)} passes the list as one argument.

    \code
    const QVariantList tracks{QStringLiteral("a"), QStringLiteral("b")};
    playlist.call("append", {QVariant(tracks)});   // append(QVariantList) gets both tracks
    playlist.call("play", {tracks});               // play(QString, QString) gets "a" and "b"
    \endcode
*/
class KABUS_EXPORT KaBusInterface : public QObject
{
public:
    /*! Makes a proxy for \a interfaceName of \a serviceName; nothing is resolved yet. */
    KaBusInterface(const QString &serviceName, const QString &interfaceName);
    /*! Forgets the names; neither the service nor its interfaces are touched. */
    ~KaBusInterface() override;

    /*!
        Calls the method \a name of the interface with \a args, as KaBusInterfaceAdaptor::invoke()
        does, and returns its result.

        Returns an invalid variant when the service cannot be found or loaded, the interface
        does not exist, or the call itself fails. A failed resolution is tried again on the
        next call.
    */
    QVariant call(const char *name, const QList<QVariant> &args);

    /*!
        Calls the method \a name of the interface with \a args without waiting for it, from any
        thread, and returns the pending call at once; the method never runs before this returns.

        The service is found in the bus thread (the thread of kaBus()), loading its module there
        when needed. The method then runs in the thread its object lives in, from that thread's
        event loop, as QMetaObject::invokeMethod() with Qt::QueuedConnection runs a slot. Every
        failure that call() reports ends the pending call with the same error() and
        errorString(); this thread's lastCallError() is left alone. A call whose object is
        destroyed, or whose service is removed or closed (and its module unloaded), before its
        turn ends with an error without running. The arguments are the method's own copy: what
        a method writes into a reference parameter is not seen by the caller.

        \code
        KaBusInterface mixer(QStringLiteral("audio"), QStringLiteral("mixer"));
        auto *watcher = new KaBusPendingCallWatcher(mixer.asyncCall("setVolume", {QVariant(42)}), this);
        connect(watcher, &KaBusPendingCallWatcher::finished, watcher, &QObject::deleteLater);
        \endcode
    */
    KaBusPendingCall asyncCall(const char *name, const QList<QVariant> &args = {});

    /*!
        Calls the method \a name with \a args as the form above does, taking the list over
        instead of sharing it: a list built for the call alone costs the method no copy of its
        own. Fails as the form above does.
    */
    KaBusPendingCall asyncCall(const char *name, QList<QVariant> &&args);

    /*!
        Reads the property \a name of the interface's object, as KaBusInterfaceAdaptor::readProperty()
        does, resolving the interface as call() does (loading the service's module on first use).
        Returns an invalid variant on failure; KaBusServer::lastCallError() tells why (NoSuchProperty
        for an unknown name, or a failure of the resolution).

        The properties of this proxy object itself are QObject::property()'s.

        \code
        KaBusInterface mixer(QStringLiteral("audio"), QStringLiteral("mixer"));
        const int level = mixer.readProperty("volume").toInt();
        \endcode
    */
    QVariant readProperty(const char *name);

    /*!
        Writes \a value, which must hold exactly the property's type, to the property \a name of
        the interface's object, as KaBusInterfaceAdaptor::writeProperty() does, resolving the
        interface as call() does. Returns false on failure; KaBusServer::lastCallError() tells
        why (NoSuchProperty, PropertyNotWritable, ArgumentTypeMismatch, or a failure of the resolution).

        \code
        if (!mixer.writeProperty("volume", QVariant(65)))
            qWarning() << KaBusServer::lastCallErrorString();
        \endcode
    */
    bool writeProperty(const char *name, const QVariant &value);

private:
    KaBusInterfaceAdaptor *adaptor();
    // adaptor() for a property access: not one that close() or removeService() took out during
    // the running call.
    KaBusInterfaceAdaptor *liveAdaptor();
    // The resolution that adaptor() caches, also used by KaBusServer::directCall(), which then
    // needs no proxy object (and no allocation for one) per call.
    static KaBusInterfaceAdaptor *resolve(const QString &serviceName, const QString &interfaceName);

    // Guarded: the service that owns the adaptor may be destroyed (close()) while the proxy lives.
    QPointer<KaBusInterfaceAdaptor> cachedAdaptor;
    QString serviceName;
    QString interfaceName;

    friend class KaBusServer;
    friend class KaBusPendingCallPrivate;
};

#endif // KABUSINTERFACE_H
