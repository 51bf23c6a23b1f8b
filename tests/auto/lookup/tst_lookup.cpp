// Method lookup and invocation against Qt's own meta-object API: every result of the fast paths
// that read moc's tables directly must equal what QMetaObject/QMetaMethod give.
#include <kabusinterfaceadaptor.h>
#include <kabusserver.h>

#include "invocation/kabusmocdata_p.h"

#include <QtCore/QSize>
#include <QtCore/QStringListModel>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

struct Point
{
    int x = 0;
    int y = 0;
    bool operator==(const Point &other) const { return x == other.x && y == other.y; }
};
Q_DECLARE_METATYPE(Point)

class Base : public QObject
{
    Q_OBJECT

public:
    QStringList calls;
    Q_INVOKABLE int twice(int value) { calls << QStringLiteral("twice"); return 2 * value; }

public Q_SLOTS:
    void ping() { calls << QStringLiteral("Base::ping"); }
    void overloaded(int) { calls << QStringLiteral("overloaded(int)"); }
    void overloaded(const QString &) { calls << QStringLiteral("overloaded(QString)"); }
    int withDefault(int a, int b = 10) { return a + b; }

protected Q_SLOTS:
    void guarded() { }

private Q_SLOTS:
    void secret() { calls << QStringLiteral("secret"); }

Q_SIGNALS:
    void changed(int value);
};

class Derived : public Base
{
    Q_OBJECT

public Q_SLOTS:
    void ping() { calls << QStringLiteral("Derived::ping"); }
    void overloaded(double) { calls << QStringLiteral("overloaded(double)"); }
    // Not QObject's own deleteLater(): a slot of this class, so it can be found.
    void deleteLater() { calls << QStringLiteral("Derived::deleteLater"); }
    void p() { }

Q_SIGNALS:
    void fired();
};

class Typed : public QObject
{
    Q_OBJECT

public:
    enum Mode { Off, On };
    Q_ENUM(Mode)

    Q_INVOKABLE explicit Typed(QObject *parent = nullptr) : QObject(parent) { ++constructed; }
    static int constructed;
    int calls = 0;

public Q_SLOTS:
    bool getBool() { ++calls; return true; }
    int getInt() { ++calls; return -7; }
    uint getUInt() { ++calls; return 7u; }
    qlonglong getLongLong() { ++calls; return -(qlonglong(1) << 40); }
    qulonglong getULongLong() { ++calls; return qulonglong(1) << 63; }
    double getDouble() { ++calls; return 2.5; }
    float getFloat() { ++calls; return 1.25f; }
    QString getString() { ++calls; return QStringLiteral("text"); }
    QString getNullString() { ++calls; return QString(); }
    QVariant getVariant() { ++calls; return QVariant(QStringLiteral("inside")); }
    QStringList getList() { ++calls; return {QStringLiteral("a"), QStringLiteral("b")}; }
    QSize getSize() { ++calls; return QSize(3, 4); }
    Point getPoint() { ++calls; return Point{5, 6}; }
    Typed::Mode getMode() { ++calls; return On; }
    QObject *getObject() { ++calls; return this; }
    void getNothing() { ++calls; }
    QString echo(const QString &text) { ++calls; return text; }
    int modeValue(Typed::Mode mode) { ++calls; return int(mode) + 100; }
    QString className(QObject *object) { ++calls; return object ? QString::fromLatin1(object->metaObject()->className()) : QString(); }
    QString variantType(const QVariant &value) { ++calls; return QString::fromLatin1(value.typeName()); }
    int pointSum(const Point &point) { ++calls; return point.x + point.y; }
    int sum10(int a, int b, int c, int d, int e, int f, int g, int h, int i, int j)
    {
        ++calls;
        return a + b + c + d + e + f + g + h + i + j;
    }
};

int Typed::constructed = 0;

// A subscriber that logs its calls and can act on the bus from inside its slot.
class Subscriber : public QObject
{
    Q_OBJECT

public:
    Subscriber(const QString &name, QStringList *log) : name(name), log(log) { }
    QString name;
    QStringList *log;
    std::function<void()> action;

public Q_SLOTS:
    void hit()
    {
        log->append(name);
        if (action)
            action();
    }
};

// Sees which method the by-name form found, as every subclass that overrides the meta-method
// form does, and then calls it.
class RecordingAdaptor : public KaBusInterfaceAdaptor
{
public:
    using KaBusInterfaceAdaptor::KaBusInterfaceAdaptor;
    using KaBusInterfaceAdaptor::invoke;
    QVariant invoke(const QMetaMethod &method, const QList<QVariant> &args) override
    {
        found.append(method);
        return KaBusInterfaceAdaptor::invoke(method, args);
    }
    QList<QMetaMethod> found;
};

// A copy of a class's meta-object whose tables claim a revision this build does not know, so
// that every reader must take the QMetaObject/QMetaMethod road.
class UnknownRevision
{
public:
    explicit UnknownRevision(const QMetaObject &real)
        : meta(real)
    {
        const uint *data = real.d.data;
        Q_ASSERT(data[2] == 0 && data[6] == 0 && data[8] == 0 && data[10] == 0);
        // Only methods: the tables end with the last parameter list and the end marker.
        size_t length = 14;
        for (uint i = 0; i < data[4]; ++i) {
            const uint *record = data + data[5] + i * KaBus::MocData::MethodRecordSize;
            length = std::max<size_t>(length, record[2] + 1 + 2 * record[1] + 1);
        }
        copy.assign(data, data + length);
        copy[0] = *std::max_element(std::begin(KaBus::MocData::KnownRevisions),
                                    std::end(KaBus::MocData::KnownRevisions)) + 1;
        meta.d.data = copy.data();
    }
    QMetaObject meta;

private:
    std::vector<uint> copy;
};

class DerivedOfUnknownRevision : public Derived
{
public:
    const QMetaObject *metaObject() const override
    {
        static const UnknownRevision unknown(Derived::staticMetaObject);
        return &unknown.meta;
    }
};

// A meta-object that changes under its objects, as a dynamic one may: the same address, first
// with Base's tables and then with Derived's (whose meta-call takes the indexes of both).
QMetaObject morphingMetaObject = Base::staticMetaObject;

class Morphing : public Derived
{
public:
    Morphing() { morphingMetaObject.d = Base::staticMetaObject.d; }
    const QMetaObject *metaObject() const override { return &morphingMetaObject; }
    static void becomeDerived(QObject *) { morphingMetaObject.d = Derived::staticMetaObject.d; }
};

namespace {

QStringList messages;

void collectMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    messages.append(message);
}

// The lookup as plainly as it can be said: names of all methods from the highest index down to
// QObject's own.
QMetaMethod referenceLookup(const QObject *object, const char *name)
{
    const QMetaObject *mo = object->metaObject();
    for (int i = mo->methodCount() - 1; i >= QObject::staticMetaObject.methodCount(); --i) {
        if (mo->method(i).name() == QByteArray(name))
            return mo->method(i);
    }
    return QMetaMethod();
}

// The call as plainly as it can be said, for arguments of exactly the parameters' types.
QVariant referenceInvoke(QObject *object, const QMetaMethod &method, const QList<QVariant> &args)
{
    QVariant result;
    std::vector<void *> argv(size_t(args.size()) + 1);
    const int returnType = method.returnType();
    if (returnType == QMetaType::QVariant) {
        argv[0] = &result;
    } else if (returnType != QMetaType::Void && returnType != QMetaType::UnknownType) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        result = QVariant(method.returnMetaType());
#else
        result = QVariant(returnType, nullptr);
#endif
        argv[0] = result.data();
    }
    for (int i = 0; i < args.size(); ++i)
        argv[size_t(i) + 1] = const_cast<void *>(args.at(i).constData());
    object->qt_metacall(QMetaObject::InvokeMetaMethod, method.methodIndex(), argv.data());
    return result;
}

QByteArray streamed(const QVariant &value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value;
    return bytes;
}

using Factory = std::function<QObject *()>;
using Reshape = std::function<void(QObject *)>;

} // namespace

Q_DECLARE_METATYPE(Factory)
Q_DECLARE_METATYPE(Reshape)
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
Q_DECLARE_METATYPE(const QMetaObject *)
#endif

class tst_Lookup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void findByName_data();
    void findByName();
    void nullObjectOrName();

    void tablesMatchQMetaMethod_data();
    void tablesMatchQMetaMethod();

    void returnValues_data();
    void returnValues();
    void arguments_data();
    void arguments();
    void tenArguments();
    void constructorIsNotCalled();
    void unknownRevisionCall();
    void callsFromThreads();
    void metaMethodForm_data();
    void metaMethodForm();

    void delivery();
    void deliveryWalk_data();
    void deliveryWalk();
    void deliveryActions();

private:
    QtMessageHandler previousHandler = nullptr;
};

void tst_Lookup::initTestCase()
{
    // Qt 5 knows an enumeration's type only once it is registered.
    qRegisterMetaType<Typed::Mode>();
}

void tst_Lookup::init()
{
    messages.clear();
    previousHandler = qInstallMessageHandler(collectMessage);
}

void tst_Lookup::cleanup()
{
    qInstallMessageHandler(previousHandler);
}

void tst_Lookup::findByName_data()
{
    QTest::addColumn<Factory>("factory");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<Reshape>("reshape"); // what happens to the object between two look-ups
    QTest::addColumn<QByteArray>("before"); // found first, in the buffer that then holds name

    const Reshape nothing = [](QObject *) { };
    const QList<std::tuple<const char *, Factory, Reshape>> classes = {
        {"Base", [] { return new Base; }, nothing},
        {"Derived", [] { return new Derived; }, nothing},
        {"DerivedOfUnknownRevision", [] { return new DerivedOfUnknownRevision; }, nothing},
        {"Typed", [] { return new Typed; }, nothing},
        {"QObject", [] { return new QObject; }, nothing},
        {"QTimer", [] { return new QTimer; }, nothing},
        {"QStringListModel", [] { return new QStringListModel; }, nothing},
        {"Morphing", [] { return new Morphing; }, &Morphing::becomeDerived},
    };
    // Every method name of every class, near misses, and names that only QObject declares.
    // Near misses of one length share the first word, or all but the last byte; others are one
    // byte longer or shorter, or differ in a byte that is not ASCII.
    QList<QByteArray> names = {"", "pin", "pingg", "Ping", "ping(", "ping()", "overloaded(int)", "p", "x",
                               "pinh", "twicf", "getInx", "overloadee", "PING", "overloaded ", "getLongLonh",
                               "getLongLongg", "getLongLon", "withDefaulu", "ping\x80", "\xf0", "a", "ab",
                               "deleteLater", "destroyed", "objectNameChanged", "nonexistent"};
    for (const auto &entry : classes) {
        std::unique_ptr<QObject> object(std::get<1>(entry)());
        std::get<2>(entry)(object.get());
        const QMetaObject *mo = object->metaObject();
        for (int i = 0; i < mo->methodCount(); ++i) {
            if (!names.contains(mo->method(i).name()))
                names.append(mo->method(i).name());
        }
    }
    for (const auto &entry : classes) {
        for (const QByteArray &name : std::as_const(names))
            QTest::addRow("%s/%s", std::get<0>(entry), name.constData())
                << std::get<1>(entry) << name << std::get<2>(entry) << QByteArray();
    }
    // A name right after another that was found, written over it: a near miss of the name found
    // last, longer, shorter or one byte off, and another method altogether.
    const Factory base = [] { return new Base; };
    const QList<std::pair<QByteArray, QByteArray>> pairs = {
        {"ping", "pin"}, {"ping", "pingg"}, {"ping", "pinh"}, {"ping", "Ping"}, {"ping", "ping\x80"},
        {"ping", "ping("}, {"ping", ""}, {"ping", "twice"}, {"twice", "ping"}, {"overloaded", "overloadee"},
        {"withDefault", "withDefaulu"}, {"secret", "secre"}, {"p", "ping"}};
    for (const auto &pair : pairs) {
        QTest::addRow("Derived/%s after %s", pair.second.constData(), pair.first.constData())
            << Factory([] { return new Derived; }) << pair.second << nothing << pair.first;
    }
    QTest::addRow("Base/ping after twice") << base << QByteArray("ping") << nothing << QByteArray("twice");
}

void tst_Lookup::findByName()
{
    QFETCH(Factory, factory);
    QFETCH(QByteArray, name);
    QFETCH(Reshape, reshape);
    QFETCH(QByteArray, before);
    std::unique_ptr<QObject> object(factory());

    // One buffer for both names: a look-up may go by neither the address it is given nor a part
    // of the name it found last.
    QByteArray buffer(std::max(before.size(), name.size()) + 1, '\0');
    if (!before.isEmpty()) {
        qstrcpy(buffer.data(), before.constData());
        QVERIFY(referenceLookup(object.get(), buffer.constData()).isValid());
        RecordingAdaptor adaptor(object.get());
        adaptor.invoke(buffer.constData(), {});
        QCOMPARE(adaptor.found.size(), 1);
        std::fill(buffer.begin(), buffer.end(), '\0');
    }
    qstrcpy(buffer.data(), name.constData());

    // The adaptor passes what it found to the meta-method form; calls it with no arguments, so
    // that methods with parameters are found but not run. The second look-up is answered by what
    // the first one left, unless the object's class changed meanwhile.
    for (int round = 0; round < 2; ++round) {
        if (round == 1)
            reshape(object.get());
        const QMetaMethod expected = referenceLookup(object.get(), name.constData());
        messages.clear();
        RecordingAdaptor adaptor(object.get());
        adaptor.invoke(buffer.constData(), {});

        if (expected.isValid()) {
            QCOMPARE(adaptor.found.size(), 1);
            QCOMPARE(adaptor.found.first(), expected);
            QCOMPARE(adaptor.found.first().methodIndex(), expected.methodIndex());
            QVERIFY(messages.isEmpty());
        } else {
            QVERIFY(adaptor.found.isEmpty());
            QCOMPARE(messages, QStringList(QLatin1String("KaBusInterfaceAdaptor::invoke  no such slot:  ") + QString::fromUtf8(name)));
        }
    }
}

void tst_Lookup::nullObjectOrName()
{
    Base base;
    RecordingAdaptor adaptor(&base);
    QVERIFY(!adaptor.invoke(static_cast<const char *>(nullptr), {}).isValid());
    QVERIFY(adaptor.found.isEmpty());
    QCOMPARE(messages, QStringList(QStringLiteral("KaBusInterfaceAdaptor::invoke  no such slot:  ")));

    messages.clear();
    RecordingAdaptor empty(nullptr);
    QVERIFY(!empty.invoke("ping", {}).isValid());
    QVERIFY(empty.found.isEmpty());
    QVERIFY(messages.isEmpty());
}

void tst_Lookup::tablesMatchQMetaMethod_data()
{
    QTest::addColumn<const QMetaObject *>("metaObject");
    QTest::newRow("QObject") << &QObject::staticMetaObject;
    QTest::newRow("QTimer") << &QTimer::staticMetaObject;
    QTest::newRow("QStringListModel") << &QStringListModel::staticMetaObject;
    QTest::newRow("QAbstractItemModel") << &QAbstractItemModel::staticMetaObject;
    QTest::newRow("Base") << &Base::staticMetaObject;
    QTest::newRow("Derived") << &Derived::staticMetaObject;
    QTest::newRow("Typed") << &Typed::staticMetaObject;
}

void tst_Lookup::tablesMatchQMetaMethod()
{
    QFETCH(const QMetaObject *, metaObject);
    QVERIFY(!KaBus::MocData::isReadable(DerivedOfUnknownRevision().metaObject()));

    // The reader may only be trusted with a revision whose layout is checked here, on a Qt that
    // emits it. On the Qt releases we support, that must be the revision they emit, or the fast
    // path is silently lost; on any other Qt, the public API carries every call.
    const uint revision = metaObject->d.data[0];
    const auto &known = KaBus::MocData::KnownRevisions;
    const bool isKnown = std::find(std::begin(known), std::end(known), revision) != std::end(known);
    QCOMPARE(KaBus::MocData::isReadable(metaObject), isKnown && KABUS_USE_MOC_TABLES);
    if (!isKnown) {
        const QByteArray qt = QByteArray::number(QT_VERSION_MAJOR) + '.' + QByteArray::number(QT_VERSION_MINOR);
        QVERIFY2(!QList<QByteArray>({"5.15", "6.4", "6.8", "6.11"}).contains(qt),
                 "moc table revision " + QByteArray::number(revision) + " of supported Qt " + qt + " is not known");
        QSKIP("this Qt's moc table revision is not known: calls take the public API");
    }

    QCOMPARE(KaBus::MocData::methodCount(metaObject), metaObject->methodCount() - metaObject->methodOffset());
    for (int local = 0; local < KaBus::MocData::methodCount(metaObject); ++local) {
        const QMetaMethod method = metaObject->method(metaObject->methodOffset() + local);
        const uint *record = KaBus::MocData::methodRecord(metaObject, local);
        QCOMPARE(KaBus::MocData::parameterCount(record), method.parameterCount());

        const uint *types = KaBus::MocData::types(metaObject, record);
        if (!(types[0] & KaBus::MocData::UnresolvedType))
            QCOMPARE(int(types[0]), method.returnType());
        for (int i = 0; i < method.parameterCount(); ++i) {
            if (!(types[i + 1] & KaBus::MocData::UnresolvedType))
                QCOMPARE(int(types[i + 1]), method.parameterType(i));
        }
    }
}

void tst_Lookup::returnValues_data()
{
    QTest::addColumn<QByteArray>("name");
    for (const char *name : {"getBool", "getInt", "getUInt", "getLongLong", "getULongLong", "getDouble", "getFloat",
                             "getString", "getNullString", "getVariant", "getList", "getSize", "getPoint", "getMode",
                             "getObject", "getNothing"})
        QTest::newRow(name) << QByteArray(name);
}

void tst_Lookup::returnValues()
{
    QFETCH(QByteArray, name);
    Typed typed;
    const QMetaMethod method = referenceLookup(&typed, name.constData());
    QVERIFY(method.isValid());

    const QVariant expected = referenceInvoke(&typed, method, {});
    KaBusInterfaceAdaptor adaptor(&typed);
    const QVariant result = adaptor.invoke(name.constData(), {});

    QCOMPARE(typed.calls, 2);
    QCOMPARE(result.isValid(), expected.isValid());
    QCOMPARE(result.userType(), expected.userType());
    QCOMPARE(result.isNull(), expected.isNull());
    QCOMPARE(result, expected);
    if (expected.userType() < QMetaType::User && expected.userType() != QMetaType::QObjectStar)
        QCOMPARE(streamed(result), streamed(expected));
    QVERIFY(messages.isEmpty());
}

void tst_Lookup::arguments_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QVariant>("expected");

    QObject *plain = new QObject(qApp); // outlives the data table
    QTest::newRow("exact QString") << QByteArray("echo") << QVariantList{QStringLiteral("hi")} << QVariant(QStringLiteral("hi"));
    QTest::newRow("int for QString") << QByteArray("echo") << QVariantList{42} << QVariant();
    QTest::newRow("invalid for QString") << QByteArray("echo") << QVariantList{QVariant()} << QVariant();
    QTest::newRow("enum") << QByteArray("modeValue") << QVariantList{QVariant::fromValue(Typed::On)} << QVariant(101);
    QTest::newRow("int for enum") << QByteArray("modeValue") << QVariantList{1} << QVariant(101);
    QTest::newRow("double for enum") << QByteArray("modeValue") << QVariantList{1.0} << QVariant();
    QTest::newRow("QObject for QObject*")
        << QByteArray("className") << QVariantList{QVariant::fromValue(plain)}
        << QVariant(QStringLiteral("QObject"));
    QTest::newRow("QTimer* for QObject*")
        << QByteArray("className") << QVariantList{QVariant::fromValue(new QTimer(qApp))} << QVariant(QStringLiteral("QTimer"));
    QTest::newRow("null QObject*") << QByteArray("className")
                                   << QVariantList{QVariant::fromValue(static_cast<QObject *>(nullptr))} << QVariant(QString());
    QTest::newRow("any variant") << QByteArray("variantType") << QVariantList{QSize(1, 2)} << QVariant(QStringLiteral("QSize"));
    QTest::newRow("invalid variant") << QByteArray("variantType") << QVariantList{QVariant()} << QVariant(QString());
    const QVariant inner(1);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QVariant outer(QMetaType::fromType<QVariant>(), &inner); // fromValue() would unwrap it
#else
    const QVariant outer(QMetaType::QVariant, &inner);
#endif
    QTest::newRow("variant in a variant") << QByteArray("variantType") << QVariantList{outer}
                                          << QVariant(QStringLiteral("QVariant"));
    QTest::newRow("exact Point") << QByteArray("pointSum") << QVariantList{QVariant::fromValue(Point{2, 3})} << QVariant(5);
    QTest::newRow("QSize for Point") << QByteArray("pointSum") << QVariantList{QSize(2, 3)} << QVariant();
    QTest::newRow("extra arguments") << QByteArray("echo") << QVariantList{QStringLiteral("a"), 1, 2} << QVariant(QStringLiteral("a"));
    QTest::newRow("too few arguments") << QByteArray("echo") << QVariantList{} << QVariant();
}

void tst_Lookup::arguments()
{
    QFETCH(QByteArray, name);
    QFETCH(QVariantList, args);
    QFETCH(QVariant, expected);

    Typed typed;
    KaBusInterfaceAdaptor adaptor(&typed);
    const QVariant result = adaptor.invoke(name.constData(), args);
    QCOMPARE(result, expected);
    QCOMPARE(typed.calls, expected.isValid() ? 1 : 0);
    QVERIFY(messages.isEmpty());
}

void tst_Lookup::tenArguments()
{
    // Eleven pointers: the one argument vector that does not fit in the frame.
    Typed typed;
    KaBusInterfaceAdaptor adaptor(&typed);
    const QVariantList args{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    QCOMPARE(adaptor.invoke("sum10", args), QVariant(55));
    QCOMPARE(adaptor.invoke("sum10", args.mid(0, 9)), QVariant());
    QCOMPARE(typed.calls, 1);
}

void tst_Lookup::constructorIsNotCalled()
{
    Typed typed;
    Typed::constructed = 0;
    KaBusInterfaceAdaptor adaptor(&typed);
    const QMetaMethod constructor = Typed::staticMetaObject.constructor(0);
    QVERIFY(constructor.isValid());
    QVERIFY(!adaptor.invoke(constructor, {QVariant::fromValue(static_cast<QObject *>(nullptr))}).isValid());
    QVERIFY(!adaptor.invoke(Typed::staticMetaObject.constructor(1), {}).isValid());
    QCOMPARE(Typed::constructed, 0);
    QCOMPARE(typed.calls, 0);
    QVERIFY(messages.isEmpty());
}

void tst_Lookup::unknownRevisionCall()
{
    DerivedOfUnknownRevision object;
    KaBusInterfaceAdaptor adaptor(&object);
    QCOMPARE(adaptor.invoke("twice", {21}), QVariant(42));
    QCOMPARE(adaptor.invoke("withDefault", {1}), QVariant(11));
    QCOMPARE(adaptor.invoke("withDefault", {1, 2}), QVariant(11)); // the shortened form is found
    QVERIFY(!adaptor.invoke("twice", {QStringLiteral("21")}).isValid());
    adaptor.invoke("ping", {});
    adaptor.invoke("secret", {});
    QCOMPARE(object.calls, (QStringList{QStringLiteral("twice"), QStringLiteral("Derived::ping"), QStringLiteral("secret")}));
    QVERIFY(messages.isEmpty());
}

void tst_Lookup::callsFromThreads()
{
    // Each thread looks the class up for itself, while the others do, and its look-ups go with
    // it when it ends (the sanitizer run reports anything left behind).
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<QVariant> results(4);
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back(QThread::create([&results, i] {
            Derived derived;
            Base base;
            KaBusInterfaceAdaptor adaptor(&derived);
            for (int round = 0; round < 50; ++round)
                results[i] = adaptor.invoke("twice", {int(i) + round});
            KaBusInterfaceAdaptor(&base).invoke("ping", {});
        }));
        threads.back()->start();
    }
    for (const auto &thread : threads)
        QVERIFY(thread->wait(10000));
    for (size_t i = 0; i < results.size(); ++i)
        QCOMPARE(results[i], QVariant(2 * (int(i) + 49)));
    QVERIFY(messages.isEmpty());
}

void tst_Lookup::metaMethodForm_data()
{
    // The meta-method form takes a method by its identity, not by its name or its index alone.
    QTest::addColumn<Factory>("factory");
    QTest::addColumn<const QMetaObject *>("methodClass");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QStringList>("calls");

    const Factory derived = [] { return new Derived; };
    QTest::newRow("own method") << derived << &Derived::staticMetaObject << QByteArray("ping()")
                                << QStringList(QStringLiteral("Derived::ping"));
    QTest::newRow("hidden base method") << derived << &Base::staticMetaObject << QByteArray("ping()")
                                        << QStringList(QStringLiteral("Base::ping"));
    QTest::newRow("base method, unknown revision") << Factory([] { return new DerivedOfUnknownRevision; })
                                                   << &Base::staticMetaObject << QByteArray("ping()")
                                                   << QStringList(QStringLiteral("Base::ping"));
    QTest::newRow("subclass method on the base") << Factory([] { return new Base; }) << &Derived::staticMetaObject
                                                 << QByteArray("ping()") << QStringList();
    QTest::newRow("unrelated class, same index") << derived << &Typed::staticMetaObject << QByteArray("getInt()")
                                                 << QStringList();
}

void tst_Lookup::metaMethodForm()
{
    QFETCH(Factory, factory);
    QFETCH(const QMetaObject *, methodClass);
    QFETCH(QByteArray, signature);
    QFETCH(QStringList, calls);

    std::unique_ptr<QObject> object(factory());
    const QMetaMethod method = methodClass->method(methodClass->indexOfMethod(signature.constData()));
    QVERIFY(method.isValid());
    KaBusInterfaceAdaptor adaptor(object.get());
    adaptor.invoke("ping", {}); // leaves the target's look-ups behind
    static_cast<Base *>(object.get())->calls.clear();
    adaptor.invoke(method, {});
    QCOMPARE(static_cast<Base *>(object.get())->calls, calls);
    QVERIFY(messages.isEmpty());
}

void tst_Lookup::delivery()
{
    const QString service = QStringLiteral("service");
    const QString signal = QStringLiteral("signal");
    KaBusServer server;
    Typed typed;
    DerivedOfUnknownRevision unknown;
    server.connectSignal(service, signal, &typed, "getInt");   // a result nobody reads
    server.connectSignal(service, signal, &typed, "sum10");    // skipped: one argument given
    server.connectSignal(service, signal, &typed, "modeValue"); // an int for the enum
    server.connectSignal(service, signal, &unknown, "twice");
    server.connectSignal(service, QStringLiteral("other"), &typed, "getNothing");
    QCOMPARE(server.connections.size(), 5);
    for (const auto &connection : std::as_const(server.connections)) {
        const QMetaMethod &method = connection.method;
        QCOMPARE(connection.methodIndex, method.methodIndex());
        QCOMPARE(connection.classMethodIndex, method.methodIndex() - method.enclosingMetaObject()->methodOffset());
    }

    server.emitSignalMessage(service, signal, {1});
    QCOMPARE(typed.calls, 2);
    QCOMPARE(unknown.calls, QStringList(QStringLiteral("twice")));

    server.emitSignalMessage(service, signal, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    QCOMPARE(typed.calls, 5);
    QVERIFY(messages.isEmpty());
}

void tst_Lookup::deliveryWalk_data()
{
    // Which of the subscriptions listen to the message (1) and which to another (0): the walk
    // takes records two at a time, so odd and even positions and counts all matter.
    QTest::addColumn<QString>("pattern");
    for (const char *pattern : {"", "1", "0", "10", "01", "11", "101", "010", "0110", "11111", "1000000001", "0010010"})
        QTest::newRow(*pattern ? pattern : "none") << QString::fromLatin1(pattern);
}

void tst_Lookup::deliveryWalk()
{
    QFETCH(QString, pattern);
    KaBusServer server;
    QStringList log;
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    QStringList expected;
    for (int i = 0; i < pattern.size(); ++i) {
        const QString name = QString::number(i);
        subscribers.emplace_back(new Subscriber(name, &log));
        const bool listens = pattern.at(i) == QLatin1Char('1');
        // Near misses: the other signal name, or the service and signal names swapped.
        server.connectSignal(listens ? QStringLiteral("s") : QStringLiteral("t"),
                             listens || i % 2 ? QStringLiteral("t") : QStringLiteral("s"), subscribers.back().get(), "hit");
        if (listens)
            expected << name;
    }
    server.emitSignalMessage(QStringLiteral("s"), QStringLiteral("t"), {});
    QCOMPARE(log, expected);

    // Destroyed receivers are passed over and purged; the others keep their order.
    log.clear();
    QStringList alive;
    for (int i = 0; i < pattern.size(); i += 2)
        subscribers[size_t(i)].reset();
    for (int i = 1; i < pattern.size(); i += 2)
        alive << subscribers[size_t(i)]->name;
    server.emitSignalMessage(QStringLiteral("s"), QStringLiteral("t"), {});
    expected.erase(std::remove_if(expected.begin(), expected.end(), [&](const QString &name) { return !alive.contains(name); }),
                   expected.end());
    QCOMPARE(log, expected);
    QCOMPARE(server.connections.size(), alive.size());
}

void tst_Lookup::deliveryActions()
{
    const QString service = QStringLiteral("s");
    const QString signal = QStringLiteral("t");
    KaBusServer server;
    QStringList log;
    auto a = std::make_unique<Subscriber>(QStringLiteral("a"), &log);
    auto b = std::make_unique<Subscriber>(QStringLiteral("b"), &log);
    auto c = std::make_unique<Subscriber>(QStringLiteral("c"), &log);
    auto d = std::make_unique<Subscriber>(QStringLiteral("d"), &log);
    auto late = std::make_unique<Subscriber>(QStringLiteral("late"), &log);
    for (Subscriber *subscriber : {a.get(), b.get(), c.get(), d.get()})
        server.connectSignal(service, signal, subscriber, "hit");

    // a destroys c ahead of the walk and subscribes late; b emits a nested message, which must
    // neither purge c's record nor disturb the outer walk; d destroys a behind the walk.
    bool nested = false;
    a->action = [&] {
        if (!nested) {
            c.reset();
            server.connectSignal(service, signal, late.get(), "hit");
        }
    };
    b->action = [&] {
        if (!nested) {
            nested = true;
            server.emitSignalMessage(service, signal, {});
            QCOMPARE(server.connections.size(), 5);
            nested = false;
        }
    };
    d->action = [&] {
        if (!nested)
            a.reset();
    };
    server.emitSignalMessage(service, signal, {});
    QCOMPARE(log, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("b"),
                               QStringLiteral("d"), QStringLiteral("late"), QStringLiteral("d")}));
    // The outer walk saw c dead, so every dead record went, a's too.
    QCOMPARE(server.connections.size(), 3);

    // A receiver destroyed behind the walk, with nothing dead seen: its record stays until a
    // later delivery comes across it.
    log.clear();
    b->action = nullptr;
    d->action = [&] { b.reset(); };
    server.emitSignalMessage(service, signal, {});
    QCOMPARE(log, (QStringList{QStringLiteral("b"), QStringLiteral("d"), QStringLiteral("late")}));
    QCOMPARE(server.connections.size(), 3);
    QVERIFY(server.connections.at(0).receiver.isNull());
    log.clear();
    d->action = nullptr;
    server.emitSignalMessage(service, signal, {});
    QCOMPARE(log, (QStringList{QStringLiteral("d"), QStringLiteral("late")}));
    QCOMPARE(server.connections.size(), 2);

    // A slot that unsubscribes itself shortens the list under the walk, which stays in bounds.
    log.clear();
    d->action = [&] { server.disconnectSignal(service, signal, d.get(), "hit"); };
    server.emitSignalMessage(service, signal, {});
    QCOMPARE(log.first(), QStringLiteral("d"));
    QCOMPARE(server.connections.size(), 1);
    QVERIFY(messages.isEmpty());
}

QTEST_GUILESS_MAIN(tst_Lookup)
#include "tst_lookup.moc"
