// Drives the bus's public interface from fuzz bytes. The same driver runs under libFuzzer
// (fuzz_kabus) and in the replay test over the kept inputs (tst_fuzzreplay).
//
// The bytes choose operations; every operation that the bus can observe is mirrored in a small
// model, and the bus's tables are compared with it after each top-level operation. Objects live
// in two pools: "stable" ones may be handed to the bus as QObject* arguments and are destroyed
// only between operations, "volatile" ones may be destroyed at any time, by slots included.
// (A pointer argument must stay valid while the call that carries it runs; that is the
// caller's duty, not something the bus could check.)
#include "kabusfuzzdriver.h"

#include <kabusinterface.h>
#include <kabusinterfaceadaptor.h>
#include <kabusserver.h>
#include <kabusservice.h>

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMetaMethod>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

// A user type that travels in QVariant arguments, built by argument() case 9 and taken and
// returned by moved().
struct FuzzPoint
{
    int x = 0;
    int y = 0;
};
// Lets QVariant::fromValue() hold a FuzzPoint; run() also registers it with qRegisterMetaType()
// before the first input plays.
Q_DECLARE_METATYPE(FuzzPoint)

// Never declared to the meta-type system: Qt 5 cannot construct it as a return value.
struct FuzzOpaque
{
    int value = 0;
};

namespace {
// Declared here so that act() and actWith() can call back into the running Driver before that
// class is defined; the definition forwards to the driver in `current`.
void runAction(QObject *self, int action);
// Adds in unsigned arithmetic, which wraps modulo 2^32, so the slots below can sum any fuzzed ints
// without signed overflow.
unsigned plus(unsigned a, unsigned b)
{
    return a + b;
}
} // namespace

// The object the bus calls: overloads, a default argument, QVariant and reference parameters,
// pointers, a user type, an enumeration, more than ten parameters, a private slot and a signal.
// act() is where a slot comes back to the bus. No slot dereferences a pointer argument.
class FuzzTarget : public QObject
{
    Q_OBJECT

public:
    // Q_ENUM makes Mode known to the meta-object, so cycle() has an enumeration parameter and
    // argument() case 13 can send one.
    enum Mode { Off, On, Auto };
    Q_ENUM(Mode)

    explicit FuzzTarget(int action)
        : action(action)
    {
    }

    // Which runAction() case this object's act() and actWith() run, taken modulo ActionCount; set
    // at creation and rewritten by operation() case 18.
    int action;

    // Thirteen parameters, more than ten, so argument lists of up to fourteen values from
    // arguments() can both fit and overflow it.
    Q_INVOKABLE int many(int a, int b, int c, int d, int e, int f, int g, int h, int i, int j, int k, int l, int m)
    {
        return int(plus(plus(plus(plus(a, b), plus(c, d)), plus(plus(e, f), plus(g, h))),
                        plus(plus(plus(i, j), plus(k, l)), unsigned(m))));
    }
    Q_INVOKABLE int nine(int a, int b, int c, int d, int e, int f, int g, int h, int i)
    {
        return int(plus(plus(plus(a, b), plus(c, d)), plus(plus(e, f), plus(plus(g, h), unsigned(i)))));
    }
    Q_INVOKABLE FuzzOpaque opaque() const { return FuzzOpaque(); }

public Q_SLOTS:
    // Two overloads share this name; expectedMethod() predicts the one with the higher meta-method
    // index.
    int overloaded(int value) { return value; }
    QString overloaded(const QString &text) { return text; }
    // moc gives a default argument a second meta-method entry with fewer parameters, so this name
    // has two indexes in the class.
    int withDefault(int a, int b = 7) { return int(plus(a, b)); }
    QVariant echo(const QVariant &value) { return value; }
    // A reference parameter: the slot writes its result back into the argument it was given.
    void addTo(int &value) { value = int(plus(value, 1)); }
    void appendTo(QString &text)
    {
        // The cap keeps repeated calls from growing the text without bound.
        if (text.size() < 64)
            text.append(QLatin1Char('!'));
    }
    void replace(QVariant &value) { value = QVariant(42); }
    QVariantList listOf(const QVariantList &list) { return list; }
    QVariantMap mapOf(const QVariantMap &map) { return map; }
    QByteArray bytes(const QByteArray &data) { return data; }
    double half(double value) { return value / 2; }
    bool flag(bool value) { return !value; }
    qlonglong wide(qlonglong value) { return value; }
    QStringList words(const QStringList &list) { return list; }
    // Hands the pointer back untouched, so dangling or null pointers never get dereferenced here.
    QObject *objectOf(QObject *object) { return object; }
    FuzzTarget *targetOf(FuzzTarget *target) { return target; }
    FuzzPoint moved(const FuzzPoint &point, int dx) { return FuzzPoint{int(plus(point.x, dx)), point.y}; }
    // Off goes to On, On to Auto, and Auto back to Off.
    Mode cycle(Mode mode) { return mode == Off ? On : mode == On ? Auto : Off; }
    // The point where a slot re-enters the bus: runAction() may emit, connect, delete this object
    // or throw while the bus is still calling it.
    void act() { runAction(this, action); }
    int actWith(int value, const QString &why)
    {
        runAction(this, action);
        return value + int(why.size() > 0);
    }

Q_SIGNALS:
    // A signal, but still a method above QObject's own, so expectedMethod() can choose it as a
    // slot name.
    void happened(int value, const QString &why);

private Q_SLOTS:
    // A private slot is still a meta-method, and expectedMethod() counts it like any public one.
    int secret(int value) { return ~value; }
};

// Redefines overloaded(QString) with a higher index than the base's and adds only(), so a derived
// class's own method wins the name lookup.
class FuzzDerived : public FuzzTarget
{
    Q_OBJECT

public:
    using FuzzTarget::FuzzTarget;

public Q_SLOTS:
    QString overloaded(const QString &text) { return text.left(8) + text.left(8); }
    void only() {}
};

// Shares the names overloaded and act with FuzzTarget but not its type, so qobject_cast<FuzzTarget
// *> gives null for it.
class FuzzOther : public QObject
{
    Q_OBJECT

public:
    explicit FuzzOther(int action)
        : action(action)
    {
    }

    int action;

public Q_SLOTS:
    int overloaded(int value) { return value; }
    void act() { runAction(this, action); }
};

// Sees every by-name invocation pass through the meta-method form.
class CountingAdaptor : public KaBusInterfaceAdaptor
{
public:
    using KaBusInterfaceAdaptor::KaBusInterfaceAdaptor;
    using KaBusInterfaceAdaptor::invoke;

    // Counts every call of the meta-method form; invokeByName() compares the count before and
    // after to tell whether a by-name call went through it.
    QVariant invoke(const QMetaMethod &method, const QList<QVariant> &args) override
    {
        ++calls;
        return KaBusInterfaceAdaptor::invoke(method, args);
    }

    int calls = 0;
};

namespace {

// The only two message prefixes handleMessage() tolerates; the expected full text is the prefix
// followed by the method name.
const char noSuchSlot[] = "KaBusInterfaceAdaptor::invoke  no such slot:  ";
const char cantFoundSlot[] = "KaBusServer::connectSignal  can't found slot:  ";

// ActionCount matches runAction()'s cases 0 to 13. MaxObjects caps each pool, the adaptors and the
// proxies. MaxDepth limits how deeply slots re-enter, ActionBudget caps slot actions per input,
// and MaxOperations caps top-level operations.
enum { ActionCount = 14, MaxObjects = 16, MaxDepth = 3, ActionBudget = 400, MaxOperations = 400 };

// Reads the fuzz bytes front to back. Once they run out, every read gives 0, so a short input
// plays as if padded with zeros and no read ever fails.
class Input
{
public:
    Input(const uint8_t *data, size_t size)
        : data(data)
        , left(size)
    {
    }

    bool atEnd() const { return left == 0; }
    uint8_t byte()
    {
        if (!left)
            return 0;
        --left;
        return *data++;
    }
    // A choice in [0, count) by modulo, e.g. count 20 and byte 45 give 5. A count of zero or less
    // gives 0 and reads no byte.
    int pick(int count) { return count > 0 ? byte() % count : 0; }
    // Big-endian: the bytes 01 02 03 04 give 0x01020304.
    quint32 word()
    {
        quint32 value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | byte();
        return value;
    }
    quint64 wide() { return (quint64(word()) << 32) | word(); }
    QByteArray bytes(int max)
    {
        // The length runs from 0 to max inclusive, hence max + 1.
        const int count = pick(max + 1);
        QByteArray result;
        for (int i = 0; i < count; ++i)
            result.append(char(byte()));
        return result;
    }

private:
    const uint8_t *data;
    size_t left;
};

// A method name as the bus receives it: possibly a null pointer.
struct Name
{
    QByteArray text;
    // Tells a null pointer apart from an empty "", which get() returns as a real string.
    bool null = false;
    const char *get() const { return null ? nullptr : text.constData(); }
};

// One subscription the bus should hold. The guarded receiver reads null once destroyed, and
// methodIndex is expectedMethod()'s prediction for the slot name.
struct Subscription
{
    QString service;
    QString signal;
    QPointer<QObject> receiver;
    int methodIndex;
};

class Driver
{
public:
    explicit Driver(Input input)
        : in(input)
    {
    }

    void play();
    void runAction(QObject *self, int action);
    void finish();

    // The first broken rule. fail() never overwrites it, but handleMessage() assigns it directly.
    QString failure;
    // Every Qt message of the run; messagesSince() checks the slice written by one call.
    QStringList messages;

private:
    // --- choices made from the input
    QString name();
    Name methodName(const QObject *target);
    QMetaMethod metaMethod(const QObject *target);
    QVariant argument(int depth);
    QList<QVariant> arguments();
    QObject *argumentObject();
    QObject *anyObject();
    QObject *receiver();
    QObject *makeObject(int kind);

    // --- operations, each checked against the model
    void operation();
    void connect(const QString &service, const QString &signal, QObject *receiver, const Name &slot);
    void disconnect(const QString &service, const QString &signal, QObject *receiver, const Name &slot);
    void emitMessage(const QString &service, const QString &signal, QList<QVariant> args);
    void invokeByName(CountingAdaptor *adaptor, QObject *target, const Name &method, const QList<QVariant> &args);
    void addService(const QString &name, const QString &interface, QObject *object);
    void close();
    void introspect();
    void fail(const QString &why)
    {
        if (failure.isEmpty())
            failure = why;
    }
    bool messagesSince(int count, const QStringList &expected, const char *where);
    void checkTables();

    Input in;
    QList<QPointer<QObject>> stable;
    QList<QPointer<QObject>> volatiles;
    std::vector<std::unique_ptr<KaBusInterface>> proxies;
    // Keeps the target in its own guard, so the driver can see when the object an adaptor wraps is
    // gone.
    struct AdaptorEntry
    {
        std::unique_ptr<CountingAdaptor> adaptor;
        QPointer<QObject> target;
    };
    std::vector<AdaptorEntry> adaptors;
    // Expected subscriptions in the bus's order: connect() appends and disconnect() removes the
    // first match, and checkTables() compares order too.
    QList<Subscription> model;
    // The newest service made under each name; close() empties it.
    QHash<QString, QPointer<KaBusService>> services;
    QList<QPointer<KaBusService>> everyService; // those displaced by addService() are ours to destroy
    int modules = 0;
    // How many runAction() calls are nested right now.
    int depth = 0;
    int budget = ActionBudget;
};

// The driver that handleMessage() and slot actions report to; null outside run(), so a stray
// message or slot call then does nothing.
Driver *current = nullptr;

void runAction(QObject *self, int action)
{
    if (current)
        current->runAction(self, action);
}

// The method that the bus must find for a bare name: the highest index among the class's
// methods above QObject's own, compared as whole names.
int expectedMethod(const QObject *object, const char *name)
{
    // A null object or a null name finds nothing, so -1 predicts a failed lookup.
    if (!object || !name)
        return -1;
    const QByteArray wanted(name);
    const QMetaObject *mo = object->metaObject();
    // Scans downward and stops above QObject's methods, so deleteLater or destroyed are never
    // found. Names are compared without parentheses: "overloaded" on a FuzzDerived gives
    // FuzzDerived's overloaded(QString), while a full signature such as "echo(QVariant)" never
    // matches.
    for (int index = mo->methodCount() - 1; index >= QObject::staticMetaObject.methodCount(); --index) {
        QByteArray signature = mo->method(index).methodSignature();
        signature.truncate(signature.indexOf('('));
        if (signature == wanted)
            return index;
    }
    return -1;
}

// Records every message. Any text not starting with one of the two tolerated prefixes fails the
// run, even when it is written from inside a slot.
void handleMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    if (!current)
        return;
    current->messages.append(text);
    if (!text.startsWith(QLatin1String(noSuchSlot)) && !text.startsWith(QLatin1String(cantFoundSlot)))
        current->failure = QStringLiteral("unexpected message: ") + text;
}

// --- choices

QString Driver::name()
{
    // Exact names plus near misses: a null QString, a different case, a trailing space, a leading
    // NUL character and non-ASCII text.
    static const QStringList pool = {
        QStringLiteral("audio"), QStringLiteral("video"), QStringLiteral("mixer"), QStringLiteral("changed"),
        QString(), QStringLiteral("Audio"), QStringLiteral("audio "), QString::fromUtf8("\xc3\xa4udio"),
        QString::fromUtf8("\xe9\x9f\xb3\xe5\xa3\xb0"), QString(QChar(0)) + QStringLiteral("audio"),
    };
    // Pool size plus three choices: the pool's ten entries, then up to twelve raw bytes read as
    // Latin-1, as UTF-8 or as UTF-16.
    const int choice = in.pick(int(pool.size()) + 3);
    if (choice < pool.size())
        return pool.at(choice);
    const QByteArray raw = in.bytes(12);
    switch (choice - int(pool.size())) {
    case 0:
        return QString::fromLatin1(raw);
    case 1:
        return QString::fromUtf8(raw);
    default: {
        // Any UTF-16, lone surrogates included.
        QString text;
        // Pairs of bytes become big-endian code units and an odd last byte is dropped, e.g. 00 61
        // 7A gives the single character U+0061.
        for (int i = 0; i + 1 < raw.size(); i += 2)
            text.append(QChar(ushort((uchar(raw.at(i)) << 8) | uchar(raw.at(i + 1)))));
        return text;
    }
    }
}

// Eight cases: the name of a real method (QObject's included), one of the known names (two cases,
// so twice as likely), a near miss, a full signature, an empty string, raw bytes or a null
// pointer. With no target it draws from FuzzDerived.
Name Driver::methodName(const QObject *target)
{
    static const char *const known[] = {"overloaded", "withDefault", "echo", "addTo", "appendTo", "replace",
                                        "listOf", "mapOf", "bytes", "many", "nine", "opaque", "moved", "cycle",
                                        "objectOf", "targetOf", "act", "actWith", "happened", "secret", "only",
                                        "deleteLater", "destroyed", "objectNameChanged", "_q_reregisterTimers"};
    const QMetaObject *mo = target ? target->metaObject() : &FuzzDerived::staticMetaObject;
    const QMetaMethod some = mo->method(in.pick(mo->methodCount()));
    switch (in.pick(8)) {
    case 0:
        return Name{some.name()};
    case 1:
    case 2:
        return Name{QByteArray(known[in.pick(int(sizeof known / sizeof *known))])};
    case 3: {
        // A near miss: one byte changed, dropped or added.
        QByteArray text = some.name();
        // With empty text the position is 0; the XOR case below then leaves the text alone.
        const int at = text.isEmpty() ? 0 : in.pick(int(text.size()));
        switch (in.pick(4)) {
        case 0:
            if (!text.isEmpty())
                text[at] = char(text.at(at) ^ 0x20);
            break;
        case 1:
            text.chop(1);
            break;
        case 2:
            text.insert(at, char(in.byte()));
            break;
        default:
            text.append(char(in.byte()));
            break;
        }
        return Name{text};
    }
    case 4:
        // A signature with parentheses, which whole-name lookup never matches.
        return Name{some.methodSignature()};
    case 5:
        return Name{QByteArray("")};
    case 6:
        return Name{in.bytes(16)};
    default:
        return Name{QByteArray(), true};
    }
}

QMetaMethod Driver::metaMethod(const QObject *target)
{
    // The class may be unrelated to the target, and a null target leaves an empty slot, so
    // invoke() also gets methods of foreign classes.
    const QMetaObject *classes[] = {target ? target->metaObject() : nullptr, &FuzzTarget::staticMetaObject,
                                    &FuzzDerived::staticMetaObject, &FuzzOther::staticMetaObject,
                                    &QObject::staticMetaObject, &KaBusServer::staticMetaObject};
    const QMetaObject *mo = classes[in.pick(int(sizeof classes / sizeof *classes))];
    // One time in eight, and whenever the empty slot is drawn, the result is an invalid
    // QMetaMethod with a negative index.
    if (!mo || in.pick(8) == 0)
        return QMetaMethod();
    return mo->method(in.pick(mo->methodCount()));
}

QObject *Driver::argumentObject()
{
    // Draws only from the stable pool, the bus or null: these are the objects that stay alive
    // while a call carrying them runs, which volatile ones may not.
    const int choice = in.pick(int(stable.size()) + 2);
    if (choice == 0)
        return nullptr;
    if (choice == 1)
        return kaBus();
    return stable.at(choice - 2).data();
}

QVariant Driver::argument(int depth)
{
    // Eighteen kinds: plain values, nested lists and maps, typed object pointers, the user type,
    // the enumeration and QChar.
    switch (in.pick(18)) {
    case 0:
        return QVariant();
    case 1:
        return int(in.word());
    case 2: {
        // Any 64 bits reinterpreted as a double, so NaNs, infinities and denormals all come up;
        // memcpy is the defined way to do that.
        const quint64 bits = in.wide();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    case 3:
        return name();
    case 4:
        return in.bytes(24);
    case 5: {
        QVariantList list;
        // Nesting stops at depth 3: deeper lists and maps come out empty.
        const int count = depth < 3 ? in.pick(5) : 0;
        for (int i = 0; i < count; ++i)
            list.append(argument(depth + 1));
        return list;
    }
    case 6: {
        QVariantMap map;
        const int count = depth < 3 ? in.pick(4) : 0;
        for (int i = 0; i < count; ++i)
            map.insert(name(), argument(depth + 1));
        return map;
    }
    case 7:
        return QVariant::fromValue(argumentObject());
    case 8:
        // qobject_cast gives null when the object is not a FuzzTarget, so typed null pointers
        // travel too.
        return QVariant::fromValue(qobject_cast<FuzzTarget *>(argumentObject()));
    case 9:
        return QVariant::fromValue(FuzzPoint{int(in.word()), int(in.word())});
    case 10:
        return bool(in.byte() & 1);
    case 11:
        return qlonglong(in.wide());
    case 12:
        return uint(in.word());
    case 13:
        return QVariant::fromValue(FuzzTarget::Mode(in.pick(3)));
    case 14:
        return QStringList{name(), name()};
    case 15:
        return QVariant::fromValue(qobject_cast<FuzzOther *>(argumentObject()));
    case 16:
        return QVariant::fromValue(qobject_cast<FuzzDerived *>(argumentObject()));
    default:
        return QVariant::fromValue(QChar(ushort(in.word())));
    }
}

QList<QVariant> Driver::arguments()
{
    QList<QVariant> args;
    // Zero to fourteen arguments, reaching one past many()'s thirteen parameters.
    const int count = in.pick(15);
    for (int i = 0; i < count; ++i)
        args.append(argument(0));
    return args;
}

QObject *Driver::anyObject()
{
    // Zero gives null. An entry whose object a slot destroyed during this operation also gives
    // null, since the pools are purged only after each operation.
    const int choice = in.pick(int(stable.size() + volatiles.size()) + 1);
    if (choice == 0)
        return nullptr;
    if (choice <= stable.size())
        return stable.at(choice - 1).data();
    return volatiles.at(choice - 1 - int(stable.size())).data();
}

// Anything the bus may be handed as a receiver: also objects without slots of their own.
QObject *Driver::receiver()
{
    // One time in eight the bus, one in eight an adaptor (null when there is none), otherwise any
    // pooled object or null.
    switch (in.pick(8)) {
    case 0:
        return kaBus();
    case 1:
        return adaptors.empty() ? nullptr : adaptors.at(size_t(in.pick(int(adaptors.size())))).adaptor.get();
    default:
        return anyObject();
    }
}

QObject *Driver::makeObject(int kind)
{
    // The action byte is read before the caller's kind byte takes effect, so each object costs two
    // bytes of input.
    const int action = in.pick(ActionCount);
    switch (kind % 3) {
    case 0:
        return new FuzzTarget(action);
    case 1:
        return new FuzzDerived(action);
    default:
        return new FuzzOther(action);
    }
}

// --- checked operations

bool Driver::messagesSince(int count, const QStringList &expected, const char *where)
{
    // Exact comparison in order: an empty expected list demands silence.
    const QStringList written = messages.mid(count);
    if (written == expected)
        return true;
    fail(QStringLiteral("%1: expected messages [%2], got [%3]")
             .arg(QLatin1String(where), expected.join(QLatin1String(" | ")), written.join(QLatin1String(" | "))));
    return false;
}

void Driver::connect(const QString &service, const QString &signal, QObject *receiver, const Name &slot)
{
    // Predicted before the call, while the receiver's meta-object is known to be intact.
    const int index = receiver ? expectedMethod(receiver, slot.get()) : -1;
    const int before = int(messages.size());
    kaBus()->connectSignal(service, signal, receiver, slot.get());

    QStringList expected;
    // A null receiver expects silence; only a live receiver without a matching method logs the
    // "can't found slot" line.
    if (receiver && index < 0)
        expected.append(QLatin1String(cantFoundSlot) + QString::fromUtf8(slot.get() ? slot.get() : ""));
    messagesSince(before, expected, "connectSignal");
    if (index < 0)
        return;
    // Connecting the same receiver, slot, service and signal again adds no second record to the
    // model.
    for (const Subscription &s : std::as_const(model)) {
        if (s.receiver.data() == receiver && s.methodIndex == index && s.service == service && s.signal == signal)
            return;
    }
    model.append(Subscription{service, signal, receiver, index});
}

void Driver::disconnect(const QString &service, const QString &signal, QObject *receiver, const Name &slot)
{
    const int index = receiver ? expectedMethod(receiver, slot.get()) : -1;
    const int before = int(messages.size());
    // Disconnecting is expected to stay silent, whatever name or receiver it is given.
    kaBus()->disconnectSignal(service, signal, receiver, slot.get());
    messagesSince(before, {}, "disconnectSignal");
    if (index < 0)
        return;
    for (int i = 0; i < model.size(); ++i) {
        const Subscription &s = model.at(i);
        if (s.receiver.data() == receiver && s.methodIndex == index && s.service == service && s.signal == signal) {
            model.removeAt(i);
            return;
        }
    }
}

void Driver::emitMessage(const QString &service, const QString &signal, QList<QVariant> args)
{
    KaBusServer *bus = kaBus();
    // Captured before delivery: slots may re-enter and nest deliveries, and afterwards the depth
    // must be exactly where it started.
    const int depthBefore = bus->emitDepth;
    bool deadBefore = false;
    // Whether a destroyed receiver's record was already there; only then does an outermost
    // delivery owe a purge.
    for (const KaBusServer::SignalConnection &c : std::as_const(bus->connections))
        deadBefore = deadBefore || c.receiver.isNull();

    bus->emitSignalMessage(service, signal, args);

    if (bus->emitDepth != depthBefore)
        fail(QStringLiteral("emitSignalMessage left the delivery depth at %1").arg(bus->emitDepth));
    // Nested deliveries, and deliveries that found no dead record, are not required to purge.
    if (depthBefore != 0 || !deadBefore)
        return;
    // An outermost delivery that came across a destroyed receiver purges every dead record.
    for (const KaBusServer::SignalConnection &c : std::as_const(bus->connections)) {
        if (c.receiver.isNull()) {
            fail(QStringLiteral("a dead record survived an outermost delivery that came across it"));
            return;
        }
    }
}

void Driver::invokeByName(CountingAdaptor *adaptor, QObject *target, const Name &method, const QList<QVariant> &args)
{
    const int before = int(messages.size());
    const int callsBefore = adaptor->calls;
    // Decided before the call, since the slot may destroy the target. A target that was already
    // gone must give neither a message nor a meta-method call.
    const bool found = target && expectedMethod(target, method.get()) >= 0;

    adaptor->invoke(method.get(), args);

    if (!target) {
        messagesSince(before, {}, "invoke on a destroyed target");
        if (adaptor->calls != callsBefore)
            fail(QStringLiteral("invoke on a destroyed target reached the meta-method form"));
    } else if (!found) {
        // An unknown name writes exactly one "no such slot" line and must not reach the
        // meta-method form.
        messagesSince(before, {QLatin1String(noSuchSlot) + QString::fromUtf8(method.get() ? method.get() : "")},
                      "invoke of an unknown name");
        if (adaptor->calls != callsBefore)
            fail(QStringLiteral("invoke of an unknown name reached the meta-method form"));
    } else if (adaptor->calls == callsBefore) {
        fail(QStringLiteral("invoke by name bypassed the meta-method form"));
    }
}

void Driver::addService(const QString &name, const QString &interface, QObject *object)
{
    // A service of the same name may be made again; services then maps the name to the newest one,
    // and everyService keeps them all for finish().
    KaBusService *service = kaBus()->addService(name);
    service->registerInterface(interface, object);
    services.insert(name, service);
    everyService.append(service);
}

void Driver::close()
{
    // Only services and modules are dropped from the model: subscriptions stay, so close() must
    // leave the bus's connections alone.
    kaBus()->close();
    services.clear();
    modules = 0;
}

// The read-only views agree with the model, and the last call's reason can always be put into
// words, whatever names and arguments the failed call was given.
void Driver::introspect()
{
    KaBusServer *bus = kaBus();
    // Sorted, because serviceNames() is compared as a sorted list.
    QStringList expected = services.keys();
    std::sort(expected.begin(), expected.end());
    if (bus->serviceNames() != expected)
        return fail(QStringLiteral("serviceNames() differs from the services made"));
    const QList<KaBusModuleInfo> registered = bus->registeredModules();
    if (registered.size() != modules)
        return fail(QStringLiteral("registeredModules() lists %1 modules, expected %2").arg(registered.size()).arg(modules));
    for (const KaBusModuleInfo &module : registered) {
        // No module file ever loads, so any module reported as loaded breaks the rule.
        if (module.loaded)
            return fail(QStringLiteral("registeredModules() calls module %1 loaded").arg(module.name));
    }
    // Reads no input, so that adding it changed nothing in how kept inputs play.
    for (const QString &name : std::as_const(expected)) {
        const KaBusService *service = bus->service(name);
        if (!service || service != services.value(name).data())
            return fail(QStringLiteral("service(%1) is not the service made under that name").arg(name));
        const QStringList interfaces = service->interfaceNames();
        // The results are dropped: these calls only exercise lookups, including one of a name that
        // was never registered.
        for (const QString &interface : interfaces)
            service->interfaceObject(interface);
        service->interfaceObject(QStringLiteral("no such interface"));
    }
    if (bus->service(QStringLiteral("no such service")) && !services.contains(QStringLiteral("no such service")))
        return fail(QStringLiteral("service() found a service nobody made"));
    // The error string must be empty exactly when no error is recorded.
    const bool failed = KaBusServer::lastCallError() != KaBusServer::NoError;
    if (KaBusServer::lastCallErrorString().isEmpty() == failed)
        fail(QStringLiteral("lastCallErrorString() does not match lastCallError()"));
}

void Driver::checkTables()
{
    KaBusServer *bus = kaBus();
    // Runs after each top-level operation, when no delivery may still count as running, even after
    // a slot threw.
    if (bus->emitDepth != 0 || bus->deliveries)
        return fail(QStringLiteral("a delivery is still marked as running"));

    // Live subscriptions: the same records, in the same order, as the model says.
    int m = 0;
    for (const KaBusServer::SignalConnection &c : std::as_const(bus->connections)) {
        // Dead records are skipped on both sides, because when the bus purges them varies; live
        // ones must pair up one to one in order.
        if (!c.receiver)
            continue;
        while (m < model.size() && !model.at(m).receiver)
            ++m;
        if (m == model.size())
            return fail(QStringLiteral("an unexpected subscription of slot %1 on %2/%3")
                            .arg(QLatin1String(c.method.methodSignature()), c.service, c.signal));
        const Subscription &s = model.at(m++);
        if (s.receiver.data() != c.receiver.data() || s.methodIndex != c.method.methodIndex() || s.service != c.service
            || s.signal != c.signal)
            return fail(QStringLiteral("subscription %1/%2 of %3 is missing or out of order")
                            .arg(s.service, s.signal, QString::number(s.methodIndex)));
    }
    // Every model record left over must be dead, or the bus lost a live subscription.
    for (; m < model.size(); ++m) {
        if (model.at(m).receiver)
            return fail(QStringLiteral("a live receiver lost its subscription to %1/%2")
                            .arg(model.at(m).service, model.at(m).signal));
    }

    if (bus->services.size() != services.size())
        return fail(QStringLiteral("service table holds %1 services, expected %2")
                        .arg(bus->services.size())
                        .arg(services.size()));
    for (auto it = bus->services.cbegin(); it != bus->services.cend(); ++it) {
        // Each entry must be the driver's newest service of that name and report that same name.
        if (!it.value() || it.value() != services.value(it.key()).data() || it.value()->name() != it.key())
            return fail(QStringLiteral("service table entry %1 is wrong").arg(it.key()));
    }
    if (bus->modules.size() != modules)
        return fail(QStringLiteral("module table holds %1 entries, expected %2").arg(bus->modules.size()).arg(modules));
    for (const KaBusServer::ModuleEntry &module : std::as_const(bus->modules)) {
        // Modules never load, so none may hold a loader.
        if (module.loader)
            return fail(QStringLiteral("module %1 counts as loaded").arg(module.name));
    }
}

void Driver::runAction(QObject *self, int action)
{
    // Stops re-entry at depth 3, after 400 actions in one input, or once a rule is broken, so
    // nested slots cannot recurse without end.
    if (depth >= MaxDepth || budget <= 0 || !failure.isEmpty())
        return;
    --budget;
    ++depth;
    struct Leave
    {
        int &depth;
        // Restores the depth even when case 10 throws through this frame.
        ~Leave() { --depth; }
    } leave{depth};

    switch (action % ActionCount) {
    case 0:
        break;
    case 1: {
        const QString service = name();
        const QString signal = name();
        emitMessage(service, signal, arguments());
        break;
    }
    case 2: {
        const QString service = name();
        const QString signal = name();
        QObject *object = receiver();
        connect(service, signal, object, methodName(object));
        break;
    }
    case 3: {
        const QString service = name();
        const QString signal = name();
        QObject *object = receiver();
        disconnect(service, signal, object, methodName(object));
        break;
    }
    case 4: {
        const QString service = name();
        const QString signal = name();
        // Disconnects the running object's own act() from whatever it may be subscribed to, while
        // a delivery may be iterating over it.
        disconnect(service, signal, self, Name{QByteArray("act")});
        break;
    }
    case 5:
        // Destroys the object whose slot is running; nothing touches it afterwards.
        if (volatiles.contains(self))
            delete self;
        break;
    case 6:
        // May delete an object whose slot is running further up the stack, or one a delivery has
        // yet to reach.
        if (!volatiles.isEmpty())
            delete volatiles.at(in.pick(int(volatiles.size()))).data();
        break;
    case 7:
        if (volatiles.size() < MaxObjects)
            volatiles.append(makeObject(in.byte()));
        break;
    case 8:
        close();
        break;
    case 9: {
        const QString service = name();
        const QString interface = name();
        const Name method = methodName(nullptr);
        kaBus()->directCall(service, interface, method.get(), arguments());
        break;
    }
    case 10:
        // The exception leaves through the bus and is caught in play().
        throw std::runtime_error("slot failed");
    case 11: {
        const QString service = name();
        // Registers the object whose slot is running as an interface object.
        addService(service, name(), self);
        break;
    }
    case 12:
        if (!proxies.empty()) {
            KaBusInterface *proxy = proxies.at(size_t(in.pick(int(proxies.size())))).get();
            const Name method = methodName(nullptr);
            proxy->call(method.get(), arguments());
        }
        break;
    default:
        if (!adaptors.empty()) {
            AdaptorEntry &entry = adaptors.at(size_t(in.pick(int(adaptors.size()))));
            const Name method = methodName(entry.target.data());
            entry.adaptor->invoke(method.get(), arguments());
        }
        break;
    }
}

void Driver::operation()
{
    // Twenty cases; connecting (13, 14) and emitting (16, 17) each get two, so they come up twice
    // as often.
    switch (in.pick(20)) {
    case 0:
        if (stable.size() < MaxObjects)
            stable.append(makeObject(in.byte()));
        break;
    case 1:
        if (volatiles.size() < MaxObjects)
            volatiles.append(makeObject(in.byte()));
        break;
    case 2:
        // Stable objects may be destroyed here, between operations; deleting null does nothing.
        delete anyObject();
        break;
    case 3:
        if (adaptors.size() < MaxObjects) {
            QObject *target = anyObject();
            // The target may be null, and the adaptor outlives any later destruction of it.
            adaptors.push_back(AdaptorEntry{std::make_unique<CountingAdaptor>(target), target});
        }
        break;
    case 4:
        if (!adaptors.empty()) {
            AdaptorEntry &entry = adaptors.at(size_t(in.pick(int(adaptors.size()))));
            const Name method = methodName(entry.target.data());
            const QList<QVariant> args = arguments();
            invokeByName(entry.adaptor.get(), entry.target.data(), method, args);
        }
        break;
    case 5:
        if (!adaptors.empty()) {
            AdaptorEntry &entry = adaptors.at(size_t(in.pick(int(adaptors.size()))));
            const QMetaMethod method = metaMethod(entry.target.data());
            const int before = int(messages.size());
            entry.adaptor->invoke(method, arguments());
            // Messages are checked only for an invalid method or a gone target, where the call
            // must stay silent.
            if (method.methodIndex() < 0 || !entry.target)
                messagesSince(before, {}, "invoke by meta-method");
        }
        break;
    case 6: {
        const QString service = name();
        const QString interface = name();
        // One time in four the interface is registered with a null object.
        addService(service, interface, in.pick(4) ? anyObject() : nullptr);
        break;
    }
    case 7: {
        // Plug-in files that never load: missing, empty, a directory.
        static const char *const files[] = {"/nonexistent/kabus-fuzz-module.so", "", "/", "kabus-fuzz-missing"};
        // Every registration counts, so the module table must grow by one even for a repeated name
        // or an empty path.
        kaBus()->registerModule(name(), QString::fromLatin1(files[in.pick(4)]));
        ++modules;
        break;
    }
    case 8:
        if (proxies.size() < MaxObjects) {
            const QString service = name();
            proxies.push_back(std::make_unique<KaBusInterface>(service, name()));
        }
        break;
    case 9:
        if (!proxies.empty()) {
            KaBusInterface *proxy = proxies.at(size_t(in.pick(int(proxies.size())))).get();
            const Name method = methodName(nullptr);
            proxy->call(method.get(), arguments());
        }
        break;
    case 10: {
        const QString service = name();
        const QString interface = name();
        const Name method = methodName(nullptr);
        kaBus()->directCall(service, interface, method.get(), arguments());
        break;
    }
    case 11: {
        const int before = int(messages.size());
        const QString service = name();
        const QString interface = name();
        const Name method = methodName(nullptr);
        // The result must not be valid, and the call must write no message.
        if (kaBus()->asyncCall(service, interface, method.get(), arguments()).isValid())
            fail(QStringLiteral("asyncCall gave a result"));
        messagesSince(before, {}, "asyncCall");
        break;
    }
    case 12:
        close();
        break;
    case 13:
    case 14: {
        const QString service = name();
        const QString signal = name();
        QObject *object = receiver();
        connect(service, signal, object, methodName(object));
        break;
    }
    case 15: {
        const QString service = name();
        const QString signal = name();
        QObject *object = receiver();
        disconnect(service, signal, object, methodName(object));
        break;
    }
    case 16:
    case 17: {
        const QString service = name();
        const QString signal = name();
        emitMessage(service, signal, arguments());
        break;
    }
    case 18:
        if (QObject *object = anyObject()) {
            const int action = in.pick(ActionCount);
            // Every pooled object is one of the three fuzz classes, and FuzzDerived passes as
            // FuzzTarget.
            if (auto *target = qobject_cast<FuzzTarget *>(object))
                target->action = action;
            else if (auto *other = qobject_cast<FuzzOther *>(object))
                other->action = action;
        }
        break;
    default:
        // Registering an interface again on a service the driver made, possibly displaced.
        if (!everyService.isEmpty()) {
            // A service destroyed since reads null through its guard and is skipped.
            KaBusService *service = everyService.at(in.pick(int(everyService.size()))).data();
            const QString interface = name();
            if (service)
                service->registerInterface(interface, anyObject());
        }
        break;
    }
}

void Driver::play()
{
    // Stops after MaxOperations, at the end of the input, or at the first broken rule.
    for (int count = 0; count < MaxOperations && !in.atEnd() && failure.isEmpty(); ++count) {
        try {
            // Whatever part of an operation a throw cut short, the model and the bus both skip it.
            operation();
        } catch (const std::runtime_error &) {
            // A slot threw: the exception reached the caller, as it should. The model did not
            // see what the interrupted operation would have done after the throw, and neither
            // did the bus; only a delivery's purge is skipped, which the checks allow.
        }
        // Objects destroyed by slots stay in the pools as null guards; drop them.
        stable.removeAll(QPointer<QObject>());
        // Dropping entries equal to a null guard removes exactly the objects that are gone.
        volatiles.removeAll(QPointer<QObject>());
        // Checks the tables after every top-level operation, and runs introspect() on every eighth
        // (counts 7, 15, 23 and so on).
        checkTables();
        // Every few operations only: building the last call's message is not cheap.
        if (count % 8 == 7)
            introspect();
    }
}

void Driver::finish()
{
    // The order matters: services, proxies, adaptors and then the pooled objects are destroyed, so
    // afterwards no receiver the bus holds is alive.
    introspect();
    close();
    for (const QPointer<KaBusService> &service : std::as_const(everyService))
        delete service.data();
    proxies.clear();
    adaptors.clear();
    for (const QPointer<QObject> &object : std::as_const(stable))
        delete object.data();
    for (const QPointer<QObject> &object : std::as_const(volatiles))
        delete object.data();
    model.clear();

    // Every receiver is gone now: one outermost delivery must leave no record behind.
    KaBusServer *bus = kaBus();
    // An empty outermost delivery, which must purge every dead record on its way.
    bus->emitSignalMessage(QString(), QString(), {});
    if (!bus->connections.isEmpty())
        fail(QStringLiteral("%1 records left after every receiver was destroyed").arg(bus->connections.size()));
    if (!bus->services.isEmpty() || !bus->modules.isEmpty())
        fail(QStringLiteral("close() left services or modules behind"));
    // Leave the next input a clean bus, whatever this one did.
    bus->connections.clear();
}

} // namespace

namespace KaBusFuzz {

QString run(const uint8_t *data, size_t size)
{
    // The static initialiser runs once per process, so the types are registered before the first
    // input and not again.
    static const bool registered = [] {
        qRegisterMetaType<FuzzPoint>();
        qRegisterMetaType<FuzzTarget::Mode>();
        return true;
    }();
    Q_UNUSED(registered);

    Driver driver(Input(data, size));
    // Slots and the message handler reach this driver through current; the previous handler comes
    // back once the input is done.
    current = &driver;
    const QtMessageHandler previous = qInstallMessageHandler(handleMessage);
    driver.play();
    driver.finish();
    qInstallMessageHandler(previous);
    current = nullptr;
    return driver.failure;
}

} // namespace KaBusFuzz

#include "kabusfuzzdriver.moc"
