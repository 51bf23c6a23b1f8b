// Asynchronous calls across threads: many callers into objects of several threads, how a pending
// call ends when its target, service or module goes first, and waiting without an event loop.
#include <kabusinterface.h>
#include <kabusinterfaceadaptor.h>
#include <kabuspendingcall.h>
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabustestrecords.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

Q_DECLARE_METATYPE(KaBusServer::CallError)

class Calculator : public QObject
{
    Q_OBJECT

public:
    Q_INVOKABLE int add(int a, int b)
    {
        calls.fetch_add(1);
        if (QThread::currentThread() != thread())
            wrongThread.fetch_add(1);
        return a + b;
    }
    Q_INVOKABLE int slowAdd(int a, int b)
    {
        started.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return add(a, b);
    }
    Q_INVOKABLE void increment(int &value)
    {
        calls.fetch_add(1);
        ++value;
    }
    Q_INVOKABLE void movePoint(QPointF &point)
    {
        calls.fetch_add(1);
        point += QPointF(1, 1);
    }
    Q_INVOKABLE void growRect(QRectF &rect)
    {
        calls.fetch_add(1);
        rect.adjust(0, 0, 1, 1);
    }

    std::atomic<int> calls{0};
    std::atomic<int> wrongThread{0};
    std::atomic<bool> started{false};
};

// Receives the stress run's signal messages in its own thread and checks that every poster's
// messages come once each, in the order posted.
class Subscriber : public QObject
{
    Q_OBJECT

public:
    explicit Subscriber(int posters)
        : next(size_t(posters), 0)
    {
    }

    QString failure() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return problem;
    }

    std::atomic<int> received{0};

public Q_SLOTS:
    void tick(int poster, int i)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (QThread::currentThread() != thread())
            problem = QStringLiteral("a message was delivered outside its receiver's thread");
        else if (poster < 0 || size_t(poster) >= next.size() || next[size_t(poster)] != i)
            problem = QStringLiteral("message %1 of poster %2 came out of order, twice, or never").arg(i).arg(poster);
        else
            ++next[size_t(poster)];
        received.fetch_add(1);
    }

private:
    mutable std::mutex mutex;
    std::vector<int> next; // per poster, the message expected next
    QString problem;
};

namespace {

const QString moduleService = KaBusTest::serviceName(KaBusTest::GoodModule);

// A function handed to another thread through Qt's event queue. The queue's own locking is
// invisible to ThreadSanitizer, so the hand-off is also made through atomics it sees: the pointer,
// and a counter released once the functor is in Qt's block and acquired before the block is read.
std::atomic<unsigned> tasksPosted{0};

class Task
{
public:
    explicit Task(std::function<void()> function)
    {
        this->function.store(new std::function<void()>(std::move(function)), std::memory_order_release);
    }
    Task(Task &&other) noexcept
    {
        function.store(other.function.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_release);
        tasksPosted.fetch_add(1, std::memory_order_release);
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    Task &operator=(Task &&) = delete;
    ~Task()
    {
        (void)tasksPosted.load(std::memory_order_acquire);
        delete function.exchange(nullptr, std::memory_order_acq_rel);
    }
    // Qt may destroy the functor in the posting thread once it has run here: taking the
    // function leaves that destructor nothing to touch, and orders it after this run.
    void operator()()
    {
        (void)tasksPosted.load(std::memory_order_acquire);
        if (std::function<void()> *run = function.exchange(nullptr, std::memory_order_acq_rel)) {
            (*run)();
            delete run;
        }
    }

private:
    std::atomic<std::function<void()> *> function; // written by atomic stores only
};

// A thread with an event loop, and a way to run a function in it.
class Worker
{
public:
    Worker()
    {
        thread.start();
        context.moveToThread(&thread);
    }
    ~Worker()
    {
        // Destroyed in their own thread, by a task that comes after everything this thread read of
        // them, and that ends the thread's loop itself: a quit() from here could end it first.
        run([objects = std::move(owned), this] {
            qDeleteAll(objects);
            thread.quit();
        });
        thread.wait();
    }
    void run(std::function<void()> function)
    {
        QMetaObject::invokeMethod(&context, Task(std::move(function)), Qt::QueuedConnection);
    }
    // Makes a Calculator that lives in this thread, destroyed with the Worker.
    Calculator *calculator()
    {
        auto *calculator = new Calculator;
        calculator->moveToThread(&thread);
        owned.append(calculator);
        return calculator;
    }

    // The same for a Subscriber.
    Subscriber *subscriber(int posters)
    {
        auto *subscriber = new Subscriber(posters);
        subscriber->moveToThread(&thread);
        owned.append(subscriber);
        return subscriber;
    }

    QThread thread;
    QObject context;
    QList<QObject *> owned;
};

// Spins the calling thread's event loop until done() or the timeout; false on timeout.
bool spinUntil(const std::function<bool()> &done, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The stress run: callers in their own threads make calls round robin into calculators of three
// threads (the bus thread among them) and into a module that the first call loads. Each caller
// checks that every call finishes once, in its own thread, with the right result. Between calls
// they post signal messages, which subscribers in the same three threads check. To add more
// kinds of traffic, add a Traffic entry: it is made per call and checked in the caller's thread.
struct Stress
{
    int callers = 4;
    int callsPerCaller = 5000;
    QString failure;
    std::mutex mutex;

    void fail(const QString &why)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (failure.isEmpty())
            failure = why;
    }

    QString run();
};

struct Traffic
{
    QString service;
    QString interface;
    const char *method;
    std::function<QList<QVariant>(int caller, int i)> arguments;
    std::function<QVariant(int caller, int i)> expected;
};

QString Stress::run()
{
    KaBusServer *bus = kaBus();
    bus->close();
    KaBusTest::clearRecords();
    bus->registerModule(moduleService, QString::fromUtf8(KABUS_TEST_PLUGIN_GOODMODULE));

    Worker a;
    Worker b;
    Calculator inBusThread;
    Calculator *const calculators[] = {&inBusThread, a.calculator(), b.calculator()};
    const QString services[] = {QStringLiteral("threads.bus"), QStringLiteral("threads.a"), QStringLiteral("threads.b")};
    for (int i = 0; i < 3; ++i)
        bus->addService(services[i])->registerInterface(QStringLiteral("calc"), calculators[i]);

    // Signal messages posted by the callers between their calls, to queued subscribers in the
    // same three threads; the last one's connection is automatic, queued by the thread it lives in.
    const QString messages = QStringLiteral("threads.messages");
    const QString tick = QStringLiteral("tick");
    Subscriber subscriberInBusThread(callers);
    Subscriber *const subscribers[] = {&subscriberInBusThread, a.subscriber(callers), b.subscriber(callers)};
    const Qt::ConnectionType subscriptionTypes[] = {Qt::QueuedConnection, Qt::QueuedConnection, Qt::AutoConnection};
    for (int i = 0; i < 3; ++i)
        bus->connectSignal(messages, tick, subscribers[i], "tick", subscriptionTypes[i]);

    std::vector<Traffic> traffic;
    for (const QString &service : services) {
        traffic.push_back({service, QStringLiteral("calc"), "add",
                           [](int caller, int i) { return QList<QVariant>{QVariant(i), QVariant(caller * 100000)}; },
                           [](int caller, int i) { return QVariant(i + caller * 100000); }});
    }
    traffic.push_back({moduleService, KaBusTest::echoInterface(), "echo",
                       [](int caller, int i) { return QList<QVariant>{QVariant(QString::number(caller * 100000 + i))}; },
                       [](int caller, int i) { return QVariant(QStringLiteral("goodmodule:") + QString::number(caller * 100000 + i)); }});

    std::atomic<int> done{0};
    std::vector<std::unique_ptr<Worker>> callerThreads;
    for (int c = 0; c < callers; ++c) {
        callerThreads.push_back(std::make_unique<Worker>());
        Worker *caller = callerThreads.back().get();
        caller->run([this, caller, c, &traffic, &done, bus, messages, tick] {
            // Counted in this thread only: every callback runs here.
            auto seen = std::make_shared<std::vector<int>>(size_t(callsPerCaller), 0);
            auto finished = std::make_shared<int>(0);
            for (int i = 0; i < callsPerCaller; ++i) {
                const Traffic &kind = traffic[size_t(i) % traffic.size()];
                KaBusInterface proxy(kind.service, kind.interface);
                const QVariant expected = kind.expected(c, i);
                bus->postSignalMessage(messages, tick, {QVariant(c), QVariant(i)});
                proxy.asyncCall(kind.method, kind.arguments(c, i))
                    .onFinished(&caller->context, [this, caller, seen, finished, i, expected, &done](const KaBusPendingCall &call) {
                        if (QThread::currentThread() != &caller->thread)
                            fail(QStringLiteral("a callback ran in another thread"));
                        if (++(*seen)[size_t(i)] != 1)
                            fail(QStringLiteral("call %1 finished twice").arg(i));
                        if (call.error() != KaBusServer::NoError || call.result() != expected)
                            fail(QStringLiteral("call %1: %2 instead of %3 (%4)")
                                     .arg(i)
                                     .arg(call.result().toString(), expected.toString(), call.errorString()));
                        if (++(*finished) == callsPerCaller)
                            done.fetch_add(1);
                    });
            }
        });
    }
    if (!spinUntil([&done, this] { return done.load() == callers; }, 120000))
        fail(QStringLiteral("only %1 of %2 callers saw all their calls finish").arg(done.load()).arg(callers));
    const int messagesEach = callers * callsPerCaller;
    const auto allDelivered = [&subscribers, messagesEach] {
        for (const Subscriber *subscriber : subscribers) {
            if (subscriber->received.load() < messagesEach)
                return false;
        }
        return true;
    };
    if (!spinUntil(allDelivered, 120000))
        fail(QStringLiteral("not every subscriber received the %1 messages").arg(messagesEach));
    callerThreads.clear();
    QCoreApplication::sendPostedEvents(); // a message more would be a message twice
    for (int i = 0; i < 3; ++i) {
        if (!subscribers[i]->failure().isEmpty())
            fail(subscribers[i]->failure());
        if (subscribers[i]->received.load() != messagesEach)
            fail(QStringLiteral("a subscriber received %1 messages, not %2").arg(subscribers[i]->received.load()).arg(messagesEach));
        bus->disconnectSignal(messages, tick, subscribers[i], "tick");
    }

    const int perTarget = callers * callsPerCaller / int(traffic.size());
    for (Calculator *calculator : calculators) {
        if (calculator->wrongThread.load() != 0)
            fail(QStringLiteral("a method ran outside its object's thread"));
        if (calculator->calls.load() != perTarget)
            fail(QStringLiteral("a calculator ran %1 calls, not %2").arg(calculator->calls.load()).arg(perTarget));
    }
    if (KaBusTest::count(KaBusTest::GoodModule, KaBusTest::Initialized) != 1)
        fail(QStringLiteral("the module was initialized %1 times").arg(KaBusTest::count(KaBusTest::GoodModule, KaBusTest::Initialized)));
    bus->close();
    return failure;
}

int stressMode(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Stress stress;
    const QString failure = stress.run();
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(failure));
        return 1;
    }
    return 0;
}

} // namespace

class tst_Threads : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void stress();
    void failures_data();
    void failures();
    void waiting_data();
    void waiting();
    void notification_data();
    void notification();
};

void tst_Threads::cleanup()
{
    kaBus()->close();
    KaBusTest::clearRecords();
}

void tst_Threads::stress()
{
    Stress stress;
    const QString failure = stress.run();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

enum class Failure {
    NoService,
    NoInterface,
    NoMethod,
    TooFewArguments,
    WrongArgumentType,
    ModuleMissing,
    TargetGone,
    TargetDestroyedQueued,
    ServiceRemovedQueued,
    CloseQueued,
    ModuleUnloadedQueued,
    CloseWaitsForRunning,
    DroppedHandles,
};
Q_DECLARE_METATYPE(Failure)

void tst_Threads::failures_data()
{
    QTest::addColumn<Failure>("failure");
    // The code and text expected; an empty text means "what call() reports for the same call".
    QTest::addColumn<KaBusServer::CallError>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("no such service") << Failure::NoService << KaBusServer::NoSuchService << QString();
    QTest::newRow("no such interface") << Failure::NoInterface << KaBusServer::NoSuchInterface << QString();
    QTest::newRow("no such method") << Failure::NoMethod << KaBusServer::NoSuchMethod << QString();
    QTest::newRow("too few arguments") << Failure::TooFewArguments << KaBusServer::TooFewArguments << QString();
    QTest::newRow("wrong argument type") << Failure::WrongArgumentType << KaBusServer::ArgumentTypeMismatch << QString();
    QTest::newRow("module file missing") << Failure::ModuleMissing << KaBusServer::ModuleLoadFailed << QString();
    QTest::newRow("target destroyed before the call") << Failure::TargetGone << KaBusServer::TargetDestroyed << QString();
    QTest::newRow("target destroyed before its turn")
        << Failure::TargetDestroyedQueued << KaBusServer::TargetDestroyed
        << QStringLiteral("cannot call add: the target object has been destroyed");
    QTest::newRow("service removed before its turn")
        << Failure::ServiceRemovedQueued << KaBusServer::NoSuchService
        << QStringLiteral("service threads.calc was removed before the call to add ran");
    QTest::newRow("close() with calls queued")
        << Failure::CloseQueued << KaBusServer::NoSuchService
        << QStringLiteral("service threads.calc was removed before the call to add ran");
    QTest::newRow("module unloaded before its turn")
        << Failure::ModuleUnloadedQueued << KaBusServer::NoSuchService
        << QStringLiteral("service kabustest.goodmodule was removed before the call to echo ran");
    QTest::newRow("close() waits for a call running in another thread")
        << Failure::CloseWaitsForRunning << KaBusServer::NoError << QString();
    QTest::newRow("every handle dropped before the end") << Failure::DroppedHandles << KaBusServer::NoError << QString();
}

void tst_Threads::failures()
{
    QFETCH(Failure, failure);
    QFETCH(KaBusServer::CallError, code);
    QFETCH(QString, text);

    KaBusServer *bus = kaBus();
    auto target = std::make_unique<Calculator>();
    bus->addService(QStringLiteral("threads.calc"))->registerInterface(QStringLiteral("calc"), target.get());
    bus->registerModule(moduleService, QString::fromUtf8(KABUS_TEST_PLUGIN_GOODMODULE));
    bus->registerModule(QStringLiteral("threads.missing"), QStringLiteral("/nonexistent/kabus-module.so"));

    QString service = QStringLiteral("threads.calc");
    QString interface = QStringLiteral("calc");
    const char *method = "add";
    QList<QVariant> args{QVariant(1), QVariant(2)};
    // The caller's own record stays as its last synchronous call left it.
    QCOMPARE(bus->directCall(QStringLiteral("threads.calc"), QStringLiteral("calc"), "add", {QVariant(0), QVariant(0)}),
             QVariant(0));
    target->calls.store(0);
    switch (failure) {
    case Failure::NoService: service = QStringLiteral("threads.nothing"); break;
    case Failure::NoInterface: interface = QStringLiteral("nothing"); break;
    case Failure::NoMethod: method = "subtract"; break;
    case Failure::TooFewArguments: args.removeLast(); break;
    case Failure::WrongArgumentType: args[1] = QVariant(QStringLiteral("2")); break;
    case Failure::ModuleMissing: service = QStringLiteral("threads.missing"); break;
    case Failure::TargetGone: target.reset(); break;
    case Failure::ModuleUnloadedQueued:
        service = moduleService;
        interface = KaBusTest::echoInterface();
        method = "echo";
        args = {QVariant(QStringLiteral("x"))};
        break;
    default: break;
    }

    KaBusInterface proxy(service, interface);
    if (failure == Failure::NoMethod)
        QTest::ignoreMessage(QtCriticalMsg, "KaBusInterfaceAdaptor::invoke  no such slot:  subtract");

    Worker worker;
    QPointer<Calculator> elsewhere;
    KaBusPendingCall call = proxy.asyncCall(method, args);
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::NoError);
    switch (failure) {
    case Failure::TargetDestroyedQueued: target.reset(); break;
    case Failure::ServiceRemovedQueued: QVERIFY(bus->removeService(QStringLiteral("threads.calc"))); break;
    case Failure::CloseQueued: bus->close(); break;
    case Failure::ModuleUnloadedQueued:
        QCOMPARE(KaBusTest::count(KaBusTest::GoodModule, KaBusTest::Initialized), 1);
        bus->close();
        QCOMPARE(KaBusTest::count(KaBusTest::GoodModule, KaBusTest::Destroyed), 1);
        break;
    case Failure::CloseWaitsForRunning: {
        elsewhere = worker.calculator();
        bus->addService(QStringLiteral("threads.worker"))->registerInterface(QStringLiteral("calc"), elsewhere.data());
        call = KaBusInterface(QStringLiteral("threads.worker"), QStringLiteral("calc")).asyncCall("slowAdd", args);
        QVERIFY(spinUntil([&elsewhere] { return elsewhere->started.load(); }));
        bus->close();
        // close() returned: the call that was running had to end first.
        QVERIFY(call.isFinished());
        QCOMPARE(call.result(), QVariant(3));
        break;
    }
    case Failure::DroppedHandles:
        call = KaBusPendingCall(KaBusInterface(service, interface).asyncCall(method, args));
        call = proxy.asyncCall(method, args); // drops the first
        call.waitForFinished();
        call = KaBusPendingCall(proxy.asyncCall(method, args));
        {
            KaBusPendingCall last = std::move(call);
        }
        // Four calls in all, the first made before the switch: each ran once, none twice.
        QVERIFY(spinUntil([&target] { return target->calls.load() >= 4; }));
        QTest::qWait(10);
        QCOMPARE(target->calls.load(), 4);
        return;
    default: break;
    }
    QVERIFY(spinUntil([&call] { return call.isFinished(); }));
    if (failure == Failure::ModuleUnloadedQueued || failure == Failure::CloseQueued
        || failure == Failure::ServiceRemovedQueued)
        QCoreApplication::processEvents(); // what was queued must not run now either
    // In the row that waits for close(), the first call may or may not have had its turn meanwhile.
    if (target && failure != Failure::CloseWaitsForRunning)
        QCOMPARE(target->calls.load(), 0);

    QCOMPARE(call.error(), code);
    if (code != KaBusServer::NoError)
        QVERIFY(!call.result().isValid());
    if (text.isEmpty() && code != KaBusServer::NoError) {
        // The same call made synchronously reports the same.
        if (failure == Failure::NoMethod)
            QTest::ignoreMessage(QtCriticalMsg, "KaBusInterfaceAdaptor::invoke  no such slot:  subtract");
        QVERIFY(!KaBusInterface(service, interface).call(method, args).isValid());
        QCOMPARE(call.error(), KaBusServer::lastCallError());
        QCOMPARE(call.errorString(), KaBusServer::lastCallErrorString());
    } else {
        QCOMPARE(call.errorString(), text);
    }
}

enum class Where { BusThread, Worker };
Q_DECLARE_METATYPE(Where)

void tst_Threads::waiting_data()
{
    QTest::addColumn<Where>("caller");
    QTest::addColumn<Where>("target");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<bool>("handOver"); // the list given as an rvalue, still shared with the caller's

    QTest::newRow("bus thread into the bus thread") << Where::BusThread << Where::BusThread << QByteArray("add") << false;
    QTest::newRow("bus thread into a worker") << Where::BusThread << Where::Worker << QByteArray("add") << false;
    QTest::newRow("worker into its own thread") << Where::Worker << Where::Worker << QByteArray("add") << false;
    QTest::newRow("worker into the bus thread") << Where::Worker << Where::BusThread << QByteArray("add") << false;
    // A QPointF is held out of line and shared by copies of its variant on Qt 5, a QRectF on both.
    QTest::newRow("reference parameter, not written back") << Where::BusThread << Where::BusThread
                                                           << QByteArray("increment") << false;
    QTest::newRow("reference parameter, list handed over, not written back")
        << Where::Worker << Where::Worker << QByteArray("increment") << true;
    QTest::newRow("QPointF reference, not written back") << Where::BusThread << Where::BusThread
                                                         << QByteArray("movePoint") << false;
    QTest::newRow("QPointF reference, list handed over, not written back")
        << Where::Worker << Where::Worker << QByteArray("movePoint") << true;
    QTest::newRow("QRectF reference, not written back") << Where::BusThread << Where::BusThread
                                                        << QByteArray("growRect") << false;
    QTest::newRow("QRectF reference, into a worker, not written back")
        << Where::BusThread << Where::Worker << QByteArray("growRect") << false;
    QTest::newRow("QRectF reference, list handed over, not written back")
        << Where::Worker << Where::Worker << QByteArray("growRect") << true;
}

void tst_Threads::waiting()
{
    QFETCH(Where, caller);
    QFETCH(Where, target);
    QFETCH(QByteArray, method);
    QFETCH(bool, handOver);

    Worker worker;
    Calculator inBusThread;
    Calculator *calculator = target == Where::BusThread ? &inBusThread : worker.calculator();
    kaBus()->addService(QStringLiteral("threads.wait"))->registerInterface(QStringLiteral("calc"), calculator);
    // Made afresh for each comparison: a copy would share what a write-through changes.
    const auto first = [&method] {
        if (method == "increment")
            return QVariant(1);
        if (method == "movePoint")
            return QVariant(QPointF(1, 2));
        if (method == "growRect")
            return QVariant(QRectF(1, 2, 3, 4));
        return QVariant(2);
    };
    const bool reference = method != "add";
    const QList<QVariant> args = reference ? QList<QVariant>{first()} : QList<QVariant>{first(), QVariant(3)};
    const QVariant expected = reference ? QVariant() : QVariant(5);
    // The synchronous call, made where it may be (a thread that is both the bus's and the
    // target's), gets a copy of the list the caller keeps: a write lands in neither.
    const bool sync = caller == Where::BusThread && target == Where::BusThread;

    // waitForFinished() runs no event loop of the caller: a timer of the caller's thread stays silent.
    auto check = [&](QString *why) {
        bool timerFired = false;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [&timerFired] { timerFired = true; });
        timer.start(0);
        KaBusInterface proxy(QStringLiteral("threads.wait"), QStringLiteral("calc"));
        KaBusPendingCall call = handOver ? proxy.asyncCall(method.constData(), QList<QVariant>(args))
                                         : proxy.asyncCall(method.constData(), args);
        // A target in another thread may take its turn as soon as the call is posted.
        if (caller == target && (call.isFinished() || calculator->calls.load() != 0))
            *why = QStringLiteral("the method ran before asyncCall() returned");
        call.waitForFinished();
        if (!call.isFinished() || call.result() != expected || call.error() != KaBusServer::NoError)
            *why = QStringLiteral("finished %1 with %2 (%3)")
                       .arg(call.isFinished())
                       .arg(call.result().toString(), call.errorString());
        if (timerFired)
            *why = QStringLiteral("waitForFinished() ran the caller's event loop");
        if (args.first() != first())
            *why = QStringLiteral("the caller's arguments were written");
        if (sync) {
            QList<QVariant> kept = args;
            proxy.call(method.constData(), kept);
            if (args.first() != first())
                *why = QStringLiteral("call() wrote into a list the caller keeps");
        }
    };

    QString why;
    if (caller == Where::BusThread) {
        check(&why);
    } else {
        std::atomic<bool> done{false};
        QString workerWhy;
        worker.run([&] {
            check(&workerWhy);
            done.store(true);
        });
        QVERIFY(spinUntil([&done] { return done.load(); }));
        why = workerWhy;
    }
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(calculator->calls.load(), sync ? 2 : 1);
    QCOMPARE(calculator->wrongThread.load(), 0);
}

enum class Notify {
    WatcherLater,
    WatcherFinishedAlready,
    WatcherTargetDestroyed,
    CallbackLater,
    CallbackContextDestroyed,
    CallbackContextMoved,
};
Q_DECLARE_METATYPE(Notify)

void tst_Threads::notification_data()
{
    QTest::addColumn<Notify>("notify");
    QTest::addColumn<int>("expected"); // times the watcher or callback fires

    QTest::newRow("watcher, call ends later") << Notify::WatcherLater << 1;
    QTest::newRow("watcher on a finished call") << Notify::WatcherFinishedAlready << 1;
    // The call ends from inside the target's destructor, which posts to the watcher from there.
    QTest::newRow("watcher, target destroyed before its turn") << Notify::WatcherTargetDestroyed << 1;
    QTest::newRow("callback, call ends later") << Notify::CallbackLater << 1;
    QTest::newRow("callback whose context is destroyed first") << Notify::CallbackContextDestroyed << 0;
    // Posted while the context lived in this thread: the callback follows it to the worker.
    QTest::newRow("callback whose context moves to another thread first") << Notify::CallbackContextMoved << 1;
}

void tst_Threads::notification()
{
    QFETCH(Notify, notify);
    QFETCH(int, expected);

    Worker worker;
    std::unique_ptr<Calculator> inBusThread;
    Calculator *calculator = worker.calculator();
    if (notify == Notify::WatcherTargetDestroyed) {
        inBusThread = std::make_unique<Calculator>();
        calculator = inBusThread.get();
    }
    kaBus()->addService(QStringLiteral("threads.notify"))->registerInterface(QStringLiteral("calc"), calculator);
    KaBusInterface proxy(QStringLiteral("threads.notify"), QStringLiteral("calc"));

    KaBusPendingCall call = proxy.asyncCall("add", {QVariant(20), QVariant(22)});
    if (notify == Notify::WatcherFinishedAlready || notify == Notify::CallbackContextMoved)
        call.waitForFinished();

    // Written where the callback runs, which is the worker's thread in one row: fired is stored last.
    std::atomic<int> fired{0};
    std::atomic<bool> inThread{true};
    QVariant seen;
    QThread *const expectedThread = notify == Notify::CallbackContextMoved ? &worker.thread : thread();
    std::unique_ptr<KaBusPendingCallWatcher> watcher;
    auto context = std::make_unique<QObject>();
    if (notify == Notify::WatcherLater || notify == Notify::WatcherFinishedAlready
        || notify == Notify::WatcherTargetDestroyed) {
        watcher = std::make_unique<KaBusPendingCallWatcher>(call);
        connect(watcher.get(), &KaBusPendingCallWatcher::finished, this, [&](KaBusPendingCallWatcher *self) {
            inThread = inThread && QThread::currentThread() == expectedThread;
            seen = self->result();
            ++fired;
        });
        // Not from inside the constructor, even when finished already: from the event loop.
        QCOMPARE(fired, 0);
        inBusThread.reset();
    } else {
        call.onFinished(context.get(), [&](const KaBusPendingCall &finished) {
            inThread = inThread && QThread::currentThread() == expectedThread;
            seen = finished.result();
            ++fired;
        });
        if (notify == Notify::CallbackContextDestroyed)
            context.reset();
        if (notify == Notify::CallbackContextMoved) {
            context->moveToThread(&worker.thread);
            worker.owned.append(context.release());
        }
    }
    call.waitForFinished();
    QVERIFY(spinUntil([&] { return fired >= expected; }));
    QTest::qWait(20); // and no second time
    QCOMPARE(fired.load(), expected);
    QVERIFY(inThread.load());
    if (expected)
        QCOMPARE(seen, notify == Notify::WatcherTargetDestroyed ? QVariant() : QVariant(42));
    QCOMPARE(call.error(), notify == Notify::WatcherTargetDestroyed ? KaBusServer::TargetDestroyed : KaBusServer::NoError);
}

int main(int argc, char **argv)
{
    // The stress run alone, without QtTest's watchdog thread, for ThreadSanitizer.
    if (argc > 1 && qstrcmp(argv[1], "--stress") == 0)
        return stressMode(argc, argv);

    QCoreApplication app(argc, argv);
    tst_Threads test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_threads.moc"
