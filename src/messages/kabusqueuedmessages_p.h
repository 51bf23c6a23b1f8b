#ifndef KABUSQUEUEDMESSAGES_P_H
#define KABUSQUEUEDMESSAGES_P_H

// Signal messages that reach their receivers through the receivers' event loops, and messages
// posted to the bus from any thread.

#include <kabusserver.h>

#include <QtCore/QList>
#include <QtCore/QMetaMethod>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtCore/QVector>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace KaBus {

// Work handed to another thread travels through Qt's event queue, whose locks ThreadSanitizer
// does not see when Qt is not built with it. Whatever a thread wrote before publish() happens
// before whatever another thread does after a later receive(): a read-modify-write joins every
// publisher, where a store would keep only the last one.
inline std::atomic<unsigned> handoff{0};

inline void publish()
{
    handoff.fetch_add(1, std::memory_order_release);
}

inline void receive()
{
    (void)handoff.load(std::memory_order_acquire);
}

// One queued subscription as its receiver's thread sees it: written once in the bus thread,
// read in the receiver's. live goes false when the subscription goes, so that the messages
// still queued for it are dropped rather than delivered.
struct QueuedTarget
{
    std::atomic<bool> live{true};
    std::shared_ptr<KaBusPrivate::SubscribedFunction> function; // or the method below
    QMetaMethod method;
    int methodIndex = -1;
    int classMethodIndex = -1;
    const QMetaObject *receiverClass = nullptr;
    const uint *types = nullptr;
    int parameterCount = 0;
};

struct QueuedMessage
{
    std::shared_ptr<const QueuedTarget> target;
    QList<QVariant> args;
};

// The messages on their way to one receiver, oldest first, shared by all its queued
// subscriptions: whichever of them wakes the receiver, it takes the oldest message, so the
// receiver gets them in the order they were emitted.
struct ReceiverQueue
{
    std::mutex mutex;
    std::deque<QueuedMessage> messages;
};

// Wakes a receiver through a Qt connection rather than an event posted to it: Qt's connection
// keeps a receiver that is being destroyed in its own thread from being posted to, and makes
// the choice of an automatic connection. The function it calls is made once, in the bus thread,
// where a functor posted with each message would be written by the poster.
class MessageChannel : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    void posted();
};

} // namespace KaBus

// A subscribed function: its slot object, which it owns, and for a member function the types it
// takes, as moc records a method's (the return type first). A function of the whole list has none.
struct KaBusPrivate::SubscribedFunction
{
    SubscribedFunction(SlotObject *slot, const int *types, int parameterCount);
    ~SubscribedFunction() { slot->destroy(); }
    SubscribedFunction(const SubscribedFunction &) = delete;
    SubscribedFunction &operator=(const SubscribedFunction &) = delete;

    // Calls the function on receiver with args when they hold its parameter types exactly.
    void call(QObject *receiver, const QList<QVariant> &args) const;

    SlotObject *slot;
    QVector<uint> types;
    int parameterCount;
    quint64 id;
};

// A subscription made with a queued or automatic connection type. It lives in the bus thread
// with its record; when the last record holding it goes, so does the subscription.
struct KaBusServer::Queued
{
    Queued(QObject *receiver, const SignalConnection &record, Qt::ConnectionType type,
           std::shared_ptr<KaBus::ReceiverQueue> sharedQueue);
    ~Queued();
    Queued(const Queued &) = delete;
    Queued &operator=(const Queued &) = delete;

    // Queues a copy of args for the receiver and wakes it: now, when the connection is automatic
    // and the receiver lives in this thread, or else from its event loop.
    void post(const QList<QVariant> &args);

    std::shared_ptr<KaBus::QueuedTarget> target;
    std::shared_ptr<KaBus::ReceiverQueue> queue;
    KaBus::MessageChannel channel;
};

// The messages posted to a server from any thread, oldest first, and what wakes the server's
// thread for them.
struct KaBusServer::PostBox
{
    struct Message
    {
        QString service;
        QString signal;
        QList<QVariant> args;
    };

    std::mutex mutex;
    std::deque<Message> messages;
    KaBus::MessageChannel channel;
};

#endif // KABUSQUEUEDMESSAGES_P_H
