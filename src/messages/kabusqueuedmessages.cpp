// Signal messages across threads: queued subscriptions and messages posted from any thread.
#include "messages/kabusqueuedmessages_p.h"

#include "invocation/kabuscallerror_p.h"
#include "invocation/kabusinvoke_p.h"
#include "registry/kabusactivity_p.h"

#include <QtCore/QPointer>

#include <utility>

namespace {

// Runs in the receiver's thread, which Qt guarantees alive when it calls this. Takes every
// message queued for it, oldest first: one wake may find several, another none.
void deliverQueued(QObject *receiver, KaBus::ReceiverQueue &queue)
{
    const KaBus::ActiveScope active;
    const KaBus::CallErrorKeeper keepCallError;
    const QPointer<QObject> alive(receiver);
    for (;;) {
        KaBus::QueuedMessage message;
        {
            const std::lock_guard<std::mutex> lock(queue.mutex);
            if (queue.messages.empty())
                return;
            message = std::move(queue.messages.front());
            queue.messages.pop_front();
        }
        const KaBus::QueuedTarget &target = *message.target;
        if (!target.live.load(std::memory_order_acquire))
            continue;
        if (target.function)
            target.function->call(receiver, message.args);
        else {
            KaBus::MessageArguments arguments(message.args);
            KaBus::deliver(receiver, target.method, target.methodIndex, target.receiverClass,
                           target.types, target.parameterCount, arguments);
        }
        if (!alive)
            return; // a slot destroyed it: what is left waits with the queue for nobody
    }
}

} // namespace

KaBusServer::Queued::Queued(QObject *receiver, const SignalConnection &record, Qt::ConnectionType type,
                            std::shared_ptr<KaBus::ReceiverQueue> sharedQueue)
    : target(std::make_shared<KaBus::QueuedTarget>())
    , queue(sharedQueue ? std::move(sharedQueue) : std::make_shared<KaBus::ReceiverQueue>())
{
    target->function = record.function;
    target->method = record.method;
    target->methodIndex = record.methodIndex;
    target->classMethodIndex = record.classMethodIndex;
    target->receiverClass = record.receiverClass;
    target->types = record.types;
    target->parameterCount = record.parameterCount;
    // The queue is held by the connection too: a wake posted before the subscription went still
    // finds it, and drops what it holds for dead subscriptions.
    QObject::connect(
        &channel, &KaBus::MessageChannel::posted, receiver,
        [receiver, queue = queue] {
            KaBus::receive();
            deliverQueued(receiver, *queue);
            KaBus::publish(); // to whichever thread frees the queue
        },
        type);
}

KaBusServer::Queued::~Queued()
{
    target->live.store(false, std::memory_order_release);
    KaBus::receive();
}

void KaBusServer::Queued::post(const QList<QVariant> &args)
{
    {
        const std::lock_guard<std::mutex> lock(queue->mutex);
        queue->messages.push_back(KaBus::QueuedMessage{target, args});
    }
    KaBus::publish();
    Q_EMIT channel.posted();
}

void KaBusServer::postSignalMessage(const QString &service, const QString &signal, const QList<QVariant> &args)
{
    std::call_once(postBoxMade, [this] {
        auto box = std::make_shared<PostBox>();
        // Qt drops the wakes when the server is destroyed before their turn.
        QObject::connect(
            &box->channel, &KaBus::MessageChannel::posted, this,
            [this, box = box.get()] {
                KaBus::receive();
                for (;;) {
                    PostBox::Message message;
                    {
                        const std::lock_guard<std::mutex> lock(box->mutex);
                        if (box->messages.empty())
                            return;
                        message = std::move(box->messages.front());
                        box->messages.pop_front();
                    }
                    emitSignalMessage(message.service, message.signal, message.args);
                }
            },
            Qt::QueuedConnection);
        box->channel.moveToThread(thread());
        postBox = std::move(box);
    });
    {
        const std::lock_guard<std::mutex> lock(postBox->mutex);
        postBox->messages.push_back(PostBox::Message{service, signal, args});
    }
    KaBus::publish();
    Q_EMIT postBox->channel.posted();
}

#include "moc_kabusqueuedmessages_p.cpp"
