// Lifetime: close() followed by new registrations, over and over, destroys everything it
// should and keeps the heap flat.
#include <kabusinterface.h>
#include <kabusserver.h>
#include <kabusservice.h>

#include "kabusmessagelog.h"
#include <kabustestrecords.h>

#include <QtCore/QPointer>
#include <QtTest/QtTest>

#include "kabusheap.h"

namespace {

// Counts Exposed instances that are alive; both tests expect exactly 1 at the end, which is the
// persistent member.
int liveObjects = 0;

class Exposed : public QObject
{
    Q_OBJECT

public:
    Exposed() { ++liveObjects; }
    ~Exposed() override { --liveObjects; }

    int pings = 0;

public Q_SLOTS:
    // The proxy and direct-call checks depend on this; for example, value(3) returns 4.
    int value(int base) { return base + 1; }
    void ping() { ++pings; }
};

} // namespace

class tst_Lifetime : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void closeDestroysWhatItOwns();
    void heapStaysFlat();

private:
    // One round of registrations and uses, ended by close(). Returns what went wrong, if anything.
    QString cycle(int round);

    // Lives as long as the test object and is subscribed to "changed" in every round. It gets two
    // pings per round: one from each emission before its disconnect.
    Exposed persistent;
    // Measured before close() frees the round's services and module, so it tracks the round's
    // high-water mark.
    size_t filledHeap = 0; // in use just before the round's close()
};

void tst_Lifetime::init()
{
    // Destroyed counts build up across rounds within one test function and are reset only here, so
    // cycle() can expect round + 1 after each close().
    KaBusTest::clearRecords();
}

void tst_Lifetime::cleanup()
{
    // Runs even after a failed round, so a later test function starts with no services or
    // subscriptions left over.
    kaBus()->close();
    kaBus()->connections.clear();
}

QString tst_Lifetime::cycle(int round)
{
    KaBusServer *bus = kaBus();
    // Only seven names are used, so names come back after close(): round 8 reuses service1.
    const QString name = QStringLiteral("service%1").arg(round % 7);

    bus->registerModule(QStringLiteral("absent"), QStringLiteral("/nonexistent/kabus-absent-module.so"));
    const QString moduleName = KaBusTest::serviceName(KaBusTest::GoodModule);
    bus->registerModule(moduleName, QString::fromUtf8(KABUS_TEST_PLUGIN_GOODMODULE));
    bus->registerModule(name, QStringLiteral("/nonexistent/kabus-shadowed-module.so"));
    KaBusService *service = bus->addService(name);
    // Held by a QPointer so the check after close() can see whether this first "twice" service was
    // destroyed.
    QPointer<KaBusService> displaced = bus->addService(QStringLiteral("twice"));
    bus->addService(QStringLiteral("twice"));
    auto *exposed = new Exposed;
    service->registerInterface(QStringLiteral("main"), exposed);
    service->registerInterface(QStringLiteral("main"), exposed); // the first adaptor stays a child
    service->registerInterface(QStringLiteral("null"), nullptr);
    QPointer<KaBusService> watch(service);

    KaBusInterface proxy(name, QStringLiteral("main"));
    if (proxy.call("value", {round}) != QVariant(round + 1))
        return QStringLiteral("call through the proxy failed");
    // An absent module must give an invalid QVariant rather than an answer.
    if (bus->directCall(QStringLiteral("absent"), QStringLiteral("main"), "value", {round}).isValid())
        return QStringLiteral("a missing module answered");
    // The plug-in is loaded in every round and unloaded by close().
    if (bus->directCall(moduleName, KaBusTest::echoInterface(), "echo", {QStringLiteral("x")}) != QVariant(QStringLiteral("goodmodule:x")))
        return QStringLiteral("the module did not answer");

    // Short-lived receivers: subscribed, reached once, destroyed, purged by the next message.
    auto *shortLived = new Exposed;
    bus->connectSignal(name, QStringLiteral("changed"), shortLived, "ping");
    bus->connectSignal(name, QStringLiteral("changed"), &persistent, "ping");
    bus->connectSignal(name, QStringLiteral("other"), exposed, "ping");
    // Reaches shortLived and persistent; exposed is subscribed only to "other".
    bus->emitSignalMessage(name, QStringLiteral("changed"), {});
    if (shortLived->pings != 1)
        return QStringLiteral("the short-lived receiver was not reached");
    delete shortLived;
    delete exposed;
    // Both receivers, including exposed with its "other" subscription, are already deleted. The
    // emptiness check below therefore needs their entries removed along with the persistent one.
    bus->emitSignalMessage(name, QStringLiteral("changed"), {});
    bus->disconnectSignal(name, QStringLiteral("changed"), &persistent, "ping");
    if (!bus->connections.isEmpty())
        return QStringLiteral("%1 subscriptions left after the purge").arg(bus->connections.size());

    filledHeap = heapInUse();
    bus->close();
    if (watch || displaced)
        return QStringLiteral("close() left a service alive");
    // Each round loads and destroys the plug-in once, so round 4 expects 5 Destroyed records. A
    // DestroyedBeforeService record would mean the module went before its service.
    if (KaBusTest::count(KaBusTest::GoodModule, KaBusTest::Destroyed) != round + 1
        || KaBusTest::count(KaBusTest::GoodModule, KaBusTest::DestroyedBeforeService) != 0)
        return QStringLiteral("close() did not unload the module after its service");
    // The proxy outlives close(), so a valid result would mean it still reached the old service.
    if (proxy.call("value", {round}).isValid())
        return QStringLiteral("the proxy still reached a closed service");
    return QString();
}

void tst_Lifetime::closeDestroysWhatItOwns()
{
    MessageLog log;
    const int pingsBefore = persistent.pings;
    for (int round = 0; round < 10; ++round) {
        const QString failure = cycle(round);
        QVERIFY2(failure.isEmpty(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(failure)));
    }
    QCOMPARE(liveObjects, 1); // the persistent receiver
    // Two pings per round over 10 rounds.
    QCOMPARE(persistent.pings - pingsBefore, 20);
    QVERIFY(kaBus()->services.isEmpty());
    QVERIFY(kaBus()->modules.isEmpty());
    QCOMPARE(log.criticals, QStringList());
    QCOMPARE(log.others, QStringList());
}

// In-use heap after 1,000 rounds and after 10,000: equal up to noise, and the peak does not climb.
void tst_Lifetime::heapStaysFlat()
{
#ifdef KABUS_SANITIZED
    QSKIP("the sanitizers' allocator keeps its own books; mallinfo2() says nothing here");
#else
    size_t peakWarm = 0;
    size_t peakLate = 0;
    size_t inUseWarm = 0;
    // Deleted explicitly, both before QFAIL returns and before the final comparison, which uses a
    // copy of its messages.
    MessageLog *log = new MessageLog;
    for (int round = 0; round < 10000; ++round) {
        const QString failure = cycle(round);
        if (!failure.isEmpty()) {
            delete log;
            QFAIL(qPrintable(QStringLiteral("round %1: %2").arg(round).arg(failure)));
        }
        // Rounds 0–999 form the warm-up window; later peaks are kept separately so that growth
        // between the two can be measured.
        if (round < 1000)
            peakWarm = qMax(peakWarm, filledHeap);
        else
            peakLate = qMax(peakLate, filledHeap);
        // Round 999 is the last warm-up round.
        if (round == 999)
            inUseWarm = heapInUse();
    }
    const size_t inUseLate = heapInUse();
    const QStringList messages = log->criticals + log->others;
    delete log;
    QCOMPARE(messages, QStringList());
    // Signed, so shrinking gives a negative growth that passes; for example, 100000 to 99000 bytes
    // gives -1000.
    const qint64 growth = qint64(inUseLate) - qint64(inUseWarm);
    const qint64 peakGrowth = qint64(peakLate) - qint64(peakWarm);
    // A leak of even one small allocation per round would add up to tens of KiB over 9,000 rounds.
    const qint64 bound = 16 * 1024;
    // Both the end-of-run usage and the per-round peak must grow by less than 16 KiB.
    QVERIFY2(growth < bound && peakGrowth < bound,
             qPrintable(QStringLiteral("in use %1 -> %2 bytes, peak %3 -> %4 bytes")
                            .arg(inUseWarm)
                            .arg(inUseLate)
                            .arg(peakWarm)
                            .arg(peakLate)));
    QCOMPARE(liveObjects, 1);
    qInfo("heap in use after 1,000 rounds: %zu bytes, after 10,000: %zu bytes; peak %zu -> %zu bytes", inUseWarm,
          inUseLate, peakWarm, peakLate);
#endif
}

QTEST_GUILESS_MAIN(tst_Lifetime)

#include "tst_lifetime.moc"
