#ifndef KABUSSERVICEWATCHER_H
#define KABUSSERVICEWATCHER_H

#include <kabus_export.h>

#include <QtCore/QList>
#include <QtCore/QMetaMethod>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

/*!
    \class KaBusServiceWatcher
    \brief Tells when a service of the process-wide bus comes into its table and when it leaves it.

    A watcher follows one service name, or every service when the name is empty. Its signals are
    emitted synchronously, in the thread that changed the table, once the table has changed: a
    service created with KaBusServer::addService() (also from a module's initialize()) is
    registered; one replaced by a new service of the same name is unregistered, then the new one
    registered; close() and the destruction of the bus unregister every service. A slot may
    destroy its own watcher, or other watchers.

    A watcher also hears the signal messages emitted under its service (under every service,
    when the name is empty) through messageEmitted(), once the bus has delivered them to their
    subscribers. Until something connects to that signal, a message costs the bus nothing for it.

    \code
    auto *watcher = new KaBusServiceWatcher(QStringLiteral("audio"), this);
    connect(watcher, &KaBusServiceWatcher::serviceRegistered, this, &Player::audioArrived);
    \endcode
*/
class KABUS_EXPORT KaBusServiceWatcher : public QObject
{
    Q_OBJECT

public:
    /*! Watches the service \a service of kaBus(), or every service when \a service is empty. */
    explicit KaBusServiceWatcher(const QString &service, QObject *parent = nullptr);
    ~KaBusServiceWatcher() override;

    /*! The service name watched; empty when every service is. */
    QString service() const;

Q_SIGNALS:
    /*! The service \a service has come into the bus's table. */
    void serviceRegistered(const QString &service);
    /*! The service \a service has left the bus's table. */
    void serviceUnregistered(const QString &service);
    /*!
        The signal message \a signal of \a service, with the arguments \a args, has been delivered
        by KaBusServer::emitSignalMessage() of the process-wide bus.
    */
    void messageEmitted(const QString &service, const QString &signal, const QList<QVariant> &args);
    /*!
        The Qt signal \a signal of the object of \a interface of \a service, relayed with
        KaBusService::relaySignals(), has been delivered as a signal message with the arguments
        \a args; messageEmitted() has told of that message just before.
    */
    void signalRelayed(const QString &service, const QString &interface, const QMetaMethod &signal,
                       const QList<QVariant> &args);

protected:
    /*! Notes that somebody listens to messageEmitted() or signalRelayed(), which the bus then starts telling. */
    void connectNotify(const QMetaMethod &signal) override;

private:
    QString m_service;
    // The bus's list of watchers runs through the watchers themselves: watching allocates nothing.
    KaBusServiceWatcher *m_previous = nullptr;
    KaBusServiceWatcher *m_next = nullptr;
    bool m_hearsMessages = false; // messageEmitted() was connected once; counted by the bus

    friend class KaBusServer;
    friend struct KaBusWatchers;
};

#endif // KABUSSERVICEWATCHER_H
