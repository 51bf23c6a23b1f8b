// Benchmarks: kabus calls and signal messages side by side with Qt's own invocation paths.
//
// Without arguments (or with Google Benchmark's flags) the binary runs the timed suite, each
// benchmark reporting its heap allocations per iteration as the counter "allocs". With
// --kabus-measure=NAME it runs only the operation NAME, first N times and then N + K times,
// each run bracketed by Callgrind client requests, and prints the allocations per operation of
// the difference; scripts/bench runs that mode under Callgrind and divides the difference of
// the two dumps by K, which leaves out setup, warm-up and the requests themselves.
#include "alloccounter.h"
#include "benchobjects.h"

#include <kabusinterface.h>
#include <kabusinterfaceadaptor.h>
#include <kabuspendingcall.h>
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusservicewatcher.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMetaObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <benchmark/benchmark.h>

#ifdef KABUS_HAVE_CALLGRIND_H
#include <valgrind/callgrind.h>
// Zeroes Callgrind's counters just before the first measured repeat, so the dump labelled N holds
// only those N runs; run outside Valgrind, the client requests do nothing.
#define KABUS_CALLGRIND_ZERO() CALLGRIND_ZERO_STATS
// The label names each dump, so the N and N+K profiles can be told apart when their difference is
// taken.
#define KABUS_CALLGRIND_DUMP(what) CALLGRIND_DUMP_STATS_AT(what)
#else
// Without callgrind.h both macros become empty do-while(false) statements: callers still end them
// with a semicolon, and each stays a single statement.
#define KABUS_CALLGRIND_ZERO() do { } while (false)
#define KABUS_CALLGRIND_DUMP(what) do { } while (false)
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The service that holds every fixture interface and that every SignalMessage emits from;
// AddServiceAndClose adds a service under this name again on each run.
const QString benchService = QStringLiteral("bench");

// The bus as the operations find it: one service with the calculators as interfaces.
struct Fixture
{
    // As members of one static object, these five keep fixed addresses for the whole run, so the
    // calculator<>() specialisations can return pointers to them.
    SmallCalculator small;
    LargeCalculator large;
    WideCalculator wide;
    Arithmetic arithmetic;
    SameLengthNames sameLength;

    // Each object is registered under the name that interfaceName<>() returns for its type; the
    // two lists must agree, or InterfaceCall and DirectCall name an interface that was never
    // registered.
    Fixture()
    {
        KaBusService *service = kaBus()->addService(benchService);
        service->registerInterface(QStringLiteral("small"), &small);
        service->registerInterface(QStringLiteral("large"), &large);
        service->registerInterface(QStringLiteral("wide"), &wide);
        service->registerInterface(QStringLiteral("arithmetic"), &arithmetic);
        service->registerInterface(QStringLiteral("samelength"), &sameLength);
    }
    // Runs at static destruction, after main returns; the bus is closed only if kaBus() still
    // returns one.
    ~Fixture()
    {
        if (KaBusServer *bus = kaBus())
            bus->close();
    }
};

// A function-local static: built on the first call from calculator<>() or OnTheBus, and only once,
// since the language initialises such statics a single time.
Fixture &fixture()
{
    static Fixture instance;
    return instance;
}

// Only declared: each type in use has an explicit specialisation below, so any other type fails at
// link time.
template <typename Calculator>
Calculator *calculator();
template <>
SmallCalculator *calculator<SmallCalculator>()
{
    return &fixture().small;
}
template <>
LargeCalculator *calculator<LargeCalculator>()
{
    return &fixture().large;
}
template <>
Arithmetic *calculator<Arithmetic>()
{
    return &fixture().arithmetic;
}
template <>
SameLengthNames *calculator<SameLengthNames>()
{
    return &fixture().sameLength;
}

// Must name the same interface that Fixture() registers for that type.
template <typename Calculator>
QString interfaceName();
template <>
QString interfaceName<SmallCalculator>()
{
    return QStringLiteral("small");
}
template <>
QString interfaceName<LargeCalculator>()
{
    return QStringLiteral("large");
}
template <>
QString interfaceName<Arithmetic>()
{
    return QStringLiteral("arithmetic");
}
template <>
QString interfaceName<SameLengthNames>()
{
    return QStringLiteral("samelength");
}

// The arguments of add(int,int). Each operation stores its own copy once, in its constructor, so
// building the list is not part of run().
QVariantList addArguments()
{
    return {QVariant(1), QVariant(2)};
}

// Every operation is a class: the constructor sets it up, run() performs it once. Operations
// that use the bus derive from OnTheBus first, so the fixture exists before their members.
struct OnTheBus
{
    // fixture() runs here in the base constructor, before the derived operation's member
    // initialisers, so a KaBusInterface member is never built before the service it names exists.
    OnTheBus() { fixture(); }
};

template <typename Calculator>
struct VirtualCall
{
    // Points into the shared fixture; because VirtualCall does not derive from OnTheBus,
    // calculator<>() is what builds the fixture here.
    Calculator *target = calculator<Calculator>();
    void run()
    {
        benchmark::DoNotOptimize(target); // keeps the compiler from devirtualising
        // add() is virtual in both calculator classes, so this is a real dispatch through the
        // vtable.
        int result = target->add(1, 2);
        benchmark::DoNotOptimize(result);
    }
};

template <typename Calculator>
struct RawMetacall
{
    Calculator *target = calculator<Calculator>();
    // Looked up once, by the full normalised signature; the index counts QObject's own methods as
    // well, and is -1 if no method matches.
    const int index = Calculator::staticMetaObject.indexOfMethod("add(int,int)");
    void run()
    {
        int a = 1;
        int b = 2;
        int result = 0;
        // qt_metacall's argument array: slot 0 receives the return value, then one pointer per
        // argument in declaration order. All three live on the stack.
        void *argv[] = {&result, &a, &b};
        // Skips every lookup and argument check; the class's generated qt_metacall dispatches
        // directly on the index found in the constructor.
        target->qt_metacall(QMetaObject::InvokeMetaMethod, index, argv);
        benchmark::DoNotOptimize(result);
    }
};

template <typename Calculator>
struct QtInvokeMethod
{
    Calculator *target = calculator<Calculator>();
    void run()
    {
        int result = 0;
        // The method is found by name on every call, so this is the path whose cost the 5-, 60-
        // and same-length-name variants compare.
        QMetaObject::invokeMethod(target, "add", Q_RETURN_ARG(int, result), Q_ARG(int, 1), Q_ARG(int, 2));
        benchmark::DoNotOptimize(result);
    }
};

template <typename Calculator>
struct AdaptorInvoke : OnTheBus
{
    // The adaptor wraps the calculator itself, without going through the bus; the unique_ptr
    // deletes it along with the operation.
    std::unique_ptr<KaBusInterfaceAdaptor> adaptor{new KaBusInterfaceAdaptor(calculator<Calculator>())};
    const QVariantList args = addArguments();
    void run()
    {
        KaBusInterfaceAdaptor *through = adaptor.get();
        benchmark::DoNotOptimize(through);
        // Name and argument list go in, the result comes back as a QVariant holding 3.
        QVariant result = through->invoke("add", args);
        benchmark::DoNotOptimize(result);
    }
};

template <typename Calculator>
struct InterfaceCall : OnTheBus
{
    // Addressed by service and interface names; because it is built after the OnTheBus base, the
    // service already exists.
    KaBusInterface proxy{benchService, interfaceName<Calculator>()};
    const QVariantList args = addArguments();
    InterfaceCall() { proxy.call("add", args); } // resolves the proxy
    void run()
    {
        QVariant result = proxy.call("add", args);
        benchmark::DoNotOptimize(result);
    }
};

template <typename Calculator>
struct DirectCall : OnTheBus
{
    // directCall names the service and the interface again on every call, whereas InterfaceCall's
    // proxy resolved them once, in its constructor.
    KaBusServer *bus = kaBus();
    const QString interface = interfaceName<Calculator>();
    const QVariantList args = addArguments();
    void run()
    {
        QVariant result = bus->directCall(benchService, interface, "add", args);
        benchmark::DoNotOptimize(result);
    }
};

// A property read by name, by Qt and through a resolved proxy.
struct QtProperty
{
    SmallCalculator *target = calculator<SmallCalculator>();
    void run()
    {
        // A Qt property read by name; the QVariant holds 5, volume's initial value, as no
        // operation writes it.
        QVariant value = target->property("volume");
        benchmark::DoNotOptimize(value);
    }
};

struct ReadProperty : OnTheBus
{
    KaBusInterface proxy{benchService, interfaceName<SmallCalculator>()};
    ReadProperty() { proxy.readProperty("volume"); } // resolves the proxy
    void run()
    {
        QVariant value = proxy.readProperty("volume");
        benchmark::DoNotOptimize(value);
    }
};

struct InterfaceCallNineArguments : OnTheBus
{
    // "wide" has no interfaceName<>() specialisation, so the name is written out here and must
    // match Fixture().
    KaBusInterface proxy{benchService, QStringLiteral("wide")};
    // The exact parameter types of WideCalculator::sum, in order; the call returns 1 + 2.5 + 1 + 4
    // + 5 + 6.5 + 7 + 8.5 + 0 = 35.5.
    const QVariantList args{QVariant(1), QVariant(2.5), QVariant(true), QVariant(qlonglong(4)), QVariant(5u),
                            QVariant(6.5f), QVariant(7), QVariant(8.5), QVariant(false)};
    InterfaceCallNineArguments() { proxy.call("sum", args); }
    void run()
    {
        QVariant result = proxy.call("sum", args);
        benchmark::DoNotOptimize(result);
    }
};

template <int Connections>
struct QtSignal
{
    Emitter emitter;
    // Each receiver gets a connection of its own; the array keeps their addresses fixed for as
    // long as the connections exist.
    std::array<Receiver, Connections> receivers;
    const QVariantList args{QVariant(7)};
    QtSignal()
    {
        // A direct connection makes each emit call every slot synchronously in this thread, so
        // run() covers the whole delivery.
        for (Receiver &receiver : receivers)
            QObject::connect(&emitter, &Emitter::fired, &receiver, &Receiver::onFired, Qt::DirectConnection);
    }
    // Each onFired adds args.size(), here 1, to its receiver's count.
    void run() { Q_EMIT emitter.fired(args); }
};

template <int Connections>
struct QtSignalTwoInts
{
    Emitter emitter;
    std::array<Receiver, Connections> receivers;
    QtSignalTwoInts()
    {
        for (Receiver &receiver : receivers)
            QObject::connect(&emitter, &Emitter::pair, &receiver, &Receiver::onPair, Qt::DirectConnection);
    }
    void run() { Q_EMIT emitter.pair(1, 2); }
};

// What a signal message carries, and the slot that takes it.
struct OneInt
{
    // Passed by name to connectSignal; onMessage takes one int, matching the single argument from
    // args().
    static constexpr const char *slot = "onMessage";
    static QVariantList args() { return {QVariant(7)}; }
};
struct TwoInts
{
    static constexpr const char *slot = "onPair";
    static QVariantList args() { return {QVariant(1), QVariant(2)}; }
};

// Matching subscriptions among 100, spread evenly; the others listen to another signal of the
// same service or to the same signal of another service, half and half.
template <int Matching, typename Payload = OneInt>
struct SignalMessage : OnTheBus
{
    static constexpr int Subscriptions = 100;
    KaBusServer *bus = kaBus();
    std::array<Receiver, Subscriptions> receivers;
    std::vector<std::pair<QString, QString>> names;
    const QString signal = QStringLiteral("fired");
    const QVariantList args = Payload::args();

    SignalMessage()
    {
        for (int i = 0; i < Subscriptions; ++i) {
            // One subscription in every Subscriptions / Matching matches: Matching 10 gives a step
            // of 10 (indices 0, 10, ..., 90), Matching 1 gives only index 0. Matching must lie
            // between 1 and 100, or the step is zero.
            if (i % (Subscriptions / Matching) == 0)
                names.emplace_back(benchService, signal);
            else if (i % 2)
                names.emplace_back(benchService, QStringLiteral("other%1").arg(i));
            else
                names.emplace_back(QStringLiteral("service%1").arg(i), signal);
            // The pair is stored in names so that the destructor disconnects with exactly the same
            // strings.
            bus->connectSignal(names.back().first, names.back().second, &receivers[size_t(i)], Payload::slot);
        }
    }
    // The destructor body runs before the members are destroyed, so every subscription is dropped
    // while its receiver still exists.
    ~SignalMessage()
    {
        for (int i = 0; i < Subscriptions; ++i)
            bus->disconnectSignal(names[size_t(i)].first, names[size_t(i)].second, &receivers[size_t(i)], Payload::slot);
    }
    void run() { bus->emitSignalMessage(benchService, signal, args); }
};

// A Qt signal of two ints reaching one subscriber's slot as a signal message: relayed by the
// service, or passed on by a slot that emits the message by hand.
template <bool relayed>
struct RelayedSignal : OnTheBus
{
    KaBusServer *bus = kaBus();
    // Each mode adds a service of its own, so the two instantiations never share one.
    const QString service = relayed ? QStringLiteral("bench.relayed") : QStringLiteral("bench.byhand");
    const QString signal = QStringLiteral("pair");
    Emitter emitter;
    Receiver receiver;
    Forwarder forwarder;

    RelayedSignal()
    {
        KaBusService *s = bus->addService(service);
        s->registerInterface(QStringLiteral("emitter"), &emitter);
        if (relayed) {
            // Here the service passes the emitter's Qt signals on by itself; the subscription
            // below is the same in both modes.
            s->relaySignals(QStringLiteral("emitter"));
        } else {
            forwarder.bus = bus;
            forwarder.service = service;
            forwarder.signal = signal;
            // Direct, so that Forwarder::onPair and the message it emits both happen inside the
            // emit.
            QObject::connect(&emitter, &Emitter::pair, &forwarder, &Forwarder::onPair, Qt::DirectConnection);
        }
        // Receiver::onPair adds a + b, so every run adds 3.
        bus->connectSignal(service, signal, &receiver, "onPair");
    }
    ~RelayedSignal()
    {
        // Unsubscribes first, then removes the service, both before the emitter and the receiver
        // are destroyed.
        bus->disconnectSignal(service, signal, &receiver, "onPair");
        bus->removeService(service);
    }
    void run() { Q_EMIT emitter.pair(1, 2); }
};

// A service made and the bus closed: what a change of the table costs, with no watcher, with one
// that watches another name, and with one that watches this name (signals with no slot connected).
// It closes the process-wide bus, so these run last.
enum class Watching { Nobody, OtherName, ThisName };

template <Watching watching>
struct AddServiceAndClose
{
    // Made once per operation and kept across every run; for Nobody it stays null.
    std::unique_ptr<KaBusServiceWatcher> watcher{
        watching == Watching::Nobody
            ? nullptr
            : new KaBusServiceWatcher(watching == Watching::ThisName ? benchService : QStringLiteral("elsewhere"))};
    void run()
    {
        KaBusServer *bus = kaBus();
        benchmark::DoNotOptimize(bus->addService(benchService));
        // The measured cost includes the close itself, so every run adds the service to a bus that
        // has just been closed.
        bus->close();
    }
};

// A folder of 50 modules that declare their services, registered with a server of its own: the
// metadata of every file is read, nothing is loaded.
struct ModuleFolderScan
{
    // QTemporaryDir deletes the folder and the copies in it when the operation is destroyed.
    QTemporaryDir dir;
    ModuleFolderScan()
    {
        for (int i = 0; i < 50; ++i) {
            // A width of 2 padded with '0' gives module00 to module49, for example i = 7 gives
            // "module07" followed by the suffix, which the compiler joins to the literal.
            const QString copy = dir.filePath(QStringLiteral("module%1" KABUS_BENCH_MODULE_SUFFIX).arg(i, 2, 10, QLatin1Char('0')));
            // Aborts on any failed copy: the check in run() expects all 50 files.
            if (!QFile::copy(QStringLiteral(KABUS_BENCH_MODULE), copy))
                std::abort();
        }
    }
    void run()
    {
        // A new server on each run, so no registration carries over from the run before, and its
        // construction and destruction are measured as well.
        KaBusServer bus;
        QStringList services = bus.registerModuleDirectory(dir.path());
        // Aborts rather than go on timing a scan that registered fewer than 50 modules.
        if (bus.registeredModules().size() != 50)
            std::abort();
        benchmark::DoNotOptimize(services);
    }
};

// Kept out of line, so warm-up, the N runs and the N+K runs all execute the same function.
template <typename Op>
Q_NEVER_INLINE void repeat(Op &op, long times)
{
    for (long i = 0; i < times; ++i)
        op.run();
}

template <typename Op>
void measure(long iterations, long extra)
{
    Op op;
    repeat(op, 100); // lazy binding, first-use registrations, container growth

    // Reset just before the first count is read, so only the measured repeats fall inside the
    // profile.
    KABUS_CALLGRIND_ZERO();
    const unsigned long long before = AllocCounter::count();
    repeat(op, iterations);
    const unsigned long long middle = AllocCounter::count();
    KABUS_CALLGRIND_DUMP("kabus-bench: N");
    repeat(op, iterations + extra);
    const unsigned long long after = AllocCounter::count();
    KABUS_CALLGRIND_DUMP("kabus-bench: N+K");

    // For example, with N = K = 1000: before 1000, middle 3000, after 5200 gives 2200 − 2000 = 200
    // and 0.2 per operation. The values are converted to signed, so the difference can be
    // negative.
    const long long difference = (long long)(after - middle) - (long long)(middle - before);
    if (AllocCounter::available())
        std::printf("allocations per operation: %.3f\n", double(difference) / double(extra));
    else
        std::printf("allocations per operation: n/a\n");
}

template <typename Op>
void timed(benchmark::State &state)
{
    Op op;
    repeat(op, 100);
    // The counts bracket only the state loop, so warm-up and construction are excluded.
    const unsigned long long before = AllocCounter::count();
    for (auto _ : state)
        op.run();
    const unsigned long long after = AllocCounter::count();
    if (AllocCounter::available())
        state.counters["allocs"] = benchmark::Counter(double(after - before), benchmark::Counter::kAvgIterations);
}

struct Operation
{
    // Both the argument to --kabus-measure and the Google Benchmark name.
    const char *name;
    void (*measure)(long, long);
    void (*timed)(benchmark::State &);
};

template <typename Op>
Operation operation(const char *name)
{
    // Instantiates both drivers for Op, which must therefore be default-constructible and have
    // run().
    return Operation{name, &measure<Op>, &timed<Op>};
}

const std::vector<Operation> &operations()
{
    // Built once, on the first call; this order is the order of registration, and so the order of
    // the timed runs, which keeps the AddServiceAndClose entries after everything that uses the
    // fixture's bus.
    static const std::vector<Operation> all = {
        operation<VirtualCall<SmallCalculator>>("virtual_call/5"),
        operation<VirtualCall<LargeCalculator>>("virtual_call/60"),
        operation<RawMetacall<SmallCalculator>>("qt_metacall/5"),
        operation<RawMetacall<LargeCalculator>>("qt_metacall/60"),
        operation<QtInvokeMethod<SmallCalculator>>("invokeMethod/5"),
        operation<QtInvokeMethod<LargeCalculator>>("invokeMethod/60"),
        operation<AdaptorInvoke<SmallCalculator>>("adaptor_invoke/5"),
        operation<AdaptorInvoke<LargeCalculator>>("adaptor_invoke/60"),
        operation<InterfaceCall<SmallCalculator>>("interface_call/5"),
        operation<InterfaceCall<LargeCalculator>>("interface_call/60"),
        operation<QtInvokeMethod<Arithmetic>>("invokeMethod/arith5"),
        operation<InterfaceCall<Arithmetic>>("interface_call/arith5"),
        operation<QtInvokeMethod<SameLengthNames>>("invokeMethod/60same"),
        operation<InterfaceCall<SameLengthNames>>("interface_call/60same"),
        operation<InterfaceCallNineArguments>("interface_call_9args"),
        operation<QtProperty>("qt_property/5"),
        operation<ReadProperty>("read_property/5"),
        operation<DirectCall<SmallCalculator>>("directCall/5"),
        operation<DirectCall<LargeCalculator>>("directCall/60"),
        operation<QtSignal<1>>("qt_signal/1"),
        operation<QtSignal<10>>("qt_signal/10"),
        operation<SignalMessage<1>>("emitSignalMessage/1of100"),
        operation<SignalMessage<10>>("emitSignalMessage/10of100"),
        operation<QtSignalTwoInts<1>>("qt_signal/1_2ints"),
        operation<QtSignalTwoInts<10>>("qt_signal/10_2ints"),
        operation<SignalMessage<1, TwoInts>>("emitSignalMessage/1of100_2ints"),
        operation<SignalMessage<10, TwoInts>>("emitSignalMessage/10of100_2ints"),
        operation<RelayedSignal<false>>("relayedSignal/by_hand"),
        operation<RelayedSignal<true>>("relayedSignal/relaySignals"),
        operation<ModuleFolderScan>("registerModuleDirectory/50"),
        operation<AddServiceAndClose<Watching::Nobody>>("addService_close/no_watcher"),
        operation<AddServiceAndClose<Watching::OtherName>>("addService_close/watcher_elsewhere"),
        operation<AddServiceAndClose<Watching::ThisName>>("addService_close/watcher_here"),
    };
    return all;
}

// A round trip into an object of another thread: the call queued into its thread, the result
// queued back to this one and taken from this thread's event loop. Timed only: the instructions
// of two threads and their event loops are no figure for Callgrind.
class AsyncTarget
{
public:
    AsyncTarget()
    {
        // The calculator moves before the thread starts, so calls queued to it run in the worker
        // thread; context stays in the thread that builds this object.
        calculator.moveToThread(&thread);
        thread.start();
        kaBus()->addService(QStringLiteral("bench.async"))->registerInterface(QStringLiteral("small"), &calculator);
    }
    ~AsyncTarget()
    {
        // The service is removed first, so no new call reaches the calculator; then the thread is
        // stopped and joined before the calculator is destroyed.
        kaBus()->removeService(QStringLiteral("bench.async"));
        thread.quit();
        thread.wait();
    }

    template <typename RoundTrip>
    void time(benchmark::State &state, RoundTrip roundTrip)
    {
        // 100 warm-up round trips, outside the allocation count.
        for (int i = 0; i < 100; ++i)
            roundTrip();
        const unsigned long long before = AllocCounter::count();
        for (auto _ : state)
            roundTrip();
        const unsigned long long after = AllocCounter::count();
        if (AllocCounter::available())
            state.counters["allocs"] = benchmark::Counter(double(after - before), benchmark::Counter::kAvgIterations);
    }

    // Blocks in this thread's event loop until the reply callback has set done, which can happen
    // only while events are being processed here.
    void waitFor(const bool &done)
    {
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    QThread thread;
    SmallCalculator calculator;
    QObject context; // in this thread: where results come back
};

void asyncRoundTripKabus(benchmark::State &state)
{
    AsyncTarget target;
    KaBusInterface proxy(QStringLiteral("bench.async"), QStringLiteral("small"));
    bool done = false;
    int sum = 0;
    // Captures by reference; done is reset before each round trip, so every wait covers exactly
    // one call.
    target.time(state, [&] {
        done = false;
        // The callback runs in context's thread, which is this one; the result is 3.
        proxy.asyncCall("add", {QVariant(1), QVariant(2)}).onFinished(&target.context, [&](const KaBusPendingCall &call) {
            sum += call.result().toInt();
            done = true;
        });
        target.waitFor(done);
    });
    benchmark::DoNotOptimize(sum);
}

void asyncRoundTripQt(benchmark::State &state)
{
    AsyncTarget target;
    SmallCalculator *calculator = &target.calculator;
    QObject *context = &target.context;
    bool done = false;
    int sum = 0;
    target.time(state, [&] {
        done = false;
        // The Qt baseline queues a functor to the calculator's thread, which calls add() and
        // queues a second functor back to context, so the same two thread hops occur.
        QMetaObject::invokeMethod(
            calculator,
            [calculator, context, &sum, &done] {
                const int result = calculator->add(1, 2);
                QMetaObject::invokeMethod(
                    context,
                    [result, &sum, &done] {
                        sum += result;
                        done = true;
                    },
                    Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
        target.waitFor(done);
    });
    benchmark::DoNotOptimize(sum);
}

// Returns the text after the prefix, or null when the argument does not begin with it:
// "--kabus-extra=500" against "--kabus-extra=" yields "500".
const char *optionValue(const char *argument, const char *option)
{
    const size_t length = std::strlen(option);
    return std::strncmp(argument, option, length) == 0 ? argument + length : nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    const char *measured = nullptr;
    long iterations = 1000;
    long extra = 1000;
    std::vector<char *> rest;
    // Starts at 0, so argv[0] stays first in rest, where Google Benchmark expects the program
    // name.
    for (int i = 0; i < argc; ++i) {
        if (const char *value = optionValue(argv[i], "--kabus-measure="))
            measured = value;
        else if (const char *value = optionValue(argv[i], "--kabus-iterations="))
            iterations = std::atol(value);
        else if (const char *value = optionValue(argv[i], "--kabus-extra="))
            extra = std::atol(value);
        else if (std::strcmp(argv[i], "--kabus-list") == 0) {
            for (const Operation &op : operations())
                std::printf("%s\n", op.name);
            // Lists the names and exits without building any operation.
            return 0;
        } else
            rest.push_back(argv[i]);
    }

    if (measured) {
        // extra is the divisor in measure(), and N must be at least one run.
        if (iterations < 1 || extra < 1) {
            std::fprintf(stderr, "kabus_bench: --kabus-iterations and --kabus-extra must be positive\n");
            return 2;
        }
        for (const Operation &op : operations()) {
            if (std::strcmp(op.name, measured) == 0) {
                op.measure(iterations, extra);
                return 0;
            }
        }
        std::fprintf(stderr, "kabus_bench: no operation named '%s' (see --kabus-list)\n", measured);
        return 2;
    }

    // Each operation's timed driver; the fixture is built only when a benchmark first runs.
    for (const Operation &op : operations())
        benchmark::RegisterBenchmark(op.name, op.timed);
    // Wall-clock time, since most of each round trip is spent waiting for the other thread, which
    // the calling thread's CPU time would not count.
    benchmark::RegisterBenchmark("async_roundtrip/kabus_asyncCall", asyncRoundTripKabus)->UseRealTime();
    benchmark::RegisterBenchmark("async_roundtrip/qt_invokeMethod", asyncRoundTripQt)->UseRealTime();
    int restCount = int(rest.size());
    // Initialize removes the flags it recognises and lowers restCount; anything left over is
    // reported and the program exits with 2.
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data()))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
