// One call across D-Bus, two ways, in one process against a private dbus-daemon: through a
// service imported with KaBusDBusBridge, and the same call as a hand-written QDBusMessage to an
// object registered with QDBusConnection::registerObject(). The blocking pair: the imported
// call() against QDBusConnection::call() with QDBus::BlockWithGui. The asynchronous pair: the
// imported asyncCall() with a KaBusPendingCallWatcher against QDBusConnection::asyncCall() with
// a QDBusPendingCallWatcher, each waited for in a local event loop, since in one process the
// callee is served by the caller's own loop. scripts/bench compares the medians of their
// repetitions.
#include <kabusdbusbridge.h>
#include <kabusdbusdaemon.h>
#include <kabusinterface.h>
#include <kabuspendingcall.h>
#include <kabusserver.h>
#include <kabusservice.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

// The class info names the D-Bus interface that addMessage() addresses; with ExportAllSlots, add()
// becomes a method of that interface.
class Adder : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kabus.bench.Adder")

public Q_SLOTS:
    int add(int a, int b) { return a + b; }
};

namespace {

// Two connections to the same private daemon: one exports, the other imports.
struct Setup
{
    TestBusDaemon daemon;
    // Both connections start with empty names and are reassigned in main once the daemon is
    // running and its address is known.
    QDBusConnection exporting{QString()};
    QDBusConnection importing{QString()};
    Adder adder;
    std::unique_ptr<KaBusDBusBridge> exporter;
    std::unique_ptr<KaBusDBusBridge> importer;
};

// Set only after the whole setup has succeeded; the benchmarks read it.
Setup *setup = nullptr;

QDBusMessage addMessage()
{
    // Sent to the exporting connection's unique name, and so to the object registered directly at
    // /adder rather than through a bridge.
    QDBusMessage call = QDBusMessage::createMethodCall(setup->exporting.baseService(), QStringLiteral("/adder"),
                                                       QStringLiteral("org.kabus.bench.Adder"), QStringLiteral("add"));
    // 2 and 3, so every check below expects 5.
    call << 2 << 3;
    return call;
}

void importedCall(benchmark::State &state)
{
    // "imported" is the local name that importService() gives the bridged service.
    KaBusInterface proxy(QStringLiteral("imported"), QStringLiteral("adder"));
    for (auto _ : state) {
        QVariant sum = proxy.call("add", {2, 3});
        // Stops with an error instead of timing calls that fail.
        if (sum != QVariant(5)) {
            state.SkipWithError("the imported call failed");
            break;
        }
        benchmark::DoNotOptimize(sum);
    }
}

void handWrittenCall(benchmark::State &state)
{
    for (auto _ : state) {
        // BlockWithGui keeps processing events while it waits, which lets this same process serve
        // the call on the exporting connection.
        QDBusMessage reply = setup->importing.call(addMessage(), QDBus::BlockWithGui);
        if (reply.arguments().value(0) != QVariant(5)) {
            state.SkipWithError("the hand-written call failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

void importedAsyncCall(benchmark::State &state)
{
    KaBusInterface proxy(QStringLiteral("imported"), QStringLiteral("adder"));
    for (auto _ : state) {
        // A new loop and watcher on each iteration, so their construction is part of the measured
        // time.
        QEventLoop loop;
        KaBusPendingCallWatcher watcher(proxy.asyncCall("add", {2, 3}));
        QObject::connect(&watcher, &KaBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        loop.exec();
        if (watcher.result() != QVariant(5)) {
            state.SkipWithError("the imported asynchronous call failed");
            break;
        }
    }
}

void handWrittenAsyncCall(benchmark::State &state)
{
    for (auto _ : state) {
        QEventLoop loop;
        QDBusPendingCallWatcher watcher(setup->importing.asyncCall(addMessage()));
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        loop.exec();
        if (watcher.reply().arguments().value(0) != QVariant(5)) {
            state.SkipWithError("the hand-written asynchronous call failed");
            break;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    // Built after argument parsing, so a bad flag exits before any daemon starts.
    Setup bench;
    if (!bench.daemon.start()) {
        std::fprintf(stderr, "kabus_dbus_bench: %s\n", qPrintable(bench.daemon.errorString()));
        return 1;
    }
    bench.exporting = QDBusConnection::connectToBus(bench.daemon.address(), QStringLiteral("exporting"));
    bench.importing = QDBusConnection::connectToBus(bench.daemon.address(), QStringLiteral("importing"));
    bench.exporter = std::make_unique<KaBusDBusBridge>(bench.exporting);
    bench.importer = std::make_unique<KaBusDBusBridge>(bench.importing);
    // The same adder is also registered directly with QDBus below, so both paths end in the same
    // add().
    kaBus()->addService(QStringLiteral("bench"))->registerInterface(QStringLiteral("adder"), &bench.adder);
    // The three steps stop at the first failure.
    if (!bench.exporting.registerObject(QStringLiteral("/adder"), &bench.adder, QDBusConnection::ExportAllSlots)
        || !bench.exporter->exportService(QStringLiteral("bench"))
        || !bench.importer->importService(bench.exporting.baseService(), QStringLiteral("bench"), QStringLiteral("imported"))) {
        std::fprintf(stderr, "kabus_dbus_bench: setting up failed: %s\n", qPrintable(KaBusServer::lastCallErrorString()));
        return 1;
    }
    setup = &bench;

    benchmark::RegisterBenchmark("dbus_call/imported_service", importedCall)->UseRealTime();
    benchmark::RegisterBenchmark("dbus_call/hand_written_QDBusMessage", handWrittenCall)->UseRealTime();
    benchmark::RegisterBenchmark("dbus_async/imported_service", importedAsyncCall)->UseRealTime();
    benchmark::RegisterBenchmark("dbus_async/hand_written_QDBusPendingCallWatcher", handWrittenAsyncCall)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The bridges go first, then the bus is closed and both connections are dropped: the reverse
    // of the setup order.
    bench.importer.reset();
    bench.exporter.reset();
    kaBus()->close();
    QDBusConnection::disconnectFromBus(bench.exporting.name());
    QDBusConnection::disconnectFromBus(bench.importing.name());
    return 0;
}

#include "kabus_dbus_bench.moc"
