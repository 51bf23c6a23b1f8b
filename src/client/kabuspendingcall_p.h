#ifndef KABUSPENDINGCALL_P_H
#define KABUSPENDINGCALL_P_H

// The shared state of a KaBusPendingCall, and the steps that carry an asynchronous call: finding
// the service (in the bus thread) and calling the method (in the target's thread). Each step is
// posted to its thread's event loop and claimed by an atomic exchange of the phase, so that the
// posted functor, a waitForFinished() in the same thread and a cancelling close() never both run
// it. Everything the steps share goes through this state's own mutex and atomics: hand-offs that
// went through Qt's event queue alone would be invisible to ThreadSanitizer.

#include <kabuspendingcall.h>

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVarLengthArray>
#include <QtCore/QVariant>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

class KaBusInterfaceAdaptor;
class QThread;

namespace KaBus {
struct ContextGuard;
}

class KaBusPendingCallPrivate
{
public:
    enum Phase : int {
        Idle,          // made by an adaptor, or finished without a step
        ResolveQueued, // waits for the bus thread to find the service
        Resolving,
        InvokeQueued,  // waits for the target's thread to call the method
        Running,
        Cancelled,
    };

    struct Listener
    {
        std::shared_ptr<KaBus::ContextGuard> guard; // where the callback runs; null when forwarding
        std::function<void(const KaBusPendingCall &)> callback;
        KaBusPendingCallPrivate *forward = nullptr; // a call that ends with this one (holds a reference)
    };

    KaBusPendingCallPrivate() = default;
    ~KaBusPendingCallPrivate();
    KaBusPendingCallPrivate(const KaBusPendingCallPrivate &) = delete;
    KaBusPendingCallPrivate &operator=(const KaBusPendingCallPrivate &) = delete;

    void ref() { refs.fetch_add(1, std::memory_order_relaxed); }
    void deref()
    {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    bool claim(Phase from, Phase to)
    {
        int expected = from;
        return phase.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
    }

    // Makes step the next one, for thread. The data it needs is written before: the release
    // store hands it over to whoever claims the step.
    void queue(Phase step, QThread *thread);

    // The first finish wins; false for the later ones.
    bool finish(QVariant value, KaBusServer::CallError code, const QString &text);
    // Finishes with what this thread's last call recorded.
    bool finishWithLastCall(QVariant value);

    void setMethod(const char *name);
    const char *method() const { return longName ? longName.get() : shortName; }

    // The steps, run by whoever claimed them.
    void resolve();
    void invoke();

    void addListener(Listener &&listener);
    void wait();

    static KaBusPendingCall handle(KaBusPendingCallPrivate *state);
    static KaBusPendingCallPrivate *get(const KaBusPendingCall &call);

    std::atomic<int> refs{0};
    std::atomic<int> phase{Idle};
    std::atomic<bool> finished{false};
    std::atomic<QThread *> runningThread{nullptr};

    std::mutex mutex;
    std::condition_variable changed;
    QThread *stepThread = nullptr; // guarded by mutex
    QVarLengthArray<Listener, 1> listeners; // guarded by mutex

    // Written once under mutex before finished is set, read-only afterwards.
    QVariant value;
    KaBusServer::CallError error = KaBusServer::NoError;
    QString errorText;

    // Room for the events that carry this call's steps and results: two may be alive at once (a
    // step's event is deleted only after its step has posted the next one). An event placed here
    // holds a reference on the state and frees its room when Qt deletes it.
    struct EventRoom
    {
        KaBusPendingCallPrivate *owner = nullptr;
        int index = 0;
        alignas(std::max_align_t) unsigned char bytes[80];
    };
    static constexpr int EventRooms = 2;
    EventRoom eventRooms[EventRooms];
    std::atomic<bool> eventRoomTaken[EventRooms] = {};

    // What the steps need, written before the step that reads it is queued.
    QString service;
    QString interface;
    QList<QVariant> args;
    KaBusInterfaceAdaptor *adaptor = nullptr;

private:
    char shortName[40] = {};
    std::unique_ptr<char[]> longName;
};

#endif // KABUSPENDINGCALL_P_H
