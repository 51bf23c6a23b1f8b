// Signal messages: subscriptions of receiver slots to (service, signal) names, and delivery.
#include <kabusserver.h>

#include "invocation/kabuscallerror_p.h"
#include "invocation/kabusinvoke_p.h"
#include "messages/kabusqueuedmessages_p.h"
#include "registry/kabusactivity_p.h"
#include "registry/kabuswatchers_p.h"

#include <QtCore/QDebug>
#include <QtCore/QVarLengthArray>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// A filter, not a table key: records whose hash differs from the message's are passed over
// without comparing strings. Two code units per step keep it at a few instructions per
// character, a fraction of qHash's; an emit computes it once.
size_t nameHash(const QString &name, size_t hash)
{
    const QChar *unit = name.constData();
    qsizetype left = name.size();
    hash = (hash ^ size_t(left)) * 0x100000001b3u;
    for (; left >= 2; left -= 2, unit += 2) {
        quint32 pair;
        std::memcpy(&pair, unit, sizeof pair);
        hash = (hash ^ pair) * 0x100000001b3u;
    }
    if (left)
        hash = (hash ^ unit->unicode()) * 0x100000001b3u;
    return hash;
}

size_t nameHash(const QString &service, const QString &signal)
{
    return nameHash(signal, nameHash(service, 0xcbf29ce484222325u));
}

// QString's operator== for names that already passed the hash test, inline and without the
// general comparison routine behind it.
bool sameName(const QString &a, const QString &b)
{
    return a.size() == b.size()
        && (a.constData() == b.constData() || std::memcmp(a.constData(), b.constData(), size_t(a.size()) * sizeof(QChar)) == 0);
}

// The index of the first of hashes[from, to) that is hash, or to. The scan passes every record of
// every delivery, so it reads the hashes side by side, eight per step, rather than the records.
int nextCandidate(const size_t *hashes, int from, int to, size_t hash)
{
    for (const int last = to - 8; from <= last; from += 8) {
        const size_t *step = hashes + from;
        for (int i = 0; i < 8; ++i) {
            if (step[i] == hash)
                return from + i;
        }
    }
    for (; from < to; ++from) {
        if (hashes[from] == hash)
            break;
    }
    return from;
}

// Makes hashes the records' nameHash again, should the list have changed behind the server's
// back (a test may empty it); every change the server makes keeps both in step.
template <typename Records>
void keepInStep(const Records &records, QVector<size_t> &hashes)
{
    if (Q_LIKELY(hashes.size() == records.size()))
        return;
    hashes.clear();
    for (const auto &record : records)
        hashes.append(record.nameHash);
}

// The index of the first subscription of receiver, or -1.
template <typename Records>
int findSubscription(const Records &records, const QObject *receiver)
{
    for (int i = 0; i < int(records.size()); ++i) {
        if (records.at(i).receiverAddress == receiver && !records.at(i).receiverGone)
            return i;
    }
    return -1;
}

// The index of the subscription of receiver's method methodIndex to (service, signal), or -1.
template <typename Records>
int findSubscription(const Records &records, const QString &service, const QString &signal, const QObject *receiver,
                     int methodIndex)
{
    for (int i = 0; i < int(records.size()); ++i) {
        const auto &record = records.at(i);
        if (record.receiver.data() == receiver && record.methodIndex == methodIndex && record.service == service
            && record.signal == signal)
            return i;
    }
    return -1;
}

bool supported(Qt::ConnectionType type)
{
    // Subscriptions are unique already.
    type = Qt::ConnectionType(type & ~Qt::UniqueConnection);
    if (type == Qt::DirectConnection || type == Qt::QueuedConnection || type == Qt::AutoConnection)
        return true;
    qCInfo(KaBus::lcCalls, "connectSignal: connection type %d is not supported; nothing is subscribed", int(type));
    return false;
}

} // namespace

// One running emitSignalMessage(): the records it has yet to visit are [next, end). Deliveries
// nest through slots that emit, so they form a chain from the innermost outwards.
struct KaBusServer::Delivery
{
    int next;
    int end;
    Delivery *outer;
    bool staleSeen; // a record with a destroyed receiver lay in its way
};

void KaBusServer::connectSignal(const QString &service, const QString &signal, QObject *receiver, const char *slot)
{
    connectSignal(service, signal, receiver, slot, Qt::DirectConnection);
}

void KaBusServer::connectSignal(const QString &service, const QString &signal, QObject *receiver, const char *slot,
                                Qt::ConnectionType type)
{
    if (!receiver || !supported(type))
        return;

    const QMetaMethod method = KaBus::findMethodByName(receiver, slot);
    if (method.methodIndex() < 0) {
        qCritical() << "KaBusServer::connectSignal" << " can't found slot: " << (slot ? slot : "");
        return;
    }

    if (findSubscription(connections, service, signal, receiver, method.methodIndex()) >= 0)
        return;
    SignalConnection record{service, signal, receiver, nullptr, method, nameHash(service, signal), method.methodIndex(),
                            KaBus::classMethodIndex(method)};
    record.receiverClass = receiver->metaObject();
    record.types = KaBus::methodTypes(method, record.classMethodIndex, &record.parameterCount);
    subscribe(record, receiver, type);
}

KaBusPrivate::SubscribedFunction::SubscribedFunction(SlotObject *slot, const int *parameterTypes, int parameterCount)
    : slot(slot)
    , parameterCount(parameterCount)
{
    static std::atomic<quint64> lastId{0};
    id = ++lastId;
    for (int i = 0; parameterTypes && i <= parameterCount; ++i)
        types.append(uint(parameterTypes[i]));
}

void KaBusPrivate::SubscribedFunction::call(QObject *receiver, const QList<QVariant> &args) const
{
    if (parameterCount < 0) {
        void *argv[] = {nullptr, const_cast<QList<QVariant> *>(&args)};
        slot->call(receiver, argv);
        return;
    }
    // The rule of a slot by name, word for word: too few arguments, or one of another type, and
    // the function is passed over.
    if (parameterCount > args.size())
        return;
    QVarLengthArray<void *, 10> argv(parameterCount + 1);
    argv[0] = nullptr;
    if (KaBus::MessageArguments::fill(args, types.constData(), parameterCount, argv.data() + 1))
        slot->call(receiver, argv.data());
}

KaBusConnection KaBusServer::connectFunction(const QString &service, const QString &signal, const QObject *receiver,
                                             KaBusPrivate::SlotObject *slot, const int *types, int parameterCount,
                                             Qt::ConnectionType type)
{
    auto function = std::make_shared<Function>(slot, types, parameterCount);
    if (!receiver || !supported(type))
        return KaBusConnection();
    QObject *target = const_cast<QObject *>(receiver);
    SignalConnection record{service, signal, target, nullptr, QMetaMethod(), nameHash(service, signal)};
    record.receiverClass = receiver->metaObject();
    record.function = function;
    subscribe(record, target, type);
    return KaBusConnection(function->id);
}

bool KaBusServer::subscribe(SignalConnection &record, QObject *receiver, Qt::ConnectionType type)
{
    keepInStep(connections, nameHashes);
    record.receiverAddress = receiver;
    type = Qt::ConnectionType(type & ~Qt::UniqueConnection);
    if (type != Qt::DirectConnection) {
        // One queue per receiver, so that it gets its messages in order whichever slot they are for.
        std::shared_ptr<KaBus::ReceiverQueue> queue;
        for (const SignalConnection &c : std::as_const(connections)) {
            if (c.queued && c.receiverAddress == receiver && c.receiver.data() == receiver) {
                queue = c.queued->queue;
                break;
            }
        }
        record.queued = std::make_shared<Queued>(receiver, record, type, std::move(queue));
    } else if (!record.function) {
        record.directReceiver = receiver;
    }
    if (connections.isEmpty())
        goneRecords = 0; // nothing left to purge, whoever emptied the list
    connections.append(record);
    nameHashes.append(record.nameHash);

    // A delivery learns of destroyed receivers from here rather than by testing every record's
    // guard per message: that test was half of a delivery to 1 subscriber of 100. Connected anew
    // when the connection is gone (somebody disconnected every signal of the receiver). A receiver
    // destroyed in another thread is told to the tables in theirs.
    QMetaObject::Connection &watch = watchedReceivers[receiver];
    if (!watch) {
        watch = QObject::connect(receiver, &QObject::destroyed, this, [this](QObject *gone) { receiverDestroyed(gone); },
                                 Qt::AutoConnection);
    }
    return true;
}

// The receiver's records are stale from now on. A running delivery that has yet to pass one of
// them comes across it, exactly as if it had tested the record's guard when it got there.
// Told later when the receiver died in another thread: a new object may have its address by
// then, whose records and watch stay.
void KaBusServer::receiverDestroyed(QObject *receiver)
{
    bool reused = false;
    for (int i = 0; i < int(connections.size()); ++i) {
        if (connections.at(i).receiverAddress != receiver || connections.at(i).receiverGone)
            continue;
        if (!connections.at(i).receiver.isNull()) {
            reused = true;
            continue;
        }
        connections[i].receiverGone = true;
        ++goneRecords;
        for (Delivery *delivery = deliveries; delivery; delivery = delivery->outer) {
            if (i >= delivery->next && i < delivery->end)
                delivery->staleSeen = true;
        }
    }
    if (!reused)
        watchedReceivers.remove(receiver);
}

void KaBusServer::disconnectSignal(const QString &service, const QString &signal, QObject *receiver, const char *slot)
{
    if (!receiver)
        return;

    const QMetaMethod method = KaBus::findMethodByName(receiver, slot);
    if (method.methodIndex() < 0)
        return;

    const int i = findSubscription(connections, service, signal, receiver, method.methodIndex());
    if (i >= 0)
        unsubscribe(i);
}

bool KaBusServer::disconnectSignal(const KaBusConnection &connection)
{
    for (int i = 0; connection.id && i < int(connections.size()); ++i) {
        const SignalConnection &record = connections.at(i);
        if (record.function && record.function->id == connection.id) {
            // A context destroyed already: its record waits for the purge, and is no subscription.
            if (record.receiver.isNull())
                return false;
            unsubscribe(i);
            return true;
        }
    }
    return false;
}

void KaBusServer::unsubscribe(int i)
{
    keepInStep(connections, nameHashes);
    const QObject *receiver = connections.at(i).receiverAddress;
    connections.removeAt(i);
    nameHashes.removeAt(i);
    if (findSubscription(connections, receiver) < 0)
        QObject::disconnect(watchedReceivers.take(receiver));
    // The records behind i moved forward by one. Shift every running walk with them, so that a
    // slot unsubscribing itself (or any other record) makes no delivery skip a later subscriber,
    // nor visit one that was subscribed after it started.
    for (Delivery *delivery = deliveries; delivery; delivery = delivery->outer) {
        if (i < delivery->next)
            --delivery->next;
        if (i < delivery->end)
            --delivery->end;
    }
}

// Every subscription but a direct one by name: queued ones, functions, and records whose
// receiver is gone.
void KaBusServer::deliverSlowly(const SignalConnection *record, const QList<QVariant> &args, bool *stale)
{
    QObject *receiver = record->receiver.data();
    if (!receiver) {
        *stale = true; // its destroyed() was not heard, if someone disconnected it
        return;
    }
    if (record->queued) {
        const std::shared_ptr<Queued> queued = record->queued; // a slot run now may remove the record
        queued->post(args);
        return;
    }
    if (record->function) {
        const std::shared_ptr<Function> function = record->function; // the function may end its subscription
        function->call(receiver, args);
    }
}

void KaBusServer::emitSignalMessage(const QString &service, const QString &signal, const QList<QVariant> &args)
{
    // A slot may close the bus; the plug-ins wait until the outermost delivery or call is over.
    const KaBus::ActiveScope active;
    // Announces the walk to disconnectSignal() and restores the depth and the chain however the
    // delivery ends, a throwing slot included, so that a later outermost delivery still purges.
    // An optimizing GCC 12 or later takes the link to this frame for a dangling pointer, although
    // ~Scope() takes it out again before the frame goes.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_GCC("-Wdangling-pointer")
#endif
    struct Scope
    {
        KaBusServer &server;
        Delivery delivery;
        explicit Scope(KaBusServer &s) : server(s), delivery{0, int(s.connections.size()), s.deliveries, s.goneRecords > 0}
        {
            ++server.emitDepth;
            server.deliveries = &delivery;
        }
        ~Scope()
        {
            server.deliveries = delivery.outer;
            --server.emitDepth;
        }
    } scope(*this);
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
    QT_WARNING_POP
#endif
    Delivery &walk = scope.delivery;
    // A delivery is not a call: what the emitter's last call left for lastCallError() stays.
    const KaBus::CallErrorKeeper keepCallError;

    // Every record whose receiver is gone already lies in the walk's way (delivery.staleSeen);
    // those that go while it runs are told to it by receiverDestroyed().
    const size_t hash = nameHash(service, signal);
    keepInStep(connections, nameHashes);
    KaBus::MessageArguments message(args);

    // Slots may subscribe and unsubscribe while this runs: the list may grow (and, with Qt 6,
    // reallocate) or shrink under us. So the records are looked at afresh after every slot, the
    // fields of a record are copied before its slot runs, and the walk never passes the list's
    // current end.
    for (;;) {
        const int end = qMin(walk.end, int(connections.size()));
        if (walk.next >= end)
            break;
        const int i = nextCandidate(nameHashes.constData(), walk.next, end, hash);
        if (i == end)
            break;
        walk.next = i + 1;
        const SignalConnection *record = &connections.at(i);
        if (!sameName(record->service, service) || !sameName(record->signal, signal))
            continue;
        QObject *receiver = record->directReceiver.data();
        if (Q_UNLIKELY(!receiver)) {
            deliverSlowly(record, args, &walk.staleSeen);
            continue;
        }
        const QMetaMethod method = record->method;
        KaBus::deliver(receiver, method, record->methodIndex, record->receiverClass,
                       record->types, record->parameterCount, message);
    }

    if (walk.staleSeen && emitDepth == 1) {
        const auto dead = std::remove_if(connections.begin(), connections.end(),
                                         [](const SignalConnection &connection) { return connection.receiver.isNull(); });
        connections.erase(dead, connections.end());
        goneRecords = 0; // a record is gone only once its guard reads null
        nameHashes.clear();
        keepInStep(connections, nameHashes);
    }

    // Watchers of messages (a bridge to another process) hear them once the subscribers here have.
    if (Q_UNLIKELY(KaBusWatchers::messageListeners != 0) && this == kaBus())
        KaBusWatchers::messageEmitted(service, signal, args);
}
