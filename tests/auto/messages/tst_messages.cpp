// Signal messages: subscriptions, synchronous delivery and the purge of destroyed receivers.
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusservicewatcher.h>

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QSemaphore>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <utility>
#include <stdexcept>

namespace {

struct Message
{
    QtMsgType type;
    QString text;
};

// Global because a Qt message handler is a plain function with no context to hold it; init()
// clears it and cleanup() fails the test if anything is left in it.
QList<Message> messages;

// Installed by init() in place of the previous handler, so Qt messages are collected here instead
// of printed; the log context is ignored and only type and text are kept.
void recordMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    messages.append(Message{type, text});
}

QString latin1(const char *text)
{
    return QString::fromLatin1(text);
}

// Splits on single spaces and drops empty parts, so words("") is an empty list; test rows use it
// to write expected logs such as "a.ping b.ping".
QStringList words(const char *text)
{
    return latin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

class Bus;

// A subscriber that writes "<name>.<slot>" into the bus's log when a slot runs; act() also runs
// the receiver's action, which is how a test makes a slot change the bus during a delivery.
class Receiver : public QObject
{
    Q_OBJECT

public:
    // The log is only pointed to: the Bus owns the list, and its destructor deletes the receivers
    // it made before its log member is destroyed.
    Receiver(QStringList *log, const QString &name)
        : log(log)
    {
        setObjectName(name);
    }

    // Empty by default, in which case act() only logs; tests set it to emit, subscribe,
    // unsubscribe or delete receivers while a delivery is running.
    std::function<void()> action;

public Q_SLOTS:
    void ping() { write(QStringLiteral("ping")); }
    void pong() { write(QStringLiteral("pong")); }
    void act()
    {
        write(QStringLiteral("act"));
        if (action)
            action();
    }
    // Writes, for example, "a.take(7,x)" for receiver a given 7 and "x"; the tests compare the log
    // with exactly this form.
    void take(int number, const QString &text) { write(QStringLiteral("take(%1,%2)").arg(number).arg(text)); }
    void any(const QVariant &value) { write(QStringLiteral("any(%1)").arg(value.toString())); }
    // Logs before throwing, so the log shows the slot was reached; the exception leaves the
    // emitting call in throwingSlot.
    void fail()
    {
        write(QStringLiteral("fail"));
        throw std::runtime_error("slot failed");
    }
    // "here" when the slot runs on the application's main thread, otherwise "elsewhere"; used
    // after the receiver was moved to another thread.
    void where()
    {
        write(QThread::currentThread() == QCoreApplication::instance()->thread() ? QStringLiteral("here")
                                                                                   : QStringLiteral("elsewhere"));
    }

    // Public so the function subscriptions made in Bus::subscribe can log in the receiver's name.
    void write(const QString &what) { log->append(objectName() + QLatin1Char('.') + what); }

private:
    QStringList *log;
};

// A private server with named receivers. Subscriptions are written "a.ping" (receiver a, slot
// ping, on audio/changed) or "a.ping video/muted".
class Bus
{
public:
    // Only receivers still alive are deleted: the QPointer of one a test deleted reads null, and
    // deleting a null pointer does nothing.
    ~Bus() { qDeleteAll(receivers); }

    // Makes the receiver on the first request and returns the same object afterwards. Once it is
    // deleted, its QPointer reads null but its name is in created, so the call returns null
    // instead of a new receiver; this is why delete bus->receiver("c") inside a slot that runs
    // twice deletes only once.
    Receiver *receiver(const QString &name)
    {
        // operator[] inserts a null QPointer the first time a name is looked up.
        QPointer<Receiver> &slot = receivers[name];
        if (!slot && !created.contains(name)) {
            slot = new Receiver(&log, name);
            created.append(name);
        }
        return slot.data();
    }
    Receiver *receiver(const char *name) { return receiver(latin1(name)); }

    // "a.ping" subscribes the slot by name, "a->ping" the member function, "a()" a function of
    // the whole list with a as its context, which writes "a.fn(<arguments>)" and runs a's action.
    void subscribe(const QString &line)
    {
        // Slots by name are handed to the server as C strings and keep no handle, since
        // unsubscribe disconnects them by the same names.
        const Subscription s = parse(line);
        if (s.kind == Subscription::ByName) {
            server.connectSignal(s.service, s.signal, receiver(s.receiver), s.slot.constData());
            return;
        }
        Receiver *r = receiver(s.receiver);
        KaBusConnection handle;
        if (s.kind == Subscription::Function) {
            // The receiver is the function's context. Arguments are turned to text with
            // toString(), so {7, "x"} logs "a.fn(7,x)" and an empty list logs "a.fn()".
            handle = server.connectSignal(s.service, s.signal, r, [r](const QList<QVariant> &args) {
                QStringList texts;
                for (const QVariant &arg : args)
                    texts.append(arg.toString());
                r->write(QStringLiteral("fn(%1)").arg(texts.join(QLatin1Char(','))));
                // A copy, because running the action may delete r and with it the member being
                // run; the local copy keeps the function alive until it returns.
                const std::function<void()> action = r->action; // it may destroy r
                if (action)
                    action();
            });
        } else if (s.slot == "ping") {
            // Only ping, pong, act, take and any can be subscribed as member functions; other slot
            // names match none of these branches.
            handle = server.connectSignal(s.service, s.signal, r, &Receiver::ping);
        } else if (s.slot == "pong") {
            handle = server.connectSignal(s.service, s.signal, r, &Receiver::pong);
        } else if (s.slot == "act") {
            handle = server.connectSignal(s.service, s.signal, r, &Receiver::act);
        } else if (s.slot == "take") {
            handle = server.connectSignal(s.service, s.signal, r, &Receiver::take);
        } else if (s.slot == "any") {
            handle = server.connectSignal(s.service, s.signal, r, &Receiver::any);
        }
        // On failure QVERIFY returns from subscribe, so no handle is stored.
        QVERIFY(handle.isValid());
        // Keyed by the whole line, so subscribing "a->ping" twice keeps only the later handle
        // under that key.
        handles.insert(line, handle);
    }
    // Functions and members are disconnected by the handle stored under the same line; a line
    // never subscribed yields a default handle from value(). Slots by name go by names, with a
    // dead receiver's name giving null.
    void unsubscribe(const QString &line)
    {
        const Subscription s = parse(line);
        if (s.kind != Subscription::ByName)
            server.disconnectSignal(handles.value(line));
        else
            server.disconnectSignal(s.service, s.signal, receiver(s.receiver), s.slot.constData());
    }
    void subscribe(const char *line) { subscribe(latin1(line)); }
    void unsubscribe(const char *line) { unsubscribe(latin1(line)); }

    // "audio/changed" gives service "audio" and signal "changed"; "/" gives two empty names. The
    // text needs a '/', or at(1) is out of range.
    void emitMessage(const char *names = "audio/changed", const QList<QVariant> &args = {})
    {
        const QStringList parts = latin1(names).split(QLatin1Char('/'));
        server.emitSignalMessage(parts.at(0), parts.at(1), args);
    }

    // Hands back the log and leaves it empty, so each check sees only the calls made since the
    // previous one.
    QStringList takeLog() { return std::exchange(log, {}); }

    // The subscription table as "a.ping audio/changed"; a destroyed receiver reads "-".
    QStringList records() const
    {
        QStringList result;
        for (const KaBusServer::SignalConnection &c : server.connections) {
            // A null receiver pointer marks a record whose receiver was destroyed but which no
            // delivery has purged yet.
            const QString name = c.receiver ? c.receiver->objectName() : QStringLiteral("-");
            result.append(QStringLiteral("%1.%2 %3/%4")
                              .arg(name, QString::fromLatin1(c.method.name()), c.service, c.signal));
        }
        return result;
    }

    KaBusServer server;
    QStringList log;

private:
    // One subscription line taken apart by parse().
    struct Subscription
    {
        QString receiver;
        QByteArray slot;
        QString service;
        QString signal;
        // ByName for "a.ping", Member for "a->ping", Function for "a()".
        enum Kind { ByName, Member, Function } kind;
    };

    // Traces: "b->pong" becomes target "b.pong", kind Member, names audio/changed; "a()
    // video/muted" becomes "a.fn", kind Function, service "video", signal "muted". Without a
    // second word the names default to audio/changed.
    static Subscription parse(const QString &line)
    {
        const QStringList parts = line.split(QLatin1Char(' '));
        QString target = parts.at(0);
        Subscription::Kind kind = Subscription::ByName;
        if (target.endsWith(QStringLiteral("()"))) {
            kind = Subscription::Function;
            // Drops the "()" and adds ".fn", so the split below yields receiver "a" and slot "fn"
            // like any other line.
            target.chop(2);
            target += QStringLiteral(".fn");
        } else if (target.contains(QStringLiteral("->"))) {
            kind = Subscription::Member;
            target.replace(QStringLiteral("->"), QStringLiteral("."));
        }
        const QStringList receiverAndSlot = target.split(QLatin1Char('.'));
        const QStringList names = (parts.size() > 1 ? parts.at(1) : QStringLiteral("audio/changed")).split(QLatin1Char('/'));
        return Subscription{receiverAndSlot.at(0), receiverAndSlot.at(1).toLatin1(), names.at(0), names.at(1), kind};
    }

    QHash<QString, KaBusConnection> handles; // of the functions and members subscribed, by line

    // A receiver is made once: after it was destroyed its name stays dead.
    QHash<QString, QPointer<Receiver>> receivers;
    // Every name ever made, so a receiver is never made again under the name of one that was
    // destroyed.
    QStringList created;
};

using Action = std::function<void(Bus &)>;
// Lets a QTest column hold a std::function, as the data functions below store one per row.
Q_DECLARE_METATYPE(Action)

struct Opaque; // no type a QVariant can hold

// An interface object whose own Qt signals a service relays.
class Mixer : public QObject
{
    Q_OBJECT

public:
    // Emits volumeChanged; once the service relays the mixer interface, this becomes the message
    // "volumeChanged" of service "audio".
    void setVolume(int volume) { Q_EMIT volumeChanged(volume); }

Q_SIGNALS:
    void volumeChanged(int volume);
    void labelled(const QString &label, const QVariant &value);
    // A default argument makes moc register two signatures; the test expects stepped(3) to arrive
    // once, as "stepped(3,1)".
    void stepped(int from, int by = 1);
    // A pointer to an incomplete type, which relaySignals has to skip; relayedSignals expects one
    // message saying so.
    void opaque(Opaque *what);
};

// Registered in place of Mixer, so the relay has to include signals declared in a derived class
// such as muted.
class MixerBase : public Mixer
{
    Q_OBJECT

Q_SIGNALS:
    void muted(bool on);
};

// The bus with a mixer under audio/mixer and a function subscribed to each name it may relay,
// writing "<signal>(<arguments>)"; reactions run inside that function, by signal name.
struct Relaying
{
    // Registers the mixer as interface "mixer" of service "audio", then subscribes a logging
    // function to each name it might relay, "opaque" and "destroyed" included, so a relay of those
    // would show up in the log as well.
    explicit Relaying(Bus &bus) : bus(bus)
    {
        service = bus.server.addService(QStringLiteral("audio"));
        service->registerInterface(QStringLiteral("mixer"), mixer);
        for (const char *name : {"volumeChanged", "labelled", "stepped", "opaque", "muted", "destroyed"}) {
            const QString signal = QString::fromLatin1(name);
            // Captures this, so a Relaying must stay where it was built; the signal name is
            // captured by value for the log line.
            bus.server.connectSignal(QStringLiteral("audio"), signal, &context, [this, signal](const QList<QVariant> &args) {
                QStringList texts;
                for (const QVariant &arg : args)
                    texts.append(arg.toString());
                this->bus.log.append(QStringLiteral("%1(%2)").arg(signal, texts.join(QLatin1Char(','))));
                // A copy, because a reaction may remove itself from reactions, as the "same signal
                // again" row does, which would destroy the function while it runs.
                const std::function<void()> reaction = reactions.value(signal);
                if (reaction)
                    reaction();
            });
        }
    }
    // The server is closed first; the mixer is deleted only if still alive, since a row may have
    // deleted it already and its QPointer then reads null.
    ~Relaying()
    {
        bus.server.close(); // the server's destructor leaves services to their owner
        delete mixer.data();
    }

    Bus &bus;
    QObject context;
    // A QPointer so a row can check whether a reaction deleted the mixer.
    QPointer<MixerBase> mixer = new MixerBase;
    // A QPointer because removeService may take the service away; relayedSignals checks it before
    // use.
    QPointer<KaBusService> service;
    QHash<QString, std::function<void()>> reactions;
};

using RelayAction = std::function<void(Relaying &)>;
// Lets the relayedSignals data rows store a function of the fixture.
Q_DECLARE_METATYPE(RelayAction)

// A log that slots write to from any thread.
class SharedLog
{
public:
    // Locked because slots append from worker threads and from the bus thread at once.
    void append(const QString &line)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        lines.append(line);
    }
    QStringList take()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Swaps the list out under the lock, so no line added by another thread is lost between
        // reading and clearing.
        return std::exchange(lines, {});
    }

private:
    std::mutex mutex;
    QStringList lines;
};

// Like Receiver, but logs through SharedLog, as its slots may run in a worker thread or be called
// while other threads post.
class Listener : public QObject
{
    Q_OBJECT

public:
    Listener(SharedLog *log, const QString &name)
        : log(log)
    {
        setObjectName(name);
    }

public Q_SLOTS:
    void ping() { log->append(objectName() + QStringLiteral(".ping")); }
    void take(int number, const QString &text)
    {
        log->append(objectName() + QStringLiteral(".take(%1,%2)").arg(number).arg(text));
    }
    void where()
    {
        // Compares with the application's main thread, where the tests emit, so "here" means the
        // slot ran in the emitter's thread.
        const bool here = QThread::currentThread() == QCoreApplication::instance()->thread();
        log->append(objectName() + (here ? QStringLiteral(".here") : QStringLiteral(".elsewhere")));
    }

private:
    SharedLog *log;
};

// A thread with an event loop that a test holds still while it emits, and waits for.
class Worker
{
public:
    // The anchor is moved before the thread starts, so every queued call to it runs in that
    // thread's event loop.
    Worker()
    {
        anchor.moveToThread(&thread);
        thread.start();
    }
    // Released first, because a thread blocked in gate.acquire() never gets back to its event
    // loop, and quit() followed by wait() would not return.
    ~Worker()
    {
        release();
        thread.quit();
        thread.wait();
    }
    // What is posted to the thread from now on waits for release(), after which then() runs there first.
    void hold(std::function<void()> then = {})
    {
        held = true;
        QMetaObject::invokeMethod(&anchor, [this, then] {
            gate.acquire();
            if (then)
                then();
        }, Qt::QueuedConnection);
    }
    // exchange makes a second release a no-op, so the semaphore never keeps a spare token that
    // would let the next hold() pass straight through.
    void release()
    {
        if (std::exchange(held, false))
            gate.release();
    }
    // Returns once what was posted to the thread before has run.
    void settle() { QMetaObject::invokeMethod(&anchor, [] {}, Qt::BlockingQueuedConnection); }

    QThread thread;
    QObject anchor;

private:
    // Starts with no token, so a held thread waits until release().
    QSemaphore gate;
    bool held = false;
};

// A server on the heap (a test may destroy it) and listeners, in the bus thread or in a worker.
struct Threaded
{
    // Queued deliveries are let through and waited for before the server and listeners are
    // deleted. Listeners are QPointers, so any a test deleted are skipped.
    ~Threaded()
    {
        worker.release();
        worker.settle();
        delete server;
        qDeleteAll(listeners);
    }
    // The listener is moved to the worker thread when asked, which decides where queued and auto
    // connections run its slots.
    Listener *listener(const QString &name, bool inWorker)
    {
        auto *l = new Listener(&log, name);
        if (inWorker)
            l->moveToThread(&worker.thread);
        listeners.append(l);
        return l;
    }
    // A slot by name; "&take" and "&where" the member functions, "()" a function of the whole list
    // that writes where it ran.
    void subscribe(Listener *l, const char *slot, int type, const QString &signal = QStringLiteral("changed"))
    {
        const QString audio = QStringLiteral("audio");
        const auto how = Qt::ConnectionType(type);
        if (qstrcmp(slot, "&take") == 0) {
            server->connectSignal(audio, signal, l, &Listener::take, how);
        } else if (qstrcmp(slot, "&where") == 0) {
            server->connectSignal(audio, signal, l, &Listener::where, how);
        } else if (qstrcmp(slot, "()") == 0) {
            SharedLog *to = &log;
            // Logs where it ran and how many arguments it had, e.g. "a.fn(elsewhere,2)" for {7,
            // "x"} delivered in the worker.
            server->connectSignal(audio, signal, l, [to, l](const QList<QVariant> &args) {
                const bool here = QThread::currentThread() == QCoreApplication::instance()->thread();
                to->append(l->objectName() + (here ? QStringLiteral(".fn(here,%1)") : QStringLiteral(".fn(elsewhere,%1)")).arg(args.size()));
            }, how);
        } else {
            server->connectSignal(audio, signal, l, slot, how);
        }
    }
    // Sends {number, "x"}, the argument types Listener::take accepts.
    void emitTake(int number, const QString &signal = QStringLiteral("changed"))
    {
        server->emitSignalMessage(QStringLiteral("audio"), signal, {number, QStringLiteral("x")});
    }
    // Lets the worker and the bus thread's event loop run what was queued.
    QStringList settle()
    {
        worker.release();
        worker.settle();
        QCoreApplication::sendPostedEvents();
        return log.take();
    }

    // On the heap so a test can delete the server mid-test; the pointer is then set to null and
    // the destructor's delete does nothing.
    KaBusServer *server = new KaBusServer;
    SharedLog log;
    Worker worker;
    QList<QPointer<Listener>> listeners;
};
using ThreadedAction = std::function<void(Threaded &)>;
Q_DECLARE_METATYPE(ThreadedAction)

class tst_Messages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void delivery_data();
    void delivery();
    void arguments_data();
    void arguments();
    void argumentsChangedBySlot_data();
    void argumentsChangedBySlot();
    void unknownSlot_data();
    void unknownSlot();
    void silentNoOps_data();
    void silentNoOps();
    void disconnectRemovesFirstMatchOnly();
    void deliveryIgnoresThreadAffinity();
    void processWideServer();
    void watcherHearsMessages_data();
    void watcherHearsMessages();

    void destroyedBeforeDelivery_data();
    void destroyedBeforeDelivery();
    void destroyedByEarlierSlot();
    void destroyedAfterItsVisit();
    void destroyedSeenOnlyByNestedDelivery();

    void nestedDelivery();
    void reentrantDelivery();
    void subscribeDuringDelivery();
    void subscribeHundredsDuringDelivery();
    void disconnectDuringDelivery_data();
    void disconnectDuringDelivery();
    void disconnectDuringNestedDelivery();
    void throwingSlot_data();
    void throwingSlot();

    void queuedDelivery_data();
    void queuedDelivery();
    void queuedOrder_data();
    void queuedOrder();
    void queuedGone_data();
    void queuedGone();
    void postedMessages_data();
    void postedMessages();

    void relayedSignals_data();
    void relayedSignals();

private:
    Bus *bus = nullptr;
    QtMessageHandler previousHandler = nullptr;
};

void tst_Messages::init()
{
    messages.clear();
    // The handler in place before is kept so cleanup() can put it back.
    previousHandler = qInstallMessageHandler(recordMessage);
    bus = new Bus;
}

void tst_Messages::cleanup()
{
    // The bus is deleted while the recording handler is still installed, so messages written while
    // the server and receivers are destroyed also count as unexpected.
    delete std::exchange(bus, nullptr);
    qInstallMessageHandler(previousHandler);
    // Tests take the messages they expect; anything left over was written where the bus must
    // stay silent.
    QStringList unexpected;
    for (const Message &m : std::as_const(messages))
        unexpected.append(m.text);
    QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QLatin1Char('\n'))));
}

void tst_Messages::delivery_data()
{
    // Subscription lines, the names emitted, the calls expected, and how many records the table
    // should hold.
    QTest::addColumn<QStringList>("subscriptions");
    QTest::addColumn<QString>("names");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<int>("records");

    QTest::newRow("one subscriber") << words("a.ping") << latin1("audio/changed") << words("a.ping") << 1;
    QTest::newRow("subscription order, not creation order")
        << words("b.ping a.ping c.ping") << latin1("audio/changed") << words("b.ping a.ping c.ping") << 3;
    QTest::newRow("two slots of one receiver")
        << words("a.pong a.ping") << latin1("audio/changed") << words("a.pong a.ping") << 2;
    // The same slot by name twice makes one record and one call.
    QTest::newRow("same subscription twice") << words("a.ping a.ping") << latin1("audio/changed") << words("a.ping") << 1;
    // Two records for one slot, but only the one under audio/muted matches the emitted names.
    QTest::newRow("one slot under two signals")
        << QStringList{QStringLiteral("a.ping"), QStringLiteral("a.ping audio/muted")} << latin1("audio/muted")
        << words("a.ping") << 2;
    QTest::newRow("signal differs") << words("a.ping") << latin1("audio/muted") << QStringList() << 1;
    QTest::newRow("service differs") << words("a.ping") << latin1("video/changed") << QStringList() << 1;
    QTest::newRow("names are case-sensitive") << words("a.ping") << latin1("audio/Changed") << QStringList() << 1;
    QTest::newRow("service and signal swapped") << words("a.ping") << latin1("changed/audio") << QStringList() << 1;
    // "/" splits into two empty names, which match a subscription made under the same empty names.
    QTest::newRow("empty names") << QStringList{QStringLiteral("a.ping /")} << latin1("/") << words("a.ping") << 1;
    QTest::newRow("only the matching ones")
        << QStringList{QStringLiteral("a.ping"), QStringLiteral("b.ping audio/muted"),
                       QStringLiteral("c.ping video/changed"), QStringLiteral("d.pong")}
        << latin1("audio/changed") << words("a.ping d.pong") << 4;
    QTest::newRow("functions and members in order with slots")
        << words("a.ping b->pong c() d.ping e->ping") << latin1("audio/changed") << words("a.ping b.pong c.fn() d.ping e.ping")
        << 5;
    // Unlike slots by name, each member subscription is its own record, so three records and three
    // calls.
    QTest::newRow("a member twice is two subscriptions")
        << words("a->ping a->ping a.ping") << latin1("audio/changed") << words("a.ping a.ping a.ping") << 3;
    // Long enough that a delivery passes the records in steps: matches on both sides of each step's edge.
    QStringList many;
    QStringList reached;
    // Indices 0, 7, 8, 15, 16, 24 and 25 are under audio/changed and the rest under audio/muted,
    // so the expected log is r0.ping r7.ping r8.ping r15.ping r16.ping r24.ping r25.ping, in table
    // order.
    for (int i = 0; i < 26; ++i) {
        const bool matches = i == 0 || i == 7 || i == 8 || i == 15 || i == 16 || i == 24 || i == 25;
        many.append(QStringLiteral("r%1.ping%2").arg(i).arg(matches ? QString() : QStringLiteral(" audio/muted")));
        if (matches)
            reached.append(QStringLiteral("r%1.ping").arg(i));
    }
    QTest::newRow("26 records, matches at step edges") << many << latin1("audio/changed") << reached << 26;
    // A function only runs for the names it was subscribed under.
    QTest::newRow("a function under other names") << QStringList{QStringLiteral("a() audio/muted")} << latin1("audio/changed")
                                                  << QStringList() << 1;
}

void tst_Messages::delivery()
{
    QFETCH(QStringList, subscriptions);
    QFETCH(QString, names);
    QFETCH(QStringList, calls);
    QFETCH(int, records);

    for (const QString &line : std::as_const(subscriptions))
        bus->subscribe(line);
    // Checked before emitting, to show that duplicate subscriptions were already merged or kept at
    // subscribe time.
    QCOMPARE(bus->records().size(), records);

    // Twice: a delivery leaves the table as it found it.
    for (int round = 0; round < 2; ++round) {
        bus->emitMessage(names.toLatin1().constData());
        QCOMPARE(bus->takeLog(), calls);
    }
    QCOMPARE(bus->records().size(), records);
    // The delivery depth counter is expected back at zero after the outermost emit returns.
    QCOMPARE(bus->server.emitDepth, 0);
}

void tst_Messages::arguments_data()
{
    QTest::addColumn<QList<QVariant>>("args");
    QTest::addColumn<QStringList>("calls");

    // Each slot by name, then the same as a member function: the one rule for both.
    QTest::newRow("exact types") << QList<QVariant>{7, QStringLiteral("x")}
                                 << words("a.take(7,x) b.any(7) c.ping d.take(7,x) e.any(7) f.ping g.fn(7,x)");
    // Slots use only the leading arguments they take; the function sees all of them, hence
    // "g.fn(7,x,true)".
    QTest::newRow("extra arguments ignored") << QList<QVariant>{7, QStringLiteral("x"), true}
                                             << words("a.take(7,x) b.any(7) c.ping d.take(7,x) e.any(7) f.ping g.fn(7,x,true)");
    // take needs two arguments, so a and d are skipped while any, ping and the function still run.
    QTest::newRow("too few arguments") << QList<QVariant>{7} << words("b.any(7) c.ping e.any(7) f.ping g.fn(7)");
    QTest::newRow("no arguments") << QList<QVariant>{} << words("c.ping f.ping g.fn()");
    // No conversion is made: a string where take expects an int skips it, both by name and as a
    // member.
    QTest::newRow("string for int") << QList<QVariant>{QStringLiteral("7"), QStringLiteral("x")}
                                    << words("b.any(7) c.ping e.any(7) f.ping g.fn(7,x)");
    QTest::newRow("double for int") << QList<QVariant>{7.0, QStringLiteral("x")}
                                    << words("b.any(7) c.ping e.any(7) f.ping g.fn(7,x)");
    QTest::newRow("bytes for string") << QList<QVariant>{7, QByteArray("x")}
                                      << words("b.any(7) c.ping e.any(7) f.ping g.fn(7,x)");
    // An invalid QVariant converts to an empty string, hence "b.any()" and "g.fn(,x)".
    QTest::newRow("invalid variant for int") << QList<QVariant>{QVariant(), QStringLiteral("x")}
                                             << words("b.any() c.ping e.any() f.ping g.fn(,x)");
}

// A subscriber whose slot cannot take the message's arguments is skipped, silently, and the
// others are still called.
void tst_Messages::arguments()
{
    QFETCH(QList<QVariant>, args);
    QFETCH(QStringList, calls);

    // Subscribed in this order, so the log lists the calls in the same order.
    bus->subscribe("a.take");
    bus->subscribe("b.any");
    bus->subscribe("c.ping");
    bus->subscribe("d->take");
    bus->subscribe("e->any");
    bus->subscribe("f->ping");
    bus->subscribe("g()");
    bus->emitMessage("audio/changed", args);
    QCOMPARE(bus->takeLog(), calls);
}

void tst_Messages::argumentsChangedBySlot_data()
{
    QTest::addColumn<int>("index"); // of the argument replaced, -1 for the whole list
    QTest::addColumn<QList<QVariant>>("replacement");
    QTest::addColumn<QStringList>("calls");

    // d and e come after c's change, so they see {8, "y"}; a and b already had {7, "x"}.
    QTest::newRow("the list replaced") << -1 << QList<QVariant>{8, QString::fromLatin1("y")}
                                       << words("a.take(7,x) b.take(7,x) c.act d.take(8,y) e.fn(8,y)");
    // With an empty list take is skipped for d, and the function logs no arguments.
    QTest::newRow("the list emptied") << -1 << QList<QVariant>{} << words("a.take(7,x) b.take(7,x) c.act e.fn()");
    QTest::newRow("an argument of its type") << 1 << QList<QVariant>{QString::fromLatin1("y")}
                                             << words("a.take(7,x) b.take(7,x) c.act d.take(7,y) e.fn(7,y)");
    // A QByteArray where take expects a QString makes d's slot skipped, as in arguments().
    QTest::newRow("an argument of another type") << 1 << QList<QVariant>{QByteArray("y")}
                                                 << words("a.take(7,x) b.take(7,x) c.act e.fn(7,y)");
}

// A slot that changes the list the emitter passed, after two subscribers had the message: the
// later ones get the list as it is now, and nothing reads what the change freed.
void tst_Messages::argumentsChangedBySlot()
{
    QFETCH(int, index);
    QFETCH(QList<QVariant>, replacement);
    QFETCH(QStringList, calls);

    QList<QVariant> emitted{7, QString::fromLatin1("x")};
    // emitted is the very list passed to emitSignalMessage below; c's action changes it after a
    // and b were called, replacing the whole list when index is -1 and one element otherwise.
    bus->receiver("c")->action = [&] {
        if (index < 0)
            emitted = replacement;
        else
            emitted[index] = replacement.first();
    };
    for (const char *line : {"a.take", "b.take", "c.act", "d.take", "e()"})
        bus->subscribe(line);
    bus->server.emitSignalMessage(QStringLiteral("audio"), QStringLiteral("changed"), emitted);
    QCOMPARE(bus->takeLog(), calls);
}

void tst_Messages::unknownSlot_data()
{
    QTest::addColumn<QByteArray>("slot");

    // Names connectSignal must not resolve to a slot of Receiver: unknown, inherited from QObject,
    // a signal, with parentheses, in another case, or empty.
    QTest::newRow("no such method") << QByteArray("missing");
    QTest::newRow("QObject's own slot") << QByteArray("deleteLater");
    QTest::newRow("QObject's own signal") << QByteArray("destroyed");
    QTest::newRow("QObject's own property signal") << QByteArray("objectNameChanged");
    QTest::newRow("with a parameter list") << QByteArray("ping()");
    QTest::newRow("other case") << QByteArray("Ping");
    QTest::newRow("empty name") << QByteArray("");
}

void tst_Messages::unknownSlot()
{
    QFETCH(QByteArray, slot);

    Receiver *a = bus->receiver("a");
    bus->server.connectSignal(QStringLiteral("audio"), QStringLiteral("changed"), a, slot.constData());

    // Exactly one critical message with this text is expected, then cleared so cleanup() does not
    // count it as unexpected.
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).type, QtCriticalMsg);
    QCOMPARE(messages.at(0).text, QStringLiteral("KaBusServer::connectSignal  can't found slot:  ") + latin1(slot.constData()));
    messages.clear();
    // A slot that was not found leaves no record.
    QVERIFY(bus->records().isEmpty());

    bus->emitMessage();
    QVERIFY(bus->takeLog().isEmpty());
}

void tst_Messages::silentNoOps_data()
{
    QTest::addColumn<Action>("action");

    // Captured by value into the row lambdas, which outlive this function.
    const QString audio = QStringLiteral("audio");
    const QString changed = QStringLiteral("changed");
    QTest::newRow("disconnect an unknown slot") << Action([](Bus &bus) { bus.unsubscribe("a.missing"); });
    QTest::newRow("disconnect deleteLater") << Action([](Bus &bus) { bus.unsubscribe("a.deleteLater"); });
    QTest::newRow("disconnect a slot never subscribed") << Action([](Bus &bus) { bus.unsubscribe("a.pong"); });
    QTest::newRow("disconnect under other names") << Action([](Bus &bus) { bus.unsubscribe("a.ping audio/muted"); });
    QTest::newRow("disconnect another receiver") << Action([](Bus &bus) { bus.unsubscribe("b.ping"); });
    // Each row must leave the table, the log and the message list as they were.
    QTest::newRow("disconnect a null receiver") << Action([=](Bus &bus) {
        bus.server.disconnectSignal(audio, changed, nullptr, "ping");
    });
    QTest::newRow("connect a null receiver") << Action([=](Bus &bus) {
        bus.server.connectSignal(audio, changed, nullptr, "ping");
    });
    QTest::newRow("connect a null receiver to an unknown slot") << Action([=](Bus &bus) {
        bus.server.connectSignal(audio, changed, nullptr, "missing");
    });
    QTest::newRow("disconnect a null slot name") << Action([=](Bus &bus) {
        bus.server.disconnectSignal(audio, changed, bus.receiver("a"), nullptr);
    });
    // Emitting names nobody subscribed to calls no one and writes no message.
    QTest::newRow("emit with no subscriber") << Action([](Bus &bus) { bus.emitMessage("video/changed"); });
}

// Operations that find nothing to do change nothing and write nothing.
void tst_Messages::silentNoOps()
{
    QFETCH(Action, action);

    // Every row starts from a single a.ping subscription, which must still receive the next
    // message after the row's action.
    bus->subscribe("a.ping");
    action(*bus);
    QVERIFY(messages.isEmpty());
    QCOMPARE(bus->records(), QStringList{QStringLiteral("a.ping audio/changed")});
    QVERIFY(bus->takeLog().isEmpty());

    bus->emitMessage();
    QCOMPARE(bus->takeLog(), words("a.ping"));
}

void tst_Messages::disconnectRemovesFirstMatchOnly()
{
    bus->subscribe("a.ping");
    bus->subscribe("b.ping");
    bus->subscribe("a.pong");
    bus->subscribe("a.ping audio/muted");
    // connectSignal never makes two equal records; put one in by hand to see which one goes.
    bus->server.connections.append(bus->server.connections.at(0));

    // Removes only the first a.ping audio/changed record; the copy at the end stays and is still
    // called, as the next emit shows.
    bus->unsubscribe("a.ping");
    QCOMPARE(bus->records(), (QStringList{QStringLiteral("b.ping audio/changed"), QStringLiteral("a.pong audio/changed"),
                                          QStringLiteral("a.ping audio/muted"), QStringLiteral("a.ping audio/changed")}));
    bus->emitMessage();
    QCOMPARE(bus->takeLog(), words("b.ping a.pong a.ping"));

    // This time the copy goes; the a.ping record under audio/muted matches other names and is left
    // alone.
    bus->unsubscribe("a.ping");
    bus->emitMessage();
    QCOMPARE(bus->takeLog(), words("b.ping a.pong"));
    bus->emitMessage("audio/muted");
    QCOMPARE(bus->takeLog(), words("a.ping"));
}

// Slots run in the emitter's thread, whatever thread their receiver belongs to.
void tst_Messages::deliveryIgnoresThreadAffinity()
{
    QThread thread;
    Receiver *a = bus->receiver("a");
    // The thread is never started; only the receiver's affinity changes, and the slot is still
    // expected to run here.
    a->moveToThread(&thread);
    bus->subscribe("a.where");
    bus->emitMessage();
    QCOMPARE(bus->takeLog(), words("a.here"));
    // Deleted here, before thread is destroyed at the end of this function; Bus's destructor then
    // finds its QPointer null.
    delete a;
}

void tst_Messages::processWideServer()
{
    // The process-wide server may already hold connections made elsewhere, so the test compares
    // the table size with the size before instead of expecting it to be empty.
    KaBusServer *server = kaBus();
    QVERIFY(server);
    const auto before = server->connections.size();
    Receiver *a = bus->receiver("a");
    server->connectSignal(QStringLiteral("audio"), QStringLiteral("changed"), a, "ping");
    server->emitSignalMessage(QStringLiteral("audio"), QStringLiteral("changed"), {});
    server->disconnectSignal(QStringLiteral("audio"), QStringLiteral("changed"), a, "ping");
    // After the disconnect this second message must reach nobody, so the log holds one "a.ping".
    server->emitSignalMessage(QStringLiteral("audio"), QStringLiteral("changed"), {});
    QCOMPARE(bus->takeLog(), words("a.ping"));
    QCOMPARE(server->connections.size(), before);
}

void tst_Messages::watcherHearsMessages_data()
{
    QTest::addColumn<QString>("watched");
    QTest::addColumn<bool>("processWide");
    QTest::addColumn<QStringList>("calls");

    // An empty service name is expected to make the watcher hear every service; the last row emits
    // on the Bus's own server, which the watcher does not hear.
    QTest::newRow("its service") << latin1("audio") << true << words("a.ping heard:audio/changed(7)");
    QTest::newRow("every service") << QString() << true
                                   << words("a.ping heard:audio/changed(7) heard:video/muted(7)");
    QTest::newRow("a bus other than kaBus()") << QString() << false << words("a.ping");
}

// A watcher hears the messages of the process-wide bus once their subscribers have had them.
void tst_Messages::watcherHearsMessages()
{
    QFETCH(QString, watched);
    QFETCH(bool, processWide);
    QFETCH(QStringList, calls);

    KaBusServer *server = processWide ? kaBus() : &bus->server;
    KaBusServiceWatcher watcher(watched);
    // Logs each heard message with its first argument, e.g. "heard:audio/changed(7)", into the
    // same log as the slots, so the order of subscriber and watcher is visible.
    connect(&watcher, &KaBusServiceWatcher::messageEmitted, this,
            [this](const QString &service, const QString &signal, const QList<QVariant> &args) {
                bus->log.append(QStringLiteral("heard:%1/%2(%3)").arg(service, signal, args.value(0).toString()));
            });
    Receiver *a = bus->receiver("a");
    server->connectSignal(QStringLiteral("audio"), QStringLiteral("changed"), a, "ping");
    server->emitSignalMessage(QStringLiteral("audio"), QStringLiteral("changed"), {7});
    server->emitSignalMessage(QStringLiteral("video"), QStringLiteral("muted"), {7});
    // Disconnected here because a is deleted at cleanup while the process-wide server lives on.
    server->disconnectSignal(QStringLiteral("audio"), QStringLiteral("changed"), a, "ping");
    QCOMPARE(bus->takeLog(), calls);
}

void tst_Messages::destroyedBeforeDelivery_data()
{
    QTest::addColumn<QString>("names");
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("matching message") << latin1("audio/changed") << words("a.ping c.ping");
    QTest::newRow("message nobody listens to") << latin1("video/changed") << QStringList();
}

// A destroyed receiver is never called, and any outermost delivery that comes across its record
// removes it, whatever names it carries.
void tst_Messages::destroyedBeforeDelivery()
{
    QFETCH(QString, names);
    QFETCH(QStringList, calls);

    bus->subscribe("a.ping");
    bus->subscribe("b.ping");
    bus->subscribe("c.ping");
    // The record stays in the table, shown as "-", until a delivery removes it.
    delete bus->receiver("b");
    QCOMPARE(bus->records().at(1), QStringLiteral("-.ping audio/changed"));

    // Even "video/changed", which matches no record, is expected to remove the dead record, since
    // the outermost delivery passes every record.
    bus->emitMessage(names.toLatin1().constData());
    QCOMPARE(bus->takeLog(), calls);
    QCOMPARE(bus->records(), (QStringList{QStringLiteral("a.ping audio/changed"), QStringLiteral("c.ping audio/changed")}));
}

void tst_Messages::destroyedByEarlierSlot()
{
    bus->subscribe("a.act");
    bus->subscribe("b.ping");
    bus->subscribe("c.ping");
    // a's slot deletes c before the walk reaches c's record, so c is not called and the same
    // delivery removes its record.
    bus->receiver("a")->action = [this] { delete bus->receiver("c"); };

    bus->emitMessage();
    QCOMPARE(bus->takeLog(), words("a.act b.ping"));
    QCOMPARE(bus->records(), (QStringList{QStringLiteral("a.act audio/changed"), QStringLiteral("b.ping audio/changed")}));
}

// The delivery had already passed the record when its receiver died, so it saw nothing stale:
// the record waits for the next outermost delivery.
void tst_Messages::destroyedAfterItsVisit()
{
    bus->subscribe("a.ping");
    bus->subscribe("b.act");
    bus->receiver("b")->action = [this] { delete bus->receiver("a"); };

    bus->emitMessage();
    QCOMPARE(bus->takeLog(), words("a.ping b.act"));
    QCOMPARE(bus->records(), (QStringList{QStringLiteral("-.ping audio/changed"), QStringLiteral("b.act audio/changed")}));

    // Matches nothing, yet as an outermost delivery it passes the dead record and removes it.
    bus->emitMessage("video/changed");
    QVERIFY(bus->takeLog().isEmpty());
    QCOMPARE(bus->records(), QStringList{QStringLiteral("b.act audio/changed")});
}

// Only the nested delivery, which never purges, came across the dead record.
void tst_Messages::destroyedSeenOnlyByNestedDelivery()
{
    bus->subscribe("c.ping");
    bus->subscribe("a.act");
    bus->subscribe("m.ping audio/muted");
    // The outer walk already passed c's record (index 0) when c is deleted; the nested emit then
    // passes it too, but a nested walk leaves it in place.
    bus->receiver("a")->action = [this] {
        delete bus->receiver("c");
        bus->emitMessage("audio/muted");
    };

    bus->emitMessage();
    QCOMPARE(bus->takeLog(), words("c.ping a.act m.ping"));
    QCOMPARE(bus->records().size(), 3);
    QCOMPARE(bus->records().at(0), QStringLiteral("-.ping audio/changed"));

    // This outermost delivery passes the dead record first and removes it.
    bus->emitMessage();
    QCOMPARE(bus->takeLog(), words("a.act m.ping"));
    QCOMPARE(bus->records(), (QStringList{QStringLiteral("a.act audio/changed"), QStringLiteral("m.ping audio/muted")}));
}

void tst_Messages::nestedDelivery()
{
    bus->subscribe("a.act");
    bus->subscribe("b.ping");
    bus->subscribe("m.ping audio/muted");
    bus->subscribe("n.pong audio/muted");
    // Set by d's slot during the nested delivery; -1 would show the slot never ran.
    int innerDepth = -1;
    bus->receiver("a")->action = [this] { bus->emitMessage("audio/muted"); };
    // Subscribed after a's action was set; the order of setup does not affect the table order
    // checked below.
    bus->subscribe("d.act audio/muted");
    bus->receiver("d")->action = [&] { innerDepth = bus->server.emitDepth; };

    bus->emitMessage();
    // The whole nested delivery (m, n, d under audio/muted) runs inside a's slot, before the outer
    // walk goes on to b.
    QCOMPARE(bus->takeLog(), words("a.act m.ping n.pong d.act b.ping"));
    // 2 because d runs inside the nested emit, which runs inside the outer one.
    QCOMPARE(innerDepth, 2);
    QCOMPARE(bus->server.emitDepth, 0);
    // Expected empty again once both deliveries have returned.
    QVERIFY(!bus->server.deliveries);
}

// A slot that emits the very message it is receiving: the inner walk starts from the first
// record again, and the outer one resumes where it was.
void tst_Messages::reentrantDelivery()
{
    bus->subscribe("a.act");
    bus->subscribe("b.ping");
    bool again = true;
    // again lets only the first call of the slot emit, so the nesting stops at one level.
    bus->receiver("a")->action = [&] {
        if (std::exchange(again, false))
            bus->emitMessage();
    };

    bus->emitMessage();
    // Outer a.act, inner a.act, inner b.ping, then the outer walk resumes with b.ping.
    QCOMPARE(bus->takeLog(), words("a.act a.act b.ping b.ping"));
}

void tst_Messages::subscribeDuringDelivery()
{
    bus->subscribe("a.act");
    bus->subscribe("b.ping");
    // The record added during the first delivery is not called in it, only in the next one.
    bus->receiver("a")->action = [this] { bus->subscribe("n.ping"); };

    bus->emitMessage();
    QCOMPARE(bus->takeLog(), words("a.act b.ping"));
    bus->emitMessage();
    QCOMPARE(bus->takeLog(), words("a.act b.ping n.ping"));
    QCOMPARE(bus->records().size(), 3);
}

// The table grows (and moves, with Qt 6) under the running walk; the records after the slot must
// still be read correctly. AddressSanitizer catches any use of a record kept across the slot.
void tst_Messages::subscribeHundredsDuringDelivery()
{
    constexpr int count = 500;
    bus->subscribe("a.act");
    bus->subscribe("b.pong");
    bus->subscribe("c.take");
    bus->receiver("a")->action = [this] {
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("n%1").arg(i);
            // Even i go under audio/muted and odd i under audio/changed, so 250 of the 500 new
            // records match; n1 is the first of them.
            bus->subscribe(name + (i % 2 ? QStringLiteral(".ping") : QStringLiteral(".ping audio/muted")));
        }
    };

    bus->emitMessage("audio/changed", {3, QStringLiteral("y")});
    QCOMPARE(bus->takeLog(), words("a.act b.pong c.take(3,y)"));
    QCOMPARE(bus->records().size(), 3 + count);

    // Cleared so the second emit adds no more records.
    bus->receiver("a")->action = nullptr;
    bus->emitMessage("audio/changed", {3, QStringLiteral("y")});
    const QStringList calls = bus->takeLog();
    // 3 old subscribers plus 250 matching new ones; the last match is n499.
    QCOMPARE(calls.size(), 3 + count / 2);
    QCOMPARE(calls.mid(0, 4), words("a.act b.pong c.take(3,y) n1.ping"));
    QCOMPARE(calls.last(), QStringLiteral("n%1.ping").arg(count - 1));
}

void tst_Messages::disconnectDuringDelivery_data()
{
    QTest::addColumn<QStringList>("subscriptions");
    QTest::addColumn<Action>("action");
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("second");

    // a removes its own record: the walk still reaches b and c; the next delivery starts at b.
    QTest::newRow("itself") << words("a.act b.ping c.ping") << Action([](Bus &bus) { bus.unsubscribe("a.act"); })
                            << words("a.act b.ping c.ping") << words("b.ping c.ping");
    QTest::newRow("itself and a later record")
        << words("a.act b.ping c.ping d.ping") << Action([](Bus &bus) {
               bus.unsubscribe("a.act");
               bus.unsubscribe("c.ping");
           })
        << words("a.act b.ping d.ping") << words("b.ping d.ping");
    QTest::newRow("an earlier record") << words("b.ping a.act c.ping") << Action([](Bus &bus) { bus.unsubscribe("b.ping"); })
                                       << words("b.ping a.act c.ping") << words("a.act c.ping");
    // b's record goes before the walk reaches it, so b is skipped in this delivery too.
    QTest::newRow("the next record") << words("a.act b.ping c.ping") << Action([](Bus &bus) { bus.unsubscribe("b.ping"); })
                                     << words("a.act c.ping") << words("a.act c.ping");
    // b was called before a ran; c goes before its turn, so the second delivery calls nobody.
    QTest::newRow("every record") << words("b.ping a.act c.ping") << Action([](Bus &bus) {
        bus.unsubscribe("a.act");
        bus.unsubscribe("b.ping");
        bus.unsubscribe("c.ping");
    }) << words("b.ping a.act") << QStringList();
    // The new a.act record is added at the end and is not called in this delivery; the next one
    // calls b, then the new a.
    QTest::newRow("itself, then subscribes again")
        << words("a.act b.ping") << Action([](Bus &bus) {
               bus.unsubscribe("a.act");
               bus.subscribe("a.act");
           })
        << words("a.act b.ping") << words("b.ping a.act");
    QTest::newRow("a later record, then subscribes another")
        << words("a.act b.ping c.ping") << Action([](Bus &bus) {
               bus.unsubscribe("b.ping");
               bus.subscribe("n.ping");
           })
        << words("a.act c.ping") << words("a.act c.ping n.ping");
    QTest::newRow("subscribes another, then unsubscribes it")
        << words("a.act b.ping c.ping") << Action([](Bus &bus) {
               bus.subscribe("n.ping");
               bus.unsubscribe("n.ping");
           })
        << words("a.act b.ping c.ping") << words("a.act b.ping c.ping");
    // o's record is added during the delivery and not called in it; in the next one it is called
    // after c.
    QTest::newRow("subscribes two, then unsubscribes the first")
        << words("a.act b.ping c.ping") << Action([](Bus &bus) {
               bus.subscribe("n.ping");
               bus.subscribe("o.ping");
               bus.unsubscribe("n.ping");
           })
        << words("a.act b.ping c.ping") << words("a.act b.ping c.ping o.ping");
    QTest::newRow("a record under other names")
        << QStringList{QStringLiteral("m.ping audio/muted"), QStringLiteral("a.act"), QStringLiteral("b.ping")}
        << Action([](Bus &bus) { bus.unsubscribe("m.ping audio/muted"); }) << words("a.act b.ping") << words("a.act b.ping");
    QTest::newRow("a function, itself") << words("a() b.ping c->ping") << Action([](Bus &bus) { bus.unsubscribe("a()"); })
                                        << words("a.fn() b.ping c.ping") << words("b.ping c.ping");
    QTest::newRow("a member, the next function") << words("a->act b() c.ping") << Action([](Bus &bus) { bus.unsubscribe("b()"); })
                                                 << words("a.act c.ping") << words("a.act c.ping");
    QTest::newRow("a function, a later member and itself")
        << words("a() b->ping c->ping") << Action([](Bus &bus) {
               bus.unsubscribe("c->ping");
               bus.unsubscribe("a()");
           })
        << words("a.fn() b.ping") << words("b.ping");
    // Deleting a also takes away the function it is the context of and the member subscription
    // a->ping, so only b remains.
    QTest::newRow("a function, its context")
        << words("a() b.ping a->ping") << Action([](Bus &bus) { delete bus.receiver("a"); }) << words("a.fn() b.ping")
        << words("b.ping");
    // b dies before its function's record is reached, so the function is not called.
    QTest::newRow("a slot, a later function's context")
        << words("a.act b() c.ping") << Action([](Bus &bus) { delete bus.receiver("b"); }) << words("a.act c.ping")
        << words("a.act c.ping");
}

// A slot that unsubscribes records makes the delivery skip nobody else and call nobody twice.
void tst_Messages::disconnectDuringDelivery()
{
    QFETCH(QStringList, subscriptions);
    QFETCH(Action, action);
    QFETCH(QStringList, first);
    QFETCH(QStringList, second);

    for (const QString &line : std::as_const(subscriptions))
        bus->subscribe(line);
    // A copy of the pointer, so the lambda does not capture this; action is captured by value for
    // the same reason.
    Bus *b = bus;
    bus->receiver("a")->action = [b, action] { action(*b); };

    bus->emitMessage();
    QCOMPARE(bus->takeLog(), first);
    bus->emitMessage();
    QCOMPARE(bus->takeLog(), second);
}

// Both the nested walk and the outer one stay in step when a record behind them goes.
void tst_Messages::disconnectDuringNestedDelivery()
{
    bus->subscribe("a.ping");
    bus->subscribe("b.act");
    bus->subscribe("c.ping");
    bus->subscribe("m.ping audio/muted");
    bus->subscribe("n.act audio/muted");
    bus->subscribe("o.ping audio/muted");
    bus->receiver("b")->action = [this] { bus->emitMessage("audio/muted"); };
    // Runs inside the nested delivery, removing a.ping (already passed by the outer walk) and
    // m.ping (already passed by the nested walk).
    bus->receiver("n")->action = [this] {
        bus->unsubscribe("a.ping");
        bus->unsubscribe("m.ping audio/muted");
    };

    bus->emitMessage();
    // Neither walk skips o or c, and neither calls anyone twice.
    QCOMPARE(bus->takeLog(), words("a.ping b.act m.ping n.act o.ping c.ping"));
    QVERIFY(!bus->server.deliveries);
    bus->emitMessage();
    // n's action runs again, but those unsubscriptions now find nothing.
    QCOMPARE(bus->takeLog(), words("b.act n.act o.ping c.ping"));
}

void tst_Messages::throwingSlot_data()
{
    QTest::addColumn<bool>("nested");

    QTest::newRow("outermost delivery") << false;
    QTest::newRow("nested delivery") << true;
}

// An exception from a slot passes through the bus and leaves it consistent: the depth is back
// to zero, so a later delivery still purges the dead record this one never got to purge.
void tst_Messages::throwingSlot()
{
    QFETCH(bool, nested);

    // d is deleted below, so the table starts with a dead record that the thrown-out delivery does
    // not get to remove.
    bus->subscribe("d.ping");
    bus->subscribe("a.ping");
    // Outermost row: b throws. Nested row: b's action emits audio/muted, and m throws inside that
    // nested delivery, through both.
    bus->subscribe(nested ? "b.act" : "b.fail");
    bus->subscribe("c.ping");
    bus->subscribe("m.fail audio/muted");
    bus->receiver("b")->action = [this] { bus->emitMessage("audio/muted"); };
    delete bus->receiver("d");

    bool thrown = false;
    try {
        bus->emitMessage();
    } catch (const std::runtime_error &) {
        thrown = true;
    }
    QVERIFY(thrown);
    QCOMPARE(bus->takeLog(), nested ? words("a.ping b.act m.fail") : words("a.ping b.fail"));
    QCOMPARE(bus->server.emitDepth, 0);
    QVERIFY(!bus->server.deliveries);
    // Still five records: the dead d record remains, since the thrown delivery did not remove it.
    QCOMPARE(bus->records().size(), 5);

    // The thrower goes, so the next delivery runs to the end and removes the dead record.
    bus->unsubscribe(nested ? "b.act" : "b.fail");
    bus->emitMessage();
    QCOMPARE(bus->takeLog(), words("a.ping c.ping"));
    QCOMPARE(bus->records(), (QStringList{QStringLiteral("a.ping audio/changed"), QStringLiteral("c.ping audio/changed"),
                                          QStringLiteral("m.fail audio/muted")}));
}

void tst_Messages::queuedDelivery_data()
{
    QTest::addColumn<QByteArray>("slot");
    QTest::addColumn<QList<int>>("types");
    QTest::addColumn<bool>("inWorker");
    QTest::addColumn<QList<QVariant>>("args");
    // now is the log right after emitting, calls made in the emitter's thread; later is what the
    // worker and the event loop add after settle().
    QTest::addColumn<QStringList>("now");
    QTest::addColumn<QStringList>("later");

    const QByteArray where("where");
    const QByteArray take("take");
    const QList<QVariant> none;
    const QList<QVariant> sevenX{7, QStringLiteral("x")};
    const int direct = Qt::DirectConnection;
    const int queued = Qt::QueuedConnection;
    const int automatic = Qt::AutoConnection;
    QTest::newRow("queued, receiver in the bus thread")
        << where << QList<int>{queued} << false << none << QStringList() << words("a.here");
    QTest::newRow("queued, receiver in a worker")
        << where << QList<int>{queued} << true << none << QStringList() << words("a.elsewhere");
    QTest::newRow("auto, receiver in the bus thread")
        << where << QList<int>{automatic} << false << none << words("a.here") << QStringList();
    QTest::newRow("auto, receiver in a worker")
        << where << QList<int>{automatic} << true << none << QStringList() << words("a.elsewhere");
    // A direct connection runs in the emitting thread even though the listener lives in the
    // worker.
    QTest::newRow("direct, receiver in a worker")
        << where << QList<int>{direct} << true << none << words("a.here") << QStringList();
    QTest::newRow("unique or'ed in")
        << where << QList<int>{queued | Qt::UniqueConnection} << true << none << QStringList()
        << words("a.elsewhere");
    // The second subscription of the same slot is ignored, so the first connection type decides.
    QTest::newRow("direct, then queued: the first stays")
        << where << QList<int>{direct, queued} << true << none << words("a.here") << QStringList();
    QTest::newRow("queued, then direct: the first stays")
        << where << QList<int>{queued, direct} << true << none << QStringList() << words("a.elsewhere");
    QTest::newRow("queued, exact types")
        << take << QList<int>{queued} << true << sevenX << QStringList() << words("a.take(7,x)");
    QTest::newRow("queued, extra arguments")
        << take << QList<int>{queued} << true << (sevenX + QList<QVariant>{true}) << QStringList()
        << words("a.take(7,x)");
    // A queued delivery makes the same argument check as a direct one, so nothing runs either now
    // or later.
    QTest::newRow("queued, string for int")
        << take << QList<int>{queued} << true << QList<QVariant>{QStringLiteral("7"), QStringLiteral("x")}
        << QStringList() << QStringList();
    QTest::newRow("queued, too few arguments")
        << take << QList<int>{queued} << true << QList<QVariant>{7} << QStringList() << QStringList();
    QTest::newRow("auto, bytes for string, in the bus thread")
        << take << QList<int>{automatic} << false << QList<QVariant>{7, QByteArray("x")} << QStringList()
        << QStringList();
    // Neither now nor later is any call expected for a blocking queued subscription.
    QTest::newRow("blocking queued is refused")
        << where << QList<int>{Qt::BlockingQueuedConnection} << true << none << QStringList() << QStringList();
    const QByteArray function("()");
    QTest::newRow("function, queued, context in a worker")
        << function << QList<int>{queued} << true << sevenX << QStringList() << words("a.fn(elsewhere,2)");
    QTest::newRow("function, auto, context in the bus thread")
        << function << QList<int>{automatic} << false << sevenX << words("a.fn(here,2)") << QStringList();
    QTest::newRow("function, blocking queued is refused")
        << function << QList<int>{Qt::BlockingQueuedConnection} << true << none << QStringList() << QStringList();
    QTest::newRow("member, auto, receiver in a worker")
        << QByteArray("&where") << QList<int>{automatic} << true << none << QStringList() << words("a.elsewhere");
    QTest::newRow("member, queued, exact types")
        << QByteArray("&take") << QList<int>{queued} << true << sevenX << QStringList() << words("a.take(7,x)");
    QTest::newRow("member, queued, string for int")
        << QByteArray("&take") << QList<int>{queued} << true << QList<QVariant>{QStringLiteral("7"), QStringLiteral("x")}
        << QStringList() << QStringList();
}

// Where and when a slot runs, by connection type and the receiver's thread; the argument check
// of a queued delivery is the direct one's.
void tst_Messages::queuedDelivery()
{
    QFETCH(QByteArray, slot);
    QFETCH(QList<int>, types);
    QFETCH(bool, inWorker);
    QFETCH(QList<QVariant>, args);
    QFETCH(QStringList, now);
    QFETCH(QStringList, later);

    Threaded t;
    Listener *a = t.listener(QStringLiteral("a"), inWorker);
    for (int type : std::as_const(types))
        t.subscribe(a, slot.constData(), type);

    // Held before the emit, so nothing queued for the worker can run before now is checked.
    t.worker.hold();
    t.server->emitSignalMessage(QStringLiteral("audio"), QStringLiteral("changed"), args);
    QCOMPARE(t.log.take(), now);
    QCOMPARE(t.settle(), later);
}

void tst_Messages::queuedOrder_data()
{
    // types holds one or two entries; with two, odd messages go under muted to the second
    // subscription.
    QTest::addColumn<QList<int>>("types"); // of a.take under changed, then under muted
    QTest::addColumn<bool>("inWorker");
    QTest::addColumn<bool>("moveHome");

    const int queued = Qt::QueuedConnection;
    const int automatic = Qt::AutoConnection;
    QTest::newRow("queued") << QList<int>{queued} << true << false;
    QTest::newRow("auto") << QList<int>{automatic} << true << false;
    QTest::newRow("queued and auto, receiver in a worker") << QList<int>{queued, automatic} << true << false;
    QTest::newRow("queued and auto, receiver in the bus thread") << QList<int>{queued, automatic} << false << false;
    QTest::newRow("auto, moved into the emitter's thread with messages queued")
        << QList<int>{automatic} << true << true;
}

// One receiver gets every message once, in the order emitted, whichever of its slots it is for.
void tst_Messages::queuedOrder()
{
    QFETCH(QList<int>, types);
    QFETCH(bool, inWorker);
    QFETCH(bool, moveHome);

    constexpr int count = 200;
    Threaded t;
    Listener *a = t.listener(QStringLiteral("a"), inWorker);
    const QString changed = QStringLiteral("changed");
    const QString muted = QStringLiteral("muted");
    t.subscribe(a, "take", types.at(0), changed);
    if (types.size() > 1)
        t.subscribe(a, "take", types.at(1), muted);
    QThread *home = QThread::currentThread();
    // The worker runs this first on release: in the moveHome row it moves a to the main thread
    // before any queued delivery to a can run in the worker.
    t.worker.hold([a, home, moveHome] {
        if (moveHome)
            a->moveToThread(home);
    });

    QStringList expected;
    for (int i = 0; i < count; ++i) {
        // With two subscriptions the messages alternate between changed and muted, yet the
        // expected order is the plain 0, 1, 2, ...
        t.emitTake(i, types.size() > 1 && i % 2 ? muted : changed);
        expected.append(QStringLiteral("a.take(%1,x)").arg(i));
    }
    if (moveHome) {
        t.worker.release();
        t.worker.settle();
        // Nothing ran in the worker, because the worker's first step after release was to move a
        // away.
        QVERIFY(t.log.take().isEmpty());
        // It lives here now, and the direct delivery brings what was queued for it first.
        t.emitTake(count);
        expected.append(QStringLiteral("a.take(%1,x)").arg(count));
    }
    // Calls made during the emits come first, then what settle() lets run; together they must
    // follow the emit order.
    QStringList received = t.log.take();
    received += t.settle();
    QCOMPARE(received, expected);
}

void tst_Messages::queuedGone_data()
{
    QTest::addColumn<ThreadedAction>("gone");
    QTest::addColumn<bool>("inItsThread");
    QTest::addColumn<QStringList>("received"); // of the messages before and after

    const QString audio = QStringLiteral("audio");
    const QString changed = QStringLiteral("changed");
    // The subscription is gone before message 1 gets its turn, and message 2 finds none, so
    // nothing arrives.
    QTest::newRow("unsubscribed") << ThreadedAction([=](Threaded &t) {
        t.server->disconnectSignal(audio, changed, t.listeners.at(0), "take");
    }) << false << QStringList();
    // Message 1 was queued for the old subscription and is dropped; message 2 goes through the new
    // one.
    QTest::newRow("unsubscribed and subscribed again") << ThreadedAction([=](Threaded &t) {
        t.server->disconnectSignal(audio, changed, t.listeners.at(0), "take");
        t.subscribe(t.listeners.at(0), "take", Qt::QueuedConnection);
    }) << false << words("a.take(2,x)");
    // Removing a.ping under muted leaves the take subscription, so both messages arrive.
    QTest::newRow("another subscription of the receiver unsubscribed") << ThreadedAction([=](Threaded &t) {
        t.server->disconnectSignal(audio, QStringLiteral("muted"), t.listeners.at(0), "ping");
    }) << false << words("a.take(1,x) a.take(2,x)");
    // Run inside the worker before the queued delivery, so the listener is gone when its turn
    // comes.
    QTest::newRow("receiver destroyed in its thread")
        << ThreadedAction([](Threaded &t) { delete t.listeners.at(0); }) << true << QStringList();
    // With the server gone, queuedGone skips the second emit.
    QTest::newRow("server destroyed") << ThreadedAction([](Threaded &t) { delete std::exchange(t.server, nullptr); })
                                      << false << QStringList();
}

// A message queued for a subscription that is gone by its turn is not delivered.
void tst_Messages::queuedGone()
{
    QFETCH(ThreadedAction, gone);
    QFETCH(bool, inItsThread);
    QFETCH(QStringList, received);

    Threaded t;
    Listener *a = t.listener(QStringLiteral("a"), true);
    t.subscribe(a, "take", Qt::QueuedConnection);
    t.subscribe(a, "ping", Qt::QueuedConnection, QStringLiteral("muted"));
    // A pointer, because capturing t with [=] would try to copy the whole fixture.
    Threaded *fixture = &t;
    // When inItsThread, gone runs in the worker on release, ahead of the queued message.
    t.worker.hold([=] {
        if (inItsThread)
            gone(*fixture);
    });
    t.emitTake(1);
    if (!inItsThread)
        gone(t);
    QStringList log = t.settle();
    // No second message when the row destroyed the server.
    if (t.server) {
        t.emitTake(2);
        log += t.settle();
    }
    QCOMPARE(log, received);
}

void tst_Messages::postedMessages_data()
{
    QTest::addColumn<int>("posters"); // threads that post; 0: the bus thread itself
    QTest::addColumn<bool>("receiverInWorker");
    QTest::addColumn<bool>("closeFirst");
    QTest::addColumn<bool>("destroyFirst");

    QTest::newRow("from the bus thread") << 0 << false << false << false;
    QTest::newRow("from three threads") << 3 << false << false << false;
    QTest::newRow("from two threads to a receiver in a third") << 2 << true << false << false;
    QTest::newRow("after close()") << 0 << false << true << false;
    QTest::newRow("server destroyed before their turn") << 2 << false << false << true;
}

// Posted messages are emitted from the bus thread's event loop, in each poster's order.
void tst_Messages::postedMessages()
{
    QFETCH(int, posters);
    QFETCH(bool, receiverInWorker);
    QFETCH(bool, closeFirst);
    QFETCH(bool, destroyFirst);

    constexpr int count = 100;
    Threaded t;
    Listener *a = t.listener(QStringLiteral("a"), receiverInWorker);
    // A receiver in the worker needs a queued connection; one in the bus thread is called directly
    // when the posted message is emitted.
    t.subscribe(a, "take", receiverInWorker ? Qt::QueuedConnection : Qt::DirectConnection);
    if (closeFirst)
        t.server->close();

    KaBusServer *server = t.server;
    // Each poster sends 100 messages {i, poster}, so the receiver's log shows who posted each and
    // in which place.
    const auto post = [server](const QString &poster) {
        for (int i = 0; i < count; ++i)
            server->postSignalMessage(QStringLiteral("audio"), QStringLiteral("changed"), {i, poster});
    };
    QStringList names;
    if (posters == 0) {
        names.append(QStringLiteral("bus"));
        post(names.last());
    }
    std::vector<std::thread> threads;
    for (int n = 0; n < posters; ++n) {
        names.append(QStringLiteral("w%1").arg(n));
        threads.emplace_back(post, names.last());
    }
    for (std::thread &thread : threads)
        thread.join();
    // Posting only queues: nothing has been delivered after all posters have finished.
    QVERIFY(t.log.take().isEmpty());
    if (destroyFirst)
        delete std::exchange(t.server, nullptr);

    // Runs the posted emissions on this thread; settle() then lets the worker run queued slots for
    // a receiver there.
    QCoreApplication::sendPostedEvents();
    const QStringList received = t.settle();
    if (destroyFirst) {
        QCOMPARE(received, QStringList());
        return;
    }
    // Every message once; the "after close()" row expects the same full delivery as the others.
    QCOMPARE(received.size(), count * names.size());
    for (const QString &name : std::as_const(names)) {
        QStringList expected;
        for (int i = 0; i < count; ++i)
            expected.append(QStringLiteral("a.take(%1,%2)").arg(i).arg(name));
        // Only the order within one poster is checked, by filtering on the ",<name>)" suffix;
        // messages of different posters may interleave.
        QCOMPARE(received.filter(QStringLiteral(",%1)").arg(name)), expected);
    }
}

void tst_Messages::relayedSignals_data()
{
    QTest::addColumn<RelayAction>("action");
    QTest::addColumn<QStringList>("calls");
    // Whether the service still relays the mixer after the row's action; false also when the
    // service is gone.
    QTest::addColumn<bool>("relaying"); // relaysSignals() afterwards

    QTest::newRow("a signal of the class") << RelayAction([](Relaying &r) { r.mixer->setVolume(65); })
                                          << words("volumeChanged(65)") << true;
    QTest::newRow("a signal of the derived class") << RelayAction([](Relaying &r) { Q_EMIT r.mixer->muted(true); })
                                                  << words("muted(true)") << true;
    QTest::newRow("a string and a variant")
        << RelayAction([](Relaying &r) { Q_EMIT r.mixer->labelled(QStringLiteral("x"), QVariant(2.5)); })
        << words("labelled(x,2.5)") << true;
    // One message with the default filled in, not one per registered signature.
    QTest::newRow("default arguments, once") << RelayAction([](Relaying &r) { Q_EMIT r.mixer->stepped(3); })
                                             << words("stepped(3,1)") << true;
    // objectNameChanged is QObject's own, so no message; the "destroyed" function subscribed by
    // Relaying stays silent as well.
    QTest::newRow("QObject's own signals are not relayed")
        << RelayAction([](Relaying &r) { r.mixer->setObjectName(QStringLiteral("m")); }) << QStringList() << true;
    // The relay function was subscribed first in Relaying's constructor, so it logs before a's
    // slot.
    QTest::newRow("into a slot by name") << RelayAction([](Relaying &r) {
        r.bus.server.connectSignal(QStringLiteral("audio"), QStringLiteral("volumeChanged"), r.bus.receiver("a"), "any");
        r.mixer->setVolume(7);
    }) << words("volumeChanged(7) a.any(7)") << true;
    // The reaction removes itself and sets volume 2 while 1 is being delivered: the whole delivery
    // of 2 runs nested, then a.any(1) finishes the outer one.
    QTest::newRow("the same signal again from a subscriber") << RelayAction([](Relaying &r) {
        r.reactions.insert(QStringLiteral("volumeChanged"), [&r] {
            r.reactions.remove(QStringLiteral("volumeChanged"));
            r.mixer->setVolume(2);
        });
        r.bus.server.connectSignal(QStringLiteral("audio"), QStringLiteral("volumeChanged"), r.bus.receiver("a"), "any");
        r.mixer->setVolume(1);
    }) << words("volumeChanged(1) volumeChanged(2) a.any(2) a.any(1)") << true;
    // The mixer is deleted inside the delivery, yet a still gets 4, and relaysSignals reads false
    // afterwards.
    QTest::newRow("the object destroyed by a subscriber") << RelayAction([](Relaying &r) {
        r.reactions.insert(QStringLiteral("volumeChanged"), [&r] { delete r.mixer.data(); });
        r.bus.server.connectSignal(QStringLiteral("audio"), QStringLiteral("volumeChanged"), r.bus.receiver("a"), "any");
        r.mixer->setVolume(4);
        QVERIFY(!r.mixer);
    }) << words("volumeChanged(4) a.any(4)") << false;
    // After close() the second setVolume produces no message; a is not subscribed in this row.
    QTest::newRow("the bus closed by a subscriber") << RelayAction([](Relaying &r) {
        r.reactions.insert(QStringLiteral("volumeChanged"), [&r] { r.bus.server.close(); });
        r.mixer->setVolume(4);
        r.mixer->setVolume(5);
    }) << words("volumeChanged(4)") << false;
    QTest::newRow("the service removed") << RelayAction([](Relaying &r) {
        r.bus.server.removeService(QStringLiteral("audio"));
        r.mixer->setVolume(4);
    }) << QStringList() << false;
    // Registering the interface again stops the relay, so volume 4 is not logged until
    // relaySignals is called once more.
    QTest::newRow("the interface registered anew") << RelayAction([](Relaying &r) {
        r.service->registerInterface(QStringLiteral("mixer"), r.mixer);
        r.mixer->setVolume(4);
        QVERIFY(r.service->relaySignals(QStringLiteral("mixer")));
        r.mixer->setVolume(5);
    }) << words("volumeChanged(5)") << true;
    // Relaying an interface that is already relayed returns true and does not double the messages.
    QTest::newRow("relayed twice, delivered once") << RelayAction([](Relaying &r) {
        QVERIFY(r.service->relaySignals(QStringLiteral("mixer")));
        r.mixer->setVolume(6);
    }) << words("volumeChanged(6)") << true;
    QTest::newRow("an unknown interface") << RelayAction([](Relaying &r) {
        QVERIFY(!r.service->relaySignals(QStringLiteral("nope")));
        QVERIFY(!r.service->relaysSignals(QStringLiteral("nope")));
    }) << QStringList() << true;
}

// An interface's own Qt signals become messages of its service, in the emitting call.
void tst_Messages::relayedSignals()
{
    QFETCH(RelayAction, action);
    QFETCH(QStringList, calls);
    QFETCH(bool, relaying);

    Relaying r(*bus);
    // Info output of the kabus.calls category is on only around relaySignals, so its note on the
    // opaque signal is written and recorded.
    QLoggingCategory::setFilterRules(QStringLiteral("kabus.calls.info=true"));
    QVERIFY(r.service->relaySignals(QStringLiteral("mixer")));
    QLoggingCategory::setFilterRules(QString());
    // The signal that no QVariant can carry is passed over, and says so once.
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.takeFirst().text, QStringLiteral("relaySignals: opaque(Opaque*) of interface mixer of service audio "
                                                       "is not relayed: parameter 1 has type Opaque*, which a QVariant cannot hold"));
    // Must add nothing to the log, since opaque is not relayed; the check after the row's action
    // would show it.
    Q_EMIT r.mixer->opaque(nullptr);

    action(r);
    QCOMPARE(bus->takeLog(), calls);
    // r.service is tested first because removing the service may leave the QPointer null.
    QCOMPARE(r.service && r.service->relaysSignals(QStringLiteral("mixer")), relaying);
}

// Runs the test with a QCoreApplication, so no GUI is needed; the event loop functions used above
// work with it.
QTEST_GUILESS_MAIN(tst_Messages)
#include "tst_messages.moc"
