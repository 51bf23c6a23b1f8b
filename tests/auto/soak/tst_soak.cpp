// Load: a million calls and a hundred thousand signal messages with subscribers that come and go
// in random order, some of them changing the bus from inside their slots; then close().
//
// KABUS_SOAK_SCALE scales both counts (default 1, and a tenth in sanitizer builds, which run
// several times slower). The random sequence is fixed, so a failure repeats.
#include <kabusinterface.h>
#include <kabusinterfaceadaptor.h>
#include <kabusserver.h>
#include <kabusservice.h>

#include "kabusmessagelog.h"

#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtTest/QtTest>

#include <algorithm>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "kabusheap.h"

namespace {

// A valid positive KABUS_SOAK_SCALE wins. For example, 0.5 gives 500000 calls and 50000 messages.
// Zero, a negative value or unparsable text falls back to the build's default.
double scale()
{
    bool ok = false;
    const double fromEnvironment = qEnvironmentVariable("KABUS_SOAK_SCALE").toDouble(&ok);
    if (ok && fromEnvironment > 0)
        return fromEnvironment;
#ifdef KABUS_SANITIZED
    return 0.1;
#else
    return 1.0;
#endif
}

// Peak and current resident size of the process, and the heap in use, in KiB.
struct Memory
{
    // A value of -1 stands for a figure that could not be read: the status file is missing, or its
    // line is absent.
    qint64 peak = -1;
    qint64 resident = -1;
    qint64 heap = -1;

    static Memory now()
    {
        Memory m;
        QFile status(QStringLiteral("/proc/self/status"));
        if (status.open(QIODevice::ReadOnly)) {
            // Each line such as "VmRSS:   1234 kB" is simplified to single spaces and split. The
            // field after the name is the figure, already in KiB.
            for (const QByteArray &line : status.readAll().split('\n')) {
                const QList<QByteArray> fields = line.simplified().split(' ');
                if (fields.size() >= 2 && fields.at(0) == "VmHWM:")
                    m.peak = fields.at(1).toLongLong();
                else if (fields.size() >= 2 && fields.at(0) == "VmRSS:")
                    m.resident = fields.at(1).toLongLong();
            }
        }
#ifndef KABUS_SANITIZED
        // In sanitizer builds the heap stays -1, and text() prints it as unknown rather than as
        // the 0 that heapInUse() returns there.
        m.heap = qint64(heapInUse() / 1024);
#endif
        return m;
    }
    QString text() const
    {
        return QStringLiteral("peak %1 KiB, resident %2 KiB, heap in use %3")
            .arg(peak)
            .arg(resident)
            .arg(heap < 0 ? QStringLiteral("unknown") : QStringLiteral("%1 KiB").arg(heap));
    }
};

class Worker : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    int add(int a, int b) { return a + b; }
    QString greet(const QString &name) { return QStringLiteral("hello ") + name; }
    QVariant echo(const QVariant &value) { return value; }
    void tick() { ++ticks; }

public:
    qint64 ticks = 0;
};

// Counts every slot call in signalMessages(), nested deliveries included, for the closing summary.
qint64 slotCalls = 0;

class Subscriber;
using Reaction = std::function<void(Subscriber *)>;

// Counts the messages it receives per signal; may run a reaction that changes the bus.
class Subscriber : public QObject
{
    Q_OBJECT

public:
    QHash<int, int> hits;
    Reaction reaction;

public Q_SLOTS:
    void hit(int pair) { received(pair); }
    void hitAgain(int pair) { received(pair); }

private:
    void received(int pair)
    {
        ++hits[pair];
        ++slotCalls;
        if (reaction)
            reaction(this); // may destroy this object: nothing below touches it
    }
};

// Indexed by a record's slot field, which is always 0 or 1.
const char *const slotNames[] = {"hit", "hitAgain"};
constexpr int pairCount = 4;

// Together with signalOf() this splits a pair into two axes, so four distinct routes result. For
// example, pair 0 is service0/signal0, 1 is service1/signal0, 2 is service0/signal1 and 3 is
// service1/signal1.
QString serviceOf(int pair)
{
    return QStringLiteral("service%1").arg(pair % 2);
}
QString signalOf(int pair)
{
    return QStringLiteral("signal%1").arg(pair / 2);
}

} // namespace

class tst_Soak : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void calls();
    void signalMessages();
    void cleanupTestCase();

private:
    struct Record
    {
        QPointer<Subscriber> subscriber;
        int pair;
        int slot;
    };

    void subscribe(Subscriber *s, int pair, int slot);
    void unsubscribe(int index);
    void destroy(Subscriber *s);
    Subscriber *create();
    void react(Subscriber *self);
    QString compareWithBus() const;
    int deadRecords() const;

    Memory before;
    // A fixed seed, so the whole sequence of operations and any failure repeat from run to run.
    std::mt19937 random{20240611};
    QList<Record> model;
    QList<QPointer<Subscriber>> subscribers;
    QSet<Subscriber *> touched; // receivers whose subscriptions changed during the running delivery
    QSet<Subscriber *> createdDuring;
    // The pair of the outermost delivery in progress, so that a nested delivery in react() picks a
    // different one.
    int outerPair = -1;
    int nestedChecks = 0;
    QString failure;
    QString summary;
};

void tst_Soak::initTestCase()
{
    before = Memory::now();
    qInfo("soak scale %g; before: %s", scale(), qPrintable(before.text()));
}

void tst_Soak::calls()
{
    // With scale 1 this is 1000000 iterations. Each random() % 8 draw selects cases 0 to 3 once
    // each, and the other four values fall to default, so about half the calls are proxy adds.
    const qint64 total = qint64(1000000 * scale());
    KaBusServer *bus = kaBus();
    Worker worker;
    bus->addService(QStringLiteral("soak"))->registerInterface(QStringLiteral("worker"), &worker);
    KaBusInterface proxy(QStringLiteral("soak"), QStringLiteral("worker"));
    KaBusInterfaceAdaptor adaptor(&worker);
    MessageLog log;

    qint64 ticks = 0;
    for (qint64 i = 0; i < total; ++i) {
        const int a = int(random() % 1000);
        const int b = int(random() % 1000);
        switch (random() % 8) {
        case 0:
            if (bus->directCall(QStringLiteral("soak"), QStringLiteral("worker"), "add", {a, b}) != QVariant(a + b))
                QFAIL(qPrintable(QStringLiteral("directCall %1: wrong sum").arg(i)));
            break;
        case 1:
            if (adaptor.invoke("greet", {QStringLiteral("x")}) != QVariant(QStringLiteral("hello x")))
                QFAIL(qPrintable(QStringLiteral("adaptor call %1: wrong greeting").arg(i)));
            break;
        case 2:
        {
            const QVariant list(QVariantList{a, QStringLiteral("b")});
            if (proxy.call("echo", QList<QVariant>{list}) != list)
                QFAIL(qPrintable(QStringLiteral("proxy call %1: wrong echo").arg(i)));
            break;
        }
        case 3:
            proxy.call("tick", {});
            ++ticks;
            break;
        default:
            if (proxy.call("add", {a, b}) != QVariant(a + b))
                QFAIL(qPrintable(QStringLiteral("proxy call %1: wrong sum").arg(i)));
            break;
        }
        // Now and then the bus is torn down and the service comes back: the proxy must notice.
        if (i % 100000 == 99999) {
            // Every 100000 calls the services are closed and the same worker is registered again,
            // so the proxy calls that follow go through a rebuilt service.
            bus->close();
            bus->addService(QStringLiteral("soak"))->registerInterface(QStringLiteral("worker"), &worker);
        }
    }
    // Each case 3 tick must have reached the worker exactly once, across all the closes.
    QCOMPARE(worker.ticks, ticks);
    bus->close();
    QVERIFY(bus->services.isEmpty());
    QCOMPARE(log.criticals, QStringList());
    QCOMPARE(log.others, QStringList());
}

void tst_Soak::subscribe(Subscriber *s, int pair, int slot)
{
    // The bus is always asked to connect, even for a triple already subscribed. The model keeps
    // one record per subscriber, pair and slot, and compareWithBus() requires the bus to match
    // that.
    kaBus()->connectSignal(serviceOf(pair), signalOf(pair), s, slotNames[slot]);
    for (const Record &r : std::as_const(model)) {
        if (r.subscriber == s && r.pair == pair && r.slot == slot)
            return;
    }
    model.append(Record{s, pair, slot});
    // Any change to a receiver's subscriptions exempts it from the exact count check of the
    // running delivery.
    touched.insert(s);
}

void tst_Soak::unsubscribe(int index)
{
    // Copied before removal, because the reference from at() would dangle after removeAt().
    const Record r = model.at(index);
    model.removeAt(index);
    touched.insert(r.subscriber.data());
    kaBus()->disconnectSignal(serviceOf(r.pair), signalOf(r.pair), r.subscriber.data(), slotNames[r.slot]);
}

Subscriber *tst_Soak::create()
{
    auto *s = new Subscriber;
    s->reaction = [this](Subscriber *self) { react(self); };
    subscribers.append(s);
    touched.insert(s);
    // Between one and three random subscriptions, possibly repeating a pair with the other slot.
    // That gives one receiver two calls per message on that pair.
    createdDuring.insert(s);
    const int count = 1 + int(random() % 3);
    for (int i = 0; i < count; ++i)
        subscribe(s, int(random() % pairCount), int(random() % 2));
    return s;
}

void tst_Soak::destroy(Subscriber *s)
{
    touched.insert(s);
    subscribers.removeAll(s);
    delete s;
}

// What a slot does to the bus during a delivery, now and then.
void tst_Soak::react(Subscriber *self)
{
    // Each of cases 0 to 4 has a 1 in 64 chance per slot call. The rest do nothing, so most
    // deliveries complete with few changes.
    switch (random() % 64) {
    case 0:
        if (!subscribers.isEmpty())
            destroy(subscribers.at(int(random() % subscribers.size())).data());
        break;
    case 1:
        destroy(self);
        break;
    case 2:
        create();
        break;
    case 3: {
        // Unsubscribe some live record, possibly this very slot's.
        QList<int> live;
        for (int i = 0; i < model.size(); ++i) {
            if (model.at(i).subscriber)
                live.append(i);
        }
        if (!live.isEmpty())
            unsubscribe(live.at(int(random() % live.size())));
        break;
    }
    case 4: {
        // A nested delivery on another pair: it runs to its end inside this one and purges nothing.
        const int pair = (outerPair + 1 + int(random() % (pairCount - 1))) % pairCount;
        // Nested deliveries must leave dead connections for the outermost one to purge. A drop in
        // this count during the nested emit is recorded as a failure.
        const int dead = deadRecords();
        kaBus()->emitSignalMessage(serviceOf(pair), signalOf(pair), {pair});
        if (deadRecords() < dead && failure.isEmpty())
            failure = QStringLiteral("a nested delivery purged dead records");
        ++nestedChecks;
        break;
    }
    default:
        break;
    }
}

int tst_Soak::deadRecords() const
{
    int dead = 0;
    // A connection counts as dead once its receiver's QPointer has gone null through a destroyed
    // subscriber.
    for (const KaBusServer::SignalConnection &c : kaBus()->connections)
        dead += c.receiver.isNull() ? 1 : 0;
    return dead;
}

// The live subscriptions on the bus are the model's, in the model's order.
QString tst_Soak::compareWithBus() const
{
    QList<Record> live;
    for (const Record &r : model) {
        if (r.subscriber)
            live.append(r);
    }
    int m = 0;
    // This walks the bus's connections, skipping dead ones, alongside the model's live records in
    // order. An extra live connection, a mismatched field, or a leftover record each report a
    // difference.
    for (const KaBusServer::SignalConnection &c : kaBus()->connections) {
        if (!c.receiver)
            continue;
        if (m == live.size())
            return QStringLiteral("the bus holds a subscription the model does not");
        const Record &r = live.at(m++);
        if (c.receiver.data() != r.subscriber.data() || c.service != serviceOf(r.pair) || c.signal != signalOf(r.pair)
            || c.method.name() != slotNames[r.slot])
            return QStringLiteral("subscription %1 differs from the model").arg(m - 1);
    }
    if (m != live.size())
        return QStringLiteral("%1 subscriptions of live receivers were lost").arg(live.size() - m);
    return QString();
}

void tst_Soak::signalMessages()
{
    const qint64 total = qint64(100000 * scale());
    KaBusServer *bus = kaBus();
    MessageLog log;
    qint64 purges = 0;
    slotCalls = 0;

    // The counter advances only on deliveries, so total counts messages and not operations.
    for (qint64 message = 0; message < total;) {
        // Values 0 to 2 create, 3 and 4 destroy, 5 unsubscribes, and the rest deliver. A draw
        // whose condition fails falls through. For example, 1 with 48 subscribers already present
        // destroys one instead.
        const unsigned what = random() % 16;
        if (what < 3 && subscribers.size() < 48) {
            create();
        } else if (what < 5 && !subscribers.isEmpty()) {
            destroy(subscribers.at(int(random() % subscribers.size())).data());
        } else if (what == 5 && !model.isEmpty()) {
            const int index = int(random() % model.size());
            // Records of destroyed subscribers are not unsubscribed. They stay in the model until
            // the purge after the next delivery.
            if (model.at(index).subscriber)
                unsubscribe(index);
        } else {
            // One outermost delivery, checked against what every receiver left alone must get.
            const int pair = int(random() % pairCount);
            // The calls each receiver should get: one per record on this pair, so two slots on one
            // pair give 2.
            QHash<Subscriber *, int> expected;
            for (const Record &r : std::as_const(model)) {
                if (r.subscriber && r.pair == pair)
                    ++expected[r.subscriber.data()];
            }
            QHash<Subscriber *, int> hitsBefore;
            for (const QPointer<Subscriber> &s : std::as_const(subscribers))
                hitsBefore.insert(s.data(), s->hits.value(pair));
            const int deadBefore = deadRecords();
            // These sets collect only what changes during the delivery below. react() and create()
            // fill them from inside slots.
            touched.clear();
            createdDuring.clear();
            outerPair = pair;

            bus->emitSignalMessage(serviceOf(pair), signalOf(pair), {pair});
            ++message;

            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            QCOMPARE(bus->emitDepth, 0);
            // An outermost delivery that began with dead connections must leave none behind.
            if (deadBefore > 0) {
                QVERIFY2(deadRecords() == 0,
                         qPrintable(QStringLiteral("message %1 came across dead records and left %2")
                                        .arg(message)
                                        .arg(deadRecords())));
                ++purges;
            }
            for (const QPointer<Subscriber> &s : std::as_const(subscribers)) {
                const int got = s->hits.value(pair) - hitsBefore.value(s.data());
                // A subscriber created during the delivery must not have been reached by it. Its
                // hits on this pair must still be zero.
                if (createdDuring.contains(s.data()) && s->hits.value(pair) != 0)
                    QFAIL(qPrintable(QStringLiteral("message %1 reached a receiver subscribed during it").arg(message)));
                // Receivers left untouched during the delivery must get exactly their expected
                // count. Touched ones are only checked by compareWithBus().
                if (!touched.contains(s.data()) && got != expected.value(s.data()))
                    QFAIL(qPrintable(QStringLiteral("message %1: a receiver got %2 calls instead of %3")
                                         .arg(message)
                                         .arg(got)
                                         .arg(expected.value(s.data()))));
            }
            // Records of destroyed subscribers are dropped, matching the purge the delivery did on
            // the bus.
            model.erase(std::remove_if(model.begin(), model.end(), [](const Record &r) { return r.subscriber.isNull(); }),
                        model.end());
            const QString difference = compareWithBus();
            QVERIFY2(difference.isEmpty(), qPrintable(QStringLiteral("message %1: %2").arg(message).arg(difference)));
        }
    }

    // close() removes services. The subscription list must come through unchanged.
    bus->close();
    QVERIFY2(compareWithBus().isEmpty(), "close() touched the subscriptions");
    for (const QPointer<Subscriber> &s : std::as_const(subscribers))
        delete s.data();
    subscribers.clear();
    model.clear();
    // With every subscriber deleted, an outermost emit to an empty route purges all the dead
    // connections, so none may remain.
    bus->emitSignalMessage(QString(), QString(), {});
    QCOMPARE(bus->connections.size(), 0);
    QCOMPARE(log.criticals, QStringList());
    QCOMPARE(log.others, QStringList());
    // Guards against a seed or scale under which the checks on purging and nesting never ran.
    QVERIFY2(purges > 0 && nestedChecks > 0, "the random sequence never purged or never nested");
    summary = QStringLiteral("%1 messages, %2 slot calls, %3 purging deliveries, %4 nested deliveries")
                  .arg(total)
                  .arg(slotCalls)
                  .arg(purges)
                  .arg(nestedChecks);
}

void tst_Soak::cleanupTestCase()
{
    // Taken after close() and after the subscribers were deleted, to set beside the figures logged
    // in initTestCase().
    const Memory after = Memory::now();
    if (!summary.isEmpty())
        qInfo("%s", qPrintable(summary));
    qInfo("after close(): %s", qPrintable(after.text()));
}

QTEST_GUILESS_MAIN(tst_Soak)

#include "tst_soak.moc"
