// Client calls: asynchronous calls, their pending results and watchers, and the calls the bus
// thread keeps queued per service.
#include "kabuspendingcall_p.h"

#include <kabusinterface.h>
#include <kabusinterfaceadaptor.h>
#include <kabusserver.h>

#include "invocation/kabuscallerror_p.h"
#include "registry/kabusactivity_p.h"
#include "registry/kabusqueuedcalls_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QHash>
#include <QtCore/QMetaObject>
#include <QtCore/QThread>
#include <QtCore/QVector>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace KaBus {

// Where a step or a callback runs: an object that may be destroyed in its own thread while
// another thread posts to it. Its destroyed() marks it dead under the mutex that every post to it
// holds, and the relay that delivers a post looks again under that mutex, in the object's thread.
struct ContextGuard
{
    std::mutex mutex;
    QObject *context = nullptr;
    bool alive = true;
};

namespace {

// One guard per context object for its whole life: a call's callback costs no connection of its own.
struct GuardRegistry
{
    std::mutex mutex;
    QHash<const QObject *, std::shared_ptr<ContextGuard>> guards;
};

// Never destroyed: contexts may die during static destruction, after any static registry.
GuardRegistry &guardRegistry()
{
    static auto *registry = new GuardRegistry;
    return *registry;
}

std::shared_ptr<ContextGuard> guardFor(QObject *context)
{
    GuardRegistry &registry = guardRegistry();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    std::shared_ptr<ContextGuard> &guard = registry.guards[context];
    if (!guard) {
        guard = std::make_shared<ContextGuard>();
        guard->context = context;
        ContextGuard *raw = guard.get();
        QObject::connect(context, &QObject::destroyed, [raw, context] {
            {
                const std::lock_guard<std::mutex> dead(raw->mutex);
                raw->alive = false;
            }
            GuardRegistry &registry = guardRegistry();
            const std::lock_guard<std::mutex> lock(registry.mutex);
            registry.guards.remove(context);
        });
    }
    return guard;
}

// The call that an asynchronous call's resolution hands to the adaptor's invokeAsync(), for
// createPendingCall() to return instead of a new one.
thread_local KaBusPendingCallPrivate *handedOver = nullptr;

// A step posted to an event loop. Only the state pointer is atomic: it is written last when the
// functor is made or moved and taken first when it runs, so that its release and acquire carry
// everything else across Qt's event queue in a way ThreadSanitizer sees. Qt drops the functor
// unrun when its context object is destroyed; the destructor then ends the call.
//
// Qt allocates the functor's block in the posting thread and frees it wherever the last reference
// goes. A block that travels through Qt's queue alone looks unordered to ThreadSanitizer even
// with release and acquire on the block itself, since it checks an access before its acquire;
// so every functor is also released into one process-wide counter when made, and acquired from
// it before the block is touched in another thread. One uncontended atomic add per post.
std::atomic<unsigned> postedFunctors{0};

template <typename Action>
class Posted
{
public:
    explicit Posted(KaBusPendingCallPrivate *state, int index = 0)
        : index(index)
    {
        state->ref();
        this->state.store(state, std::memory_order_release);
    }
    // Qt moves the functor into the block it posts: the last write to the block before posting.
    Posted(Posted &&other) noexcept
    {
        KaBusPendingCallPrivate *taken = other.state.exchange(nullptr, std::memory_order_acq_rel);
        index = other.index;
        state.store(taken, std::memory_order_release);
        postedFunctors.fetch_add(1, std::memory_order_release);
    }
    Posted(const Posted &) = delete;
    Posted &operator=(const Posted &) = delete;
    Posted &operator=(Posted &&) = delete;
    ~Posted()
    {
        (void)postedFunctors.load(std::memory_order_acquire);
        if (KaBusPendingCallPrivate *taken = state.exchange(nullptr, std::memory_order_acq_rel)) {
            Action::dropped(taken, index);
            taken->deref();
        }
    }

    // Takes the state, so that the destructor, which Qt may run in the posting thread once this
    // has run, finds nothing left to touch and synchronizes with this thread through the exchange.
    void operator()()
    {
        (void)postedFunctors.load(std::memory_order_acquire);
        const int takenIndex = index; // read before the exchange that ends this thread's use of the block
        if (KaBusPendingCallPrivate *taken = state.exchange(nullptr, std::memory_order_acq_rel)) {
            Action::run(taken, takenIndex);
            taken->deref();
        }
    }

    KaBusPendingCallPrivate *peek() const { return state.load(std::memory_order_relaxed); }

private:
    // Not initialized on purpose: only atomic stores write it, as a plain write before them would
    // look to ThreadSanitizer like a race with the atomic read in the other thread.
    std::atomic<KaBusPendingCallPrivate *> state;
    int index = 0;
};

// A post costs one allocation when it goes as an event of ours to one object per thread, where a
// queued functor costs two (the functor's holder and Qt's call event). The relay of a thread is
// made by that thread the first time a post reaches it the functor's way, and goes with the
// thread: the events still queued to it are deleted with it, which ends their calls as dropped.
class RelayEvent : public QEvent
{
public:
    static QEvent::Type relayType()
    {
        static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

    RelayEvent()
        : QEvent(relayType())
    {
    }
    virtual void deliver() = 0;
};

class Relay : public QObject
{
public:
    bool event(QEvent *event) override
    {
        // The event was made in another thread: acquire it before reading it (see Posted).
        (void)postedFunctors.load(std::memory_order_acquire);
        if (event->type() != RelayEvent::relayType())
            return QObject::event(event);
        static_cast<RelayEvent *>(event)->deliver();
        return true;
    }
};

struct RelayRegistry
{
    std::mutex mutex;
    QHash<const QThread *, Relay *> relays;
};

RelayRegistry &relayRegistry()
{
    static auto *registry = new RelayRegistry;
    return *registry;
}

// Ended by the thread's finished() (a QThread cannot be destroyed, nor its address reused, before
// that), or by the thread's exit for a thread that Qt adopted.
struct RelayOwner
{
    QThread *thread = nullptr;
    Relay *relay = nullptr;

    void reset()
    {
        if (!relay)
            return;
        {
            RelayRegistry &registry = relayRegistry();
            const std::lock_guard<std::mutex> lock(registry.mutex);
            const auto it = registry.relays.find(thread);
            if (it != registry.relays.end() && it.value() == relay)
                registry.relays.erase(it);
        }
        delete std::exchange(relay, nullptr);
    }
    ~RelayOwner() { reset(); }
};

thread_local RelayOwner relayOwner;

void ensureRelay()
{
    if (relayOwner.relay)
        return;
    relayOwner.thread = QThread::currentThread();
    relayOwner.relay = new Relay;
    QObject::connect(relayOwner.thread, &QThread::finished, [] { relayOwner.reset(); });
    RelayRegistry &registry = relayRegistry();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    registry.relays.insert(relayOwner.thread, relayOwner.relay);
}

template <typename Action>
void post(const std::shared_ptr<ContextGuard> &guard, Posted<Action> &&posted);

// Where an event of a call lives: in a free room of its state, or on the heap with no owner. The
// header before the event says which when Qt deletes it.
struct EventHeader
{
    KaBusPendingCallPrivate *owner;
    int index;
};
constexpr size_t eventHeaderSize = offsetof(KaBusPendingCallPrivate::EventRoom, bytes);

void *allocateEvent(size_t size, KaBusPendingCallPrivate *state)
{
    for (int i = 0; i < KaBusPendingCallPrivate::EventRooms; ++i) {
        if (size <= sizeof state->eventRooms[i].bytes
            && !state->eventRoomTaken[i].exchange(true, std::memory_order_acq_rel)) {
            KaBusPendingCallPrivate::EventRoom &room = state->eventRooms[i];
            state->ref();
            room.owner = state;
            room.index = i;
            return room.bytes;
        }
    }
    auto *block = static_cast<unsigned char *>(::operator new(eventHeaderSize + size));
    *reinterpret_cast<EventHeader *>(block) = EventHeader{nullptr, 0};
    return block + eventHeaderSize;
}

void freeEvent(void *event)
{
    // Written in the posting thread: acquired as the event itself is (see Posted).
    (void)postedFunctors.load(std::memory_order_acquire);
    auto *block = static_cast<unsigned char *>(event) - eventHeaderSize;
    const EventHeader header = *reinterpret_cast<const EventHeader *>(block);
    if (!header.owner) {
        ::operator delete(block);
        return;
    }
    header.owner->eventRoomTaken[header.index].store(false, std::memory_order_release);
    header.owner->deref();
}

template <typename Action>
class PostedEvent final : public RelayEvent
{
public:
    PostedEvent(std::shared_ptr<ContextGuard> guard, Posted<Action> &&posted)
        : guard(std::move(guard))
        , posted(std::move(posted))
    {
    }

    static void *operator new(size_t size, KaBusPendingCallPrivate *state) { return allocateEvent(size, state); }
    static void operator delete(void *event) { freeEvent(event); }
    static void operator delete(void *event, KaBusPendingCallPrivate *) { freeEvent(event); }

    void deliver() override
    {
        bool here = false;
        {
            const std::lock_guard<std::mutex> lock(guard->mutex);
            if (!guard->alive)
                return; // dropped, as Qt drops what was posted to a destroyed object
            here = guard->context->thread() == QThread::currentThread();
        }
        if (here)
            posted();
        else // the object moved to another thread since: its post follows it, as Qt's would
            post(guard, std::move(posted));
    }

private:
    std::shared_ptr<ContextGuard> guard;
    Posted<Action> posted; // last: its move hands the event over (see Posted)
};

// Runs posted in guard's object's thread from its event loop, or drops it if the object is
// destroyed first.
template <typename Action>
void post(const std::shared_ptr<ContextGuard> &guard, Posted<Action> &&posted)
{
    static_assert(sizeof(PostedEvent<Action>) <= sizeof KaBusPendingCallPrivate::EventRoom::bytes,
                  "a call's event no longer fits its room");
    const std::lock_guard<std::mutex> lock(guard->mutex);
    if (!guard->alive)
        return;
    const QThread *thread = guard->context->thread();
    {
        RelayRegistry &registry = relayRegistry();
        const std::lock_guard<std::mutex> relays(registry.mutex);
        // Posted under the registry's mutex, so that the relay cannot go meanwhile.
        if (Relay *relay = registry.relays.value(thread)) {
            KaBusPendingCallPrivate *state = posted.peek();
            QCoreApplication::postEvent(relay, new (state) PostedEvent<Action>(guard, std::move(posted)));
            return;
        }
    }
    QMetaObject::invokeMethod(
        guard->context,
        [posted = std::move(posted)]() mutable {
            ensureRelay();
            posted();
        },
        Qt::QueuedConnection);
}

// The text a failure recorder gives, without touching this thread's own record.
template <typename Recorder>
QString failureText(Recorder recorder)
{
    const CallErrorKeeper keep;
    recorder();
    return callErrorString();
}

struct ResolveAction
{
    static void run(KaBusPendingCallPrivate *state, int)
    {
        if (state->claim(KaBusPendingCallPrivate::ResolveQueued, KaBusPendingCallPrivate::Resolving))
            state->resolve();
    }
    // The bus thread's queue went away with the server (process exit).
    static void dropped(KaBusPendingCallPrivate *state, int)
    {
        if (state->claim(KaBusPendingCallPrivate::ResolveQueued, KaBusPendingCallPrivate::Cancelled))
            state->finish(QVariant(), KaBusServer::NoSuchService, failureText([state] {
                              failNoService(CallErrorDetail::BusDestroyed, state->service);
                          }));
    }
};

struct InvokeAction
{
    static void run(KaBusPendingCallPrivate *state, int)
    {
        if (state->claim(KaBusPendingCallPrivate::InvokeQueued, KaBusPendingCallPrivate::Running))
            state->invoke();
    }
    static void dropped(KaBusPendingCallPrivate *state, int)
    {
        if (state->claim(KaBusPendingCallPrivate::InvokeQueued, KaBusPendingCallPrivate::Cancelled))
            state->finish(QVariant(), KaBusServer::TargetDestroyed,
                          failureText([state] { failTargetDestroyed(state->method()); }));
    }
};

struct ListenerAction
{
    static void run(KaBusPendingCallPrivate *state, int index)
    {
        std::function<void(const KaBusPendingCall &)> callback;
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            callback = std::move(state->listeners[index].callback);
        }
        if (callback)
            callback(KaBusPendingCallPrivate::handle(state));
    }
    static void dropped(KaBusPendingCallPrivate *, int) {}
};

// The calls queued per service, kept and read in the bus thread only.
struct QueuedCalls
{
    QVector<KaBusPendingCall> calls;
    int purgeAt = 16;
};

QHash<const QObject *, QueuedCalls> &queuedCalls()
{
    static auto *table = new QHash<const QObject *, QueuedCalls>;
    return *table;
}

void trackQueuedCall(const QObject *service, const KaBusPendingCall &call)
{
    QueuedCalls &queued = queuedCalls()[service];
    // Finished calls leave only when the list has doubled: a purge per call would cost a walk.
    if (queued.calls.size() >= queued.purgeAt) {
        queued.calls.erase(std::remove_if(queued.calls.begin(), queued.calls.end(),
                                          [](const KaBusPendingCall &old) { return old.isFinished(); }),
                           queued.calls.end());
        queued.purgeAt = std::max(16, int(queued.calls.size()) * 2);
    }
    queued.calls.append(call);
}

} // namespace

void cancelQueuedCalls(const QObject *service, const QString &name)
{
    QHash<const QObject *, QueuedCalls> &table = queuedCalls();
    const auto it = table.find(service);
    if (it == table.end())
        return;
    const QVector<KaBusPendingCall> calls = std::move(it->calls);
    table.erase(it);
    QThread *const self = QThread::currentThread();
    for (const KaBusPendingCall &call : calls) {
        KaBusPendingCallPrivate *state = KaBusPendingCallPrivate::get(call);
        if (state->claim(KaBusPendingCallPrivate::InvokeQueued, KaBusPendingCallPrivate::Cancelled)) {
            state->finish(QVariant(), KaBusServer::NoSuchService,
                          QStringLiteral("service %1 was removed before the call to %2 ran")
                              .arg(name, QString::fromUtf8(state->method())));
            continue;
        }
        // The bus thread waits for a method that runs in another thread: its service and the
        // plug-in code behind it must outlive it. That thread waits for nothing of ours, unless
        // the method itself blocks on the bus thread, which is the deadlock the docs warn of. A
        // call running in this very thread is further up the stack and is left to finish.
        if (state->phase.load(std::memory_order_acquire) == KaBusPendingCallPrivate::Running
            && state->runningThread.load(std::memory_order_acquire) != self)
            state->wait();
    }
}

} // namespace KaBus

KaBusPendingCallPrivate::~KaBusPendingCallPrivate()
{
    for (Listener &listener : listeners) {
        if (listener.forward)
            listener.forward->deref();
    }
}

KaBusPendingCall KaBusPendingCallPrivate::handle(KaBusPendingCallPrivate *state)
{
    return KaBusPendingCall(state);
}

KaBusPendingCallPrivate *KaBusPendingCallPrivate::get(const KaBusPendingCall &call)
{
    return call.d;
}

void KaBusPendingCallPrivate::queue(Phase step, QThread *thread)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stepThread = thread;
        phase.store(step, std::memory_order_release);
    }
    // A waiter in that thread takes the step over.
    changed.notify_all();
}

bool KaBusPendingCallPrivate::finish(QVariant result, KaBusServer::CallError code, const QString &text)
{
    struct Post
    {
        std::shared_ptr<KaBus::ContextGuard> guard;
        int index;
    };
    QVarLengthArray<Post, 1> posts;
    QVarLengthArray<KaBusPendingCallPrivate *, 1> forwards;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (finished.load(std::memory_order_relaxed))
            return false;
        value = std::move(result);
        error = code;
        errorText = code == KaBusServer::NoError ? QString() : text;
        finished.store(true, std::memory_order_release);
        for (int i = 0; i < listeners.size(); ++i) {
            if (listeners[i].forward)
                forwards.append(std::exchange(listeners[i].forward, nullptr));
            else
                posts.append(Post{listeners[i].guard, i});
        }
    }
    changed.notify_all();
    for (const Post &post : posts)
        KaBus::post(post.guard, KaBus::Posted<KaBus::ListenerAction>(this, post.index));
    for (KaBusPendingCallPrivate *forward : forwards) {
        forward->finish(value, error, errorText);
        forward->deref();
    }
    return true;
}

bool KaBusPendingCallPrivate::finishWithLastCall(QVariant result)
{
    const KaBus::CallError code = KaBus::lastCallError;
    return finish(std::move(result), KaBusServer::CallError(code),
                  code == KaBus::CallError::NoError ? QString() : KaBus::callErrorString());
}

void KaBusPendingCallPrivate::setMethod(const char *name)
{
    const size_t length = name ? std::strlen(name) : 0;
    // Method names are short: the common one costs no allocation of its own.
    char *target = shortName;
    if (length >= sizeof shortName) {
        longName.reset(new char[length + 1]);
        target = longName.get();
    } else {
        longName.reset();
    }
    if (length)
        std::memcpy(target, name, length);
    target[length] = '\0';
}

void KaBusPendingCallPrivate::resolve()
{
    // As call() does, with the caller's own record left alone: the outcome is the call's.
    const KaBus::CallErrorKeeper keep;
    const KaBus::ActiveScope active;
    KaBus::callSucceeded();
    KaBusInterfaceAdaptor *found = KaBusInterface::resolve(service, interface);
    if (!found) {
        finishWithLastCall(QVariant());
        return;
    }
    KaBusPendingCallPrivate *const previous = std::exchange(KaBus::handedOver, this);
    const KaBusPendingCall served = found->invokeAsync(method(), args);
    KaBus::handedOver = previous;
    // An adaptor that serves calls itself may hand back a call of its own: this one ends with it.
    if (served.d && served.d != this) {
        ref();
        Listener forward;
        forward.forward = this;
        served.d->addListener(std::move(forward));
    }
}

void KaBusPendingCallPrivate::invoke()
{
    runningThread.store(QThread::currentThread(), std::memory_order_release);
    const KaBus::CallErrorKeeper keep;
    const KaBus::ActiveScope active;
    KaBus::callSucceeded();
    QVariant result;
    {
        // The list may still be shared with the caller's, which its own thread may be reading:
        // the invocation gives a reference parameter a copy of a shared argument to write into.
        const QList<QVariant> own = std::move(args);
        result = adaptor->invoke(method(), own);
    }
    finishWithLastCall(std::move(result));
}

void KaBusPendingCallPrivate::addListener(Listener &&listener)
{
    std::shared_ptr<KaBus::ContextGuard> guard = listener.guard;
    KaBusPendingCallPrivate *forward = listener.forward;
    int index = -1;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!finished.load(std::memory_order_relaxed)) {
            listeners.append(std::move(listener));
            return;
        }
        if (!forward) {
            index = int(listeners.size());
            listeners.append(std::move(listener));
        }
    }
    if (forward) {
        forward->finish(value, error, errorText);
        forward->deref();
    } else {
        KaBus::post(guard, KaBus::Posted<KaBus::ListenerAction>(this, index));
    }
}

void KaBusPendingCallPrivate::wait()
{
    QThread *const self = QThread::currentThread();
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.load(std::memory_order_relaxed)) {
        if (stepThread == self) {
            // The step waits for this thread's event loop, which is blocked here: run it here.
            if (claim(ResolveQueued, Resolving)) {
                lock.unlock();
                resolve();
                lock.lock();
                continue;
            }
            if (claim(InvokeQueued, Running)) {
                lock.unlock();
                invoke();
                lock.lock();
                continue;
            }
        }
        changed.wait(lock);
    }
}

KaBusPendingCall::KaBusPendingCall(KaBusPendingCallPrivate *state)
    : d(state)
{
    if (d)
        d->ref();
}

KaBusPendingCall::KaBusPendingCall(const KaBusPendingCall &other)
    : d(other.d)
{
    if (d)
        d->ref();
}

KaBusPendingCall::KaBusPendingCall(KaBusPendingCall &&other) noexcept
    : d(std::exchange(other.d, nullptr))
{
}

KaBusPendingCall &KaBusPendingCall::operator=(const KaBusPendingCall &other)
{
    KaBusPendingCall copy(other);
    swap(copy);
    return *this;
}

KaBusPendingCall &KaBusPendingCall::operator=(KaBusPendingCall &&other) noexcept
{
    KaBusPendingCall taken(std::move(other));
    swap(taken);
    return *this;
}

KaBusPendingCall::~KaBusPendingCall()
{
    if (d)
        d->deref();
}

void KaBusPendingCall::swap(KaBusPendingCall &other) noexcept
{
    std::swap(d, other.d);
}

bool KaBusPendingCall::isFinished() const
{
    return !d || d->finished.load(std::memory_order_acquire);
}

void KaBusPendingCall::waitForFinished()
{
    if (d && !d->finished.load(std::memory_order_acquire))
        d->wait();
}

QVariant KaBusPendingCall::result() const
{
    return isFinished() && d ? d->value : QVariant();
}

KaBusServer::CallError KaBusPendingCall::error() const
{
    return isFinished() && d ? d->error : KaBusServer::NoError;
}

QString KaBusPendingCall::errorString() const
{
    return isFinished() && d ? d->errorText : QString();
}

void KaBusPendingCall::onFinished(QObject *context, std::function<void(const KaBusPendingCall &)> callback) const
{
    if (!d || !context || !callback)
        return;
    KaBusPendingCallPrivate::Listener listener;
    listener.guard = KaBus::guardFor(context);
    listener.callback = std::move(callback);
    d->addListener(std::move(listener));
}

KaBusPendingCallWatcher::KaBusPendingCallWatcher(const KaBusPendingCall &call, QObject *parent)
    : QObject(parent)
    , KaBusPendingCall(call)
{
    onFinished(this, [this](const KaBusPendingCall &) { Q_EMIT finished(this); });
}

KaBusPendingCallWatcher::~KaBusPendingCallWatcher() = default;

KaBusPendingCall KaBusInterface::asyncCall(const char *method, const QList<QVariant> &args)
{
    return asyncCall(method, QList<QVariant>(args));
}

KaBusPendingCall KaBusInterface::asyncCall(const char *method, QList<QVariant> &&args)
{
    auto *state = new KaBusPendingCallPrivate;
    KaBusPendingCall call(state);
    state->service = serviceName;
    state->interface = interfaceName;
    state->setMethod(method);
    state->args = std::move(args);
    KaBusServer *bus = kaBus();
    QThread *const busThread = bus ? bus->thread() : nullptr;
    if (!bus || busThread == QThread::currentThread()) {
        // Finding the service is the bus thread's own work; only the method waits for its turn.
        state->phase.store(KaBusPendingCallPrivate::Resolving, std::memory_order_relaxed);
        state->resolve();
    } else {
        state->queue(KaBusPendingCallPrivate::ResolveQueued, busThread);
        KaBus::post(KaBus::guardFor(bus), KaBus::Posted<KaBus::ResolveAction>(state));
    }
    return call;
}

KaBusPendingCall KaBusInterfaceAdaptor::invokeAsync(const char *method, const QList<QVariant> &args)
{
    KaBusPendingCall call = createPendingCall();
    KaBusPendingCallPrivate *state = call.d;
    if (state->method() != method)
        state->setMethod(method);
    if (&state->args != &args)
        state->args = args;
    state->adaptor = this;
    // The method runs where its object lives. Without one, the adaptor's own invoke() runs in the
    // adaptor's thread: it reports the destroyed target, or serves the call if a subclass can.
    QObject *context = targetObject();
    if (!context)
        context = this;
    KaBusServer *bus = kaBus();
    if (bus && bus->thread() == QThread::currentThread() && parent())
        KaBus::trackQueuedCall(parent(), call);
    state->queue(KaBusPendingCallPrivate::InvokeQueued, context->thread());
    KaBus::post(KaBus::guardFor(context), KaBus::Posted<KaBus::InvokeAction>(state));
    return call;
}

KaBusPendingCall KaBusInterfaceAdaptor::createPendingCall()
{
    if (KaBusPendingCallPrivate *state = std::exchange(KaBus::handedOver, nullptr))
        return KaBusPendingCall(state);
    return KaBusPendingCall(new KaBusPendingCallPrivate);
}

void KaBusInterfaceAdaptor::finishPendingCall(const KaBusPendingCall &call, const QVariant &result,
                                              KaBusServer::CallError error, const QString &errorString)
{
    if (call.d)
        call.d->finish(result, error, errorString);
}
