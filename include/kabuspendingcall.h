#ifndef KABUSPENDINGCALL_H
#define KABUSPENDINGCALL_H

#include <kabus_export.h>
#include <kabusserver.h>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>

class KaBusPendingCallPrivate;

/*!
    \class KaBusPendingCall
    \brief The result of an asynchronous call, which may not have arrived yet.

    KaBusInterface::asyncCall() returns one at once. Copies share one state: whichever copy is
    asked sees the same result once the call has finished. The call runs whether or not anybody
    still holds a copy; a result nobody holds is dropped.

    Until isFinished() is true, result() is an invalid variant and error() is NoError. To hear of
    the end from the event loop, make a KaBusPendingCallWatcher, or use onFinished().

    \code
    KaBusInterface mixer(QStringLiteral("audio"), QStringLiteral("mixer"));
    KaBusPendingCall call = mixer.asyncCall("volume");
    call.waitForFinished();
    if (call.error() == KaBusServer::NoError)
        qDebug() << call.result();
    \endcode
*/
class KABUS_EXPORT KaBusPendingCall
{
public:
    /*! Shares the state of \a other. */
    KaBusPendingCall(const KaBusPendingCall &other);
    /*! Takes the state of \a other, which may then only be assigned to or destroyed. */
    KaBusPendingCall(KaBusPendingCall &&other) noexcept;
    /*! Shares the state of \a other, dropping this one's. */
    KaBusPendingCall &operator=(const KaBusPendingCall &other);
    /*! Takes the state of \a other, dropping this one's. */
    KaBusPendingCall &operator=(KaBusPendingCall &&other) noexcept;
    /*! Drops this copy; the call goes on while it runs anywhere. */
    ~KaBusPendingCall();

    /*! Exchanges the states of this call and \a other. */
    void swap(KaBusPendingCall &other) noexcept;

    /*! Returns whether the call has finished, with a result or an error. */
    bool isFinished() const;

    /*!
        Blocks the calling thread until the call has finished, without running its event loop.

        When the step the call waits for belongs to the calling thread (the call was made from
        the bus thread and the service is still to be found, or the target object lives in the
        calling thread), that step runs here and now, so waiting never deadlocks on the caller's
        own thread. Two threads that each wait on a call into the other's objects do deadlock:
        neither event loop runs to serve the other.
    */
    void waitForFinished();

    /*! Returns the method's result once finished; an invalid variant before, or on failure. */
    QVariant result() const;

    /*!
        Returns why the call failed, with the code KaBusServer::lastCallError() would give for the
        same synchronous call; NoError while the call runs and when it succeeded.
    */
    KaBusServer::CallError error() const;

    /*! Returns the readable text for error(), as KaBusServer::lastCallErrorString() words it; empty on success. */
    QString errorString() const;

    /*!
        Calls \a callback with this call once it has finished, in \a context's thread from its
        event loop, even when it has finished already. Nothing is called once \a context has been
        destroyed; a null \a context does nothing.

        \code
        mixer.asyncCall("volume").onFinished(this, [this](const KaBusPendingCall &call) {
            showVolume(call.result().toInt());
        });
        \endcode
    */
    void onFinished(QObject *context, std::function<void(const KaBusPendingCall &)> callback) const;

private:
    explicit KaBusPendingCall(KaBusPendingCallPrivate *state);

    KaBusPendingCallPrivate *d;

    friend class KaBusPendingCallPrivate;
    friend class KaBusInterface;
    friend class KaBusInterfaceAdaptor;
};

/*!
    \class KaBusPendingCallWatcher
    \brief A QObject that signals when a KaBusPendingCall finishes.

    The watcher is itself a copy of the call. finished() is emitted once, in the thread the
    watcher lives in, from its event loop; a watcher made on a call that has finished already
    emits it all the same, on the next turn of the event loop.

    \code
    auto *watcher = new KaBusPendingCallWatcher(mixer.asyncCall("volume"), this);
    connect(watcher, &KaBusPendingCallWatcher::finished, this, [](KaBusPendingCallWatcher *self) {
        qDebug() << self->result();
        self->deleteLater();
    });
    \endcode
*/
class KABUS_EXPORT KaBusPendingCallWatcher : public QObject, public KaBusPendingCall
{
    Q_OBJECT

public:
    /*! Watches \a call; the watcher is a child of \a parent. */
    explicit KaBusPendingCallWatcher(const KaBusPendingCall &call, QObject *parent = nullptr);
    /*! Stops watching; finished() is not emitted after this. */
    ~KaBusPendingCallWatcher() override;

Q_SIGNALS:
    /*! Emitted once when the call has finished, with this watcher as \a self. */
    void finished(KaBusPendingCallWatcher *self);
};

#endif // KABUSPENDINGCALL_H
