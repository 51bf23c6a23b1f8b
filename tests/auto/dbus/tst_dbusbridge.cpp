/*
 * Tests the KaBus D-Bus bridge inside one process, on a private bus daemon that initTestCase
 * starts. Three connections share that bus: the exporter bridge uses "exporting", the importer
 * bridge uses "importing", and on "faking" a FakePeer answers as a misbehaving exporter would.
 * init() builds fresh bridges and a fresh Calc for every row, and cleanup() tears them down and
 * closes the bus, so no service, import or subscription carries over from one row to the next.
 * Most tests export Calc or Dial as "svc". They then reach it in one of two ways: rawCall sends a
 * plain D-Bus message from "importing", and an import named "imported" is called through
 * KaBusInterface. Listener, SignalSpy, PropertiesWatcher and keepLibraryMessages collect what
 * arrives, so the checks can compare it after the event loop has run.
 */
#include <kabusdbus.h>
#include <kabusdbusbridge.h>
#include <kabusdbusdaemon.h>
#include <kabusinterface.h>
#include <kabuspendingcall.h>
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusservicewatcher.h>
#include <kabustestrecords.h>

#include <QtCore/QDate>
#include <QtCore/QElapsedTimer>
#include <QtCore/QPoint>
#include <QtCore/QUrl>
#include <QtCore/QProcess>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusSignature>
#include <QtDBus/QDBusUnixFileDescriptor>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>
#include <QtTest/QtTest>

#include <functional>

// The object that the exporting side exposes as the interface "calc".
class Calc : public QObject
{
    Q_OBJECT

public:
    // Counts calls to the protected and private slots; refusedMembers requires it to stay 0, which
    // shows that neither slot was reachable over D-Bus.
    int hidden = 0;
    // The value that give, giveMap and giveList hand back; resultsCheckedThrough sets it before
    // each call, so a result D-Bus cannot carry can be produced on demand.
    QVariant next;
    // Set by deeper when its nested call through the import fails, together with the text below;
    // nestingLimit reads both after the outermost call has returned.
    int nestedError = KaBusServer::NoError;
    QString nestedErrorString;

Q_SIGNALS:
    // When the service relays Calc's signals, relayedSignals expects this one as a D-Bus signal
    // with the signature "i" and the argument name "value".
    void changed(int value);
    // Its QVariant argument travels as "v"; the receiving side unwraps it before comparing, so "x"
    // is compared as a plain string.
    void tagged(const QVariant &tag);
    // D-Bus has no type for a QObject*, so relayedSignals expects this signal neither sent nor
    // listed in the introspection, even though it is connected to.
    void pointed(QObject *object);

public Q_SLOTS:
    // The method most tests call; its D-Bus signature is "ii" in and "i" out, which wrongSignature
    // uses to check that too many and too few arguments are refused.
    int add(int a, int b) { return a + b; }
    // Each of these slots changes its argument, so a reply that merely echoed the input would fail
    // roundTrip; together they cover the basic D-Bus types b, y, n, q, u, x, t and d.
    bool negate(bool value) { return !value; }
    uchar byte(uchar value) { return uchar(value + 1); }
    short shortValue(short value) { return short(-value); }
    ushort ushortValue(ushort value) { return ushort(value + 1); }
    uint uintValue(uint value) { return value + 1; }
    // Takes qlonglong, so its signature is "x": a D-Bus caller that sends an int ("i") is refused
    // instead of widened, and an importer sending int gets ArgumentTypeMismatch.
    qlonglong wide(qlonglong value) { return value * 2; }
    qulonglong uwide(qulonglong value) { return value + 1; }
    double half(double value) { return value / 2; }
    // Also used by overTcp; roundTrip passes a non-ASCII name to check that the string survives
    // the trip in both directions.
    QString greet(const QString &name) { return QStringLiteral("hello ") + name; }
    // Appends one byte; roundTrip sends a two-byte array that begins with NUL and expects three
    // bytes back, so the length must not be cut at the zero byte.
    QByteArray bytes(const QByteArray &data) { return data + '!'; }
    // Returns a QStringList, carried as "as"; for example "a b" gives {"a", "b"}.
    QStringList words(const QString &text) { return text.split(QLatin1Char(' ')); }
    // Appends "/x" to an object path ("o"), so "/a" comes back as "/a/x".
    QDBusObjectPath path(const QDBusObjectPath &path) { return QDBusObjectPath(path.path() + QStringLiteral("/x")); }
    // Appends "i" to a signature ("g"), so "as" comes back as "asi".
    QDBusSignature signature(const QDBusSignature &value) { return QDBusSignature(value.signature() + QStringLiteral("i")); }
    // QList<int> is registered with QtDBus in initTestCase and travels as "ai"; appending 0 turns
    // {3, 4} into {3, 4, 0}.
    QList<int> ints(const QList<int> &values) { return values + QList<int>{0}; }
    // map and list echo nested containers unchanged, carried as "a{sv}" and "av"; roundTrip nests
    // maps, lists and string lists inside them.
    QVariantMap map(const QVariantMap &map) { return map; }
    QVariantList list(const QVariantList &list) { return list; }
    // Declares a QVariant parameter and result, so both travel as "v"; importedErrors uses it to
    // show that a float argument is refused before anything is sent.
    QVariant echo(const QVariant &value) { return value; }
    // Reports the type the slot actually received; roundTrip sends a ushort inside a variant and
    // expects "ushort", so the variant arrives unwrapped as its value.
    QString typeOf(const QVariant &value) { return QString::fromLatin1(value.typeName()); }
    // Takes nothing and returns nothing, so its signature is empty: wrongSignature expects any
    // argument sent to it to be refused.
    void nothing() {}
    int callerAdd(int a, int b);  // calls "caller" back through an import; defined below
    // Change the bus while D-Bus calls them.
    bool dropService(const QString &name) { return kaBus()->removeService(name); }
    // Adds a service under an existing name while a D-Bus call is being served;
    // busChangedDuringCall points it at "other", not at the service being called.
    bool replaceService(const QString &name) { return kaBus()->addService(name) != nullptr; }
    // Closes the bus and returns 7 anyway, so busChangedDuringCall can tell that the reply still
    // carries this method's result.
    int closeBus() { kaBus()->close(); return 7; }
    // Give back what the test put in "next", as the type each declares.
    QVariant give() { return next; }
    // giveMap and giveList declare a container result ("a{sv}", "av"), and give declares "v"; all
    // three return next, so the check has to look inside the container for what D-Bus cannot
    // carry.
    QVariantMap giveMap() { return next.toMap(); }
    QVariantList giveList() { return next.toList(); }
    int deeper(int levels);       // calls itself through the import "imported"; defined below
    // Refused on D-Bus, each for its own reason:
    void takesObject(QObject *) {}
    // A QObject* parameter and a float result have no D-Bus signature; refusedMembers expects both
    // slots left out of the interface and answered with UnknownMethod.
    float ratio() { return 0.5f; }

protected Q_SLOTS:
    // Only public slots are exported; refusedMembers expects both this slot and the private one
    // below to be unreachable and hidden to stay 0.
    void protectedSlot() { ++hidden; }

private Q_SLOTS:
    void privateSlot() { ++hidden; }
};

int Calc::callerAdd(int a, int b)
{
    return a + b;
}

// How many more levels the call went down: each level waits for the next one's reply.
int Calc::deeper(int levels)
{
    // The end of the recursion: a call with 0 makes no further call and counts no level.
    if (levels == 0)
        return 0;
    // Calls this same Calc again through the import of its own service. The call goes out over
    // D-Bus and comes back into this process's exporter, so this function is re-entered while the
    // current level still waits. Tracing deeper(2): it calls deeper(1), which calls deeper(0) and
    // gets 0; deeper(1) then returns 1 and deeper(2) returns 2.
    const QVariant below = KaBusInterface(QStringLiteral("imported"), QStringLiteral("calc")).call("deeper", {levels - 1});
    // A refused nested call ends the descent without failing the levels above it. The error is
    // kept for the test, and this level returns 0, so each outer level still adds its one;
    // nestingLimit therefore gets 31 for deeper(40).
    if (!below.isValid()) {
        nestedError = KaBusServer::lastCallError();
        nestedErrorString = KaBusServer::lastCallErrorString();
        return 0;
    }
    return below.toInt() + 1;
}

// A process that says it is a kabus bus exporting "svc", but behaves as a faulty or hostile one
// would: its description is as large as asked, it answers calls with a string or never, and it
// takes messages without ever broadcasting them.
class FakePeer : public QDBusVirtualObject
{
    Q_OBJECT

public:
    // StringReply answers every call that is not a bridge member with a string, whatever the
    // method declares; NoReply leaves such calls unanswered, so waitEnds can watch a caller wait
    // until its timeout or another event ends the wait.
    enum Reply { StringReply, NoReply };
    // These three fields size the description that Interfaces and Introspect give. init() resets
    // them to one interface with a single two-argument "add", and importLimits raises them to test
    // the import limits.
    int interfaces = 1;
    int methods = 1;
    int parameters = 2;
    Reply reply = StringReply;

    // Returns no XML; the description reaches importers only through the Introspect branch of
    // handleMessage.
    QString introspect(const QString &) const override { return QString(); }
    // Chooses the answer by member name alone, whatever the interface or path, and returns true so
    // that every message counts as handled.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        // Lists "calc" first and then one extra name per further interface; interfaces = 3 gives
        // calc, i1 and i2.
        if (member == QLatin1String("Interfaces")) {
            QStringList names{QStringLiteral("calc")};
            for (int i = 1; i < interfaces; ++i)
                names << QStringLiteral("i%1").arg(i);
            connection.send(message.createReply(names));
        } else if (member == QLatin1String("Introspect")) {
            // The last element of the path names the interface, so an Introspect of
            // /kabus/svc/calc describes org.kabus.svc.calc; every interface gets the same methods.
            const QString interface = message.path().section(QLatin1Char('/'), -1);
            QString xml = QStringLiteral("<node><interface name=\"org.kabus.svc.%1\">").arg(interface);
            // The first method is always "add" and the rest are m1, m2 and so on, each with
            // parameters int inputs and one int output; methods = 2 and parameters = 1 give
            // add(i)→i and m1(i)→i.
            for (int m = 0; m < methods; ++m) {
                xml += QStringLiteral("<method name=\"%1\">").arg(m == 0 ? QStringLiteral("add") : QStringLiteral("m%1").arg(m));
                for (int p = 0; p < parameters; ++p)
                    xml += QStringLiteral("<arg type=\"i\" direction=\"in\"/>");
                xml += QStringLiteral("<arg type=\"i\" direction=\"out\"/></method>");
            }
            connection.send(message.createReply(xml + QStringLiteral("</interface></node>")));
        } else if (member == QLatin1String("Emit") || member == QLatin1String("Relay")) {
            connection.send(message.createReply());
        } else if (reply == StringReply) {
            connection.send(message.createReply(QStringLiteral("five"))); // "add" declares i
        }
        return true;
    }
};

// The properties that the exporting side exposes as the interface "dial".
class Dial : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int level MEMBER level NOTIFY levelChanged)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QVariant extra MEMBER extra)
    Q_PROPERTY(QDate day MEMBER day)
    Q_PROPERTY(QObject *owner MEMBER owner) // D-Bus cannot carry it

public:
    // A MEMBER property with a NOTIFY signal: Set through D-Bus, or the object's own levelChanged,
    // must produce PropertiesChanged carrying the new value.
    int level = 3;
    // A QVariant property, introspected as "v"; it can hold any carriable value, such as a string
    // list.
    QVariant extra;
    // A QDate has no basic D-Bus type; properties expects it introspected and carried as the
    // structure "(iii)".
    QDate day{2024, 5, 6};
    // D-Bus cannot carry a QObject*, so properties expects this property missing from the
    // introspection and a Get of it answered with UnknownProperty.
    QObject *owner = nullptr;
    // Has no setter, so it is introspected with access "read", and a Set is refused as
    // PropertyReadOnly (PropertyNotWritable through an import).
    QString title() const { return QStringLiteral("main"); }

Q_SIGNALS:
    void levelChanged();
};

// Keeps the PropertiesChanged signals it hears.
class PropertiesWatcher : public QObject
{
    Q_OBJECT

public:
    // One entry per PropertiesChanged signal heard: the interface name, the changed values as a
    // map, and the list of invalidated names.
    QList<QVariantList> heard;

public Q_SLOTS:
    void changed(const QDBusMessage &message)
    {
        // The changed values arrive as a D-Bus argument that does not compare with a plain map;
        // qdbus_cast turns the second argument into a QVariantMap so the tests can compare whole
        // entries.
        QVariantList args = message.arguments();
        if (args.size() > 1)
            args[1] = qdbus_cast<QVariantMap>(args.at(1));
        heard << args;
    }
};

// Counts the deliveries of signal messages.
class Listener : public QObject
{
    Q_OBJECT

public:
    // One entry per delivery, in arrival order, holding the arguments as this slot received them.
    QList<QVariantList> heard;
    // An optional action run after each message is recorded, so a subscriber can emit a message in
    // answer, as messagesBothWays needs.
    std::function<void(const QString &)> react;

public Q_SLOTS:
    void onMessage(const QString &text)
    {
        heard << QVariantList{text};
        if (react)
            react(text);
    }
    // Keeps the argument exactly as delivered, so messageArguments can also compare its type, for
    // example a float that arrives as a double.
    void onValue(const QVariant &value) { heard << QVariantList{value}; }
    // A NaN beside the text: a message whose arguments are never equal to themselves.
    void onTagged(const QString &text, double) { onMessage(text); }
};

// Keeps the D-Bus signals it is connected to.
class SignalSpy : public QObject
{
    Q_OBJECT

public:
    // Every D-Bus signal received, kept whole so that relayedSignals can read its arguments
    // afterwards.
    QList<QDBusMessage> heard;

public Q_SLOTS:
    void onSignal(const QDBusMessage &message) { heard << message; }
};

// The library's log lines ("kabus.calls"), kept while a test looks at them.
QStringList logged;
// The handler that was installed before keepLibraryMessages; it must be set before
// keepLibraryMessages is installed, because every message outside the library's category goes to
// it.
QtMessageHandler previousHandler = nullptr;
// Keeps only messages from the "kabus.calls" category and passes everything else on, so a test can
// compare the bridge's log lines word for word without hiding other output.
void keepLibraryMessages(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (context.category && QByteArray(context.category) == "kabus.calls")
        logged << text;
    else
        previousHandler(type, context, text);
}

// Makes values comparable by content: an object path or a signature becomes its string, and a
// QList<int> becomes a QVariantList of ints, so {3, 4, 0} turns into QVariantList{3, 4, 0}; any
// other value is returned as it is.
QVariant comparable(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return qvariant_cast<QDBusObjectPath>(value).path();
    if (value.userType() == qMetaTypeId<QDBusSignature>())
        return qvariant_cast<QDBusSignature>(value).signature();
    if (value.userType() == qMetaTypeId<QList<int>>()) {
        QVariantList list;
        for (int element : qvariant_cast<QList<int>>(value))
            list << element;
        return list;
    }
    return value;
}

// The test class. The rows of one data function share its setup, and the private members hold the
// bus and the bridges that init() and cleanup() renew around every row.
class tst_DBusBridge : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void escaping_data();
    void escaping();
    void unescapingRefuses_data();
    void unescapingRefuses();
    void carried_data();
    void carried();
    void roundTrip_data();
    void roundTrip();
    void errors_data();
    void errors();
    void wrongSignature_data();
    void wrongSignature();
    void busChangedDuringCall_data();
    void busChangedDuringCall();
    void resultsCheckedThrough_data();
    void resultsCheckedThrough();
    void messageArguments_data();
    void messageArguments();
    void importedErrors_data();
    void importedErrors();
    void refusedMembers_data();
    void refusedMembers();
    void introspectionLoadsNothing();
    void properties_data();
    void properties();
    void escapedObjects();
    void messagesBothWays();
    void peerProcess();
    void overTcp();
    void bridgeGoneWithdraws();
    void deliveredOnce_data();
    void deliveredOnce();
    void importLimits_data();
    void importLimits();
    void nestingLimit();
    void waitEnds_data();
    void waitEnds();
    void asyncFromWorkerThread();
    void relayedSignals_data();
    void relayedSignals();

private:
    // member may name its interface in front ("org.kabus.Bus.Services"); the call names none otherwise.
    QDBusMessage rawCall(const QString &path, const QString &member, const QList<QVariant> &args = {});
    // Registers the current Calc as interface "calc" of the given service and exports that service
    // through the exporting bridge.
    void exportCalc(const QString &service = QStringLiteral("svc"));

    // The private bus daemon that every connection below joins; overTcp starts a second daemon of
    // its own.
    TestBusDaemon daemon;
    // Constructed unconnected and replaced in initTestCase by named connections to the daemon.
    QDBusConnection exporting{QString()};
    QDBusConnection importing{QString()};
    QDBusConnection faking{QString()};
    // Registered on "faking" under /kabus, so importing from faking.baseService() talks to this
    // object instead of a real bridge.
    FakePeer fake;
    // Replaced in init() for each row; a test may reset one early, to check that destroying a
    // bridge withdraws what it exported or imported.
    QScopedPointer<KaBusDBusBridge> exporter;
    QScopedPointer<KaBusDBusBridge> importer;
    QScopedPointer<Calc> calc;
};

// Runs once. The daemon, the three connections and the fake object serve every test; the meta
// types are registered so that "ai" and "a{is}" can be marshalled in roundTrip and errors.
void tst_DBusBridge::initTestCase()
{
    QVERIFY2(daemon.start(), qPrintable(daemon.errorString()));
    exporting = QDBusConnection::connectToBus(daemon.address(), QStringLiteral("exporting"));
    importing = QDBusConnection::connectToBus(daemon.address(), QStringLiteral("importing"));
    QVERIFY2(exporting.isConnected(), qPrintable(exporting.lastError().message()));
    QVERIFY(importing.isConnected());
    faking = QDBusConnection::connectToBus(daemon.address(), QStringLiteral("faking"));
    // SubPath lets the fake receive messages for every path below /kabus as well, for example
    // /kabus/svc/calc, which is how it answers calls to any interface it describes.
    QVERIFY(faking.registerVirtualObject(QStringLiteral("/kabus"), &fake, QDBusConnection::SubPath));
    qDBusRegisterMetaType<QList<int>>();
    qDBusRegisterMetaType<QMap<int, QString>>();
}

void tst_DBusBridge::cleanupTestCase()
{
    // Each connection is disconnected and the fake unregistered before the daemon stops.
    QDBusConnection::disconnectFromBus(exporting.name());
    QDBusConnection::disconnectFromBus(importing.name());
    faking.unregisterObject(QStringLiteral("/kabus"));
    QDBusConnection::disconnectFromBus(faking.name());
    daemon.stop();
}

void tst_DBusBridge::init()
{
    // Each row gets new bridges on the same connections, so nothing exported or imported in an
    // earlier row is still present.
    exporter.reset(new KaBusDBusBridge(exporting));
    importer.reset(new KaBusDBusBridge(importing));
    calc.reset(new Calc);
    // importLimits and waitEnds change the fake's size and reply mode; resetting them here returns
    // every row to one interface, one "add" with two parameters, and string replies.
    fake.interfaces = 1;
    fake.methods = 1;
    fake.parameters = 2;
    fake.reply = FakePeer::StringReply;
    // Resets the counts that the test modules record, so KaBusTest::count starts at 0 in each row.
    KaBusTest::clearRecords();
}

void tst_DBusBridge::cleanup()
{
    // Both bridges go first, then the bus is closed, and Calc is deleted last. A row that has
    // already reset one of these pointers leaves nothing for reset() to delete.
    importer.reset();
    exporter.reset();
    kaBus()->close();
    calc.reset();
}

// Sends one method call from "importing" to the exporting connection's unique name and waits for
// the reply. The interface is the part of member before its last dot:
// "org.freedesktop.DBus.Properties.Get" gives the interface org.freedesktop.DBus.Properties and
// the member Get, while "add" has no dot, so the interface stays empty and mid(0) keeps "add".
QDBusMessage tst_DBusBridge::rawCall(const QString &path, const QString &member, const QList<QVariant> &args)
{
    const int dot = int(member.lastIndexOf(QLatin1Char('.')));
    QDBusMessage call = QDBusMessage::createMethodCall(exporting.baseService(), path, dot < 0 ? QString() : member.left(dot),
                                                       member.mid(dot + 1));
    call.setArguments(args);
    // BlockWithGui keeps this thread's event loop running while it waits; the exporting bridge
    // lives in this same thread and can only answer the call from that loop. The wait ends after
    // 5000 ms at most.
    return importing.call(call, QDBus::BlockWithGui, 5000);
}

// A failed export check returns from this helper only; QTest still marks the row as failed.
void tst_DBusBridge::exportCalc(const QString &service)
{
    kaBus()->addService(service)->registerInterface(QStringLiteral("calc"), calc.data());
    QVERIFY(exporter->exportService(service));
}

// The rule the rows show: ASCII letters, and digits that are not first, are kept; every other byte
// of the UTF-8 form is written as "_" followed by two lower-case hex digits. So "2nd" becomes
// "_32nd", "a_b" becomes "a_5fb" and "café" becomes "caf_c3_a9".
void tst_DBusBridge::escaping_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("letters and inner digits") << QStringLiteral("audio2") << QStringLiteral("audio2");
    QTest::newRow("underscore") << QStringLiteral("a_b") << QStringLiteral("a_5fb");
    QTest::newRow("leading digit") << QStringLiteral("2nd") << QStringLiteral("_32nd");
    QTest::newRow("dot and dash") << QStringLiteral("org.kabus-x") << QStringLiteral("org_2ekabus_2dx");
    QTest::newRow("two-byte UTF-8") << QStringLiteral("caf\u00e9") << QStringLiteral("caf_c3_a9");
    QTest::newRow("slash and space") << QStringLiteral("a/ b") << QStringLiteral("a_2f_20b");
    QTest::newRow("empty") << QString() << QString();
}

void tst_DBusBridge::escaping()
{
    QFETCH(QString, name);
    QFETCH(QString, escaped);
    // The escape has to round trip: unescaping gives back the exact name, and for the empty row
    // the result must be empty without being null, because null is how unescapeName refuses.
    QCOMPARE(KaBusDBusBridge::escapeName(name), escaped);
    const QString back = KaBusDBusBridge::unescapeName(escaped);
    QCOMPARE(back, name);
    QVERIFY(!back.isNull());
    // The same escaping names the objects and interfaces on the bus.
    QCOMPARE(KaBusDBus::objectPath(name), QStringLiteral("/kabus/") + escaped);
    QCOMPARE(KaBusDBus::objectPath(QStringLiteral("svc"), name), QStringLiteral("/kabus/svc/") + escaped);
    QCOMPARE(KaBusDBus::interfaceName(name, QStringLiteral("calc")), QStringLiteral("org.kabus.%1.calc").arg(escaped));
}

// Each row is a string that escapeName never writes: upper-case hex, an escape cut short, an
// escaped character that would have been kept, a raw leading digit, a character that should have
// been escaped, or an escape that leaves the UTF-8 unfinished. Refusing all of them leaves each
// name exactly one escaped form.
void tst_DBusBridge::unescapingRefuses_data()
{
    QTest::addColumn<QString>("escaped");
    QTest::newRow("upper-case hex") << QStringLiteral("a_5Fb");
    QTest::newRow("escape cut short") << QStringLiteral("ab_5");
    QTest::newRow("lone underscore") << QStringLiteral("_");
    QTest::newRow("escaped letter") << QStringLiteral("_61");
    QTest::newRow("escaped inner digit") << QStringLiteral("a_31");
    QTest::newRow("raw leading digit") << QStringLiteral("2nd");
    QTest::newRow("character not written") << QStringLiteral("a-b");
    QTest::newRow("non-ASCII") << QStringLiteral("caf\u00e9");
    QTest::newRow("broken UTF-8") << QStringLiteral("caf_c3");
}

void tst_DBusBridge::unescapingRefuses()
{
    QFETCH(QString, escaped);
    // A null string is the refusal; an empty one would mean a valid empty name.
    QVERIFY(KaBusDBusBridge::unescapeName(escaped).isNull());
}

// typeId is the type declared where the value travels, and QVariant stands for a "v". The
// signature is what dbusSignature gives for that type, empty where D-Bus has none, as for float.
// what is the description uncarriable gives, empty when the value can go.
void tst_DBusBridge::carried_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("typeId"); // declared where the value travels
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QString>("what");

    const int variant = QMetaType::QVariant;
    const QUrl url(QStringLiteral("https://example.org"));
    QTest::newRow("int") << QVariant(1) << variant << QByteArray("v") << "";
    QTest::newRow("QStringList") << QVariant(QStringList{QStringLiteral("a")}) << variant << QByteArray("v") << "";
    // A QDate travels as "(iii)" where a method declares it, but inside a variant it is refused,
    // because only types with a signature of their own may sit in a "v".
    QTest::newRow("QDate where declared") << QVariant(QDate(2024, 1, 1)) << int(QMetaType::QDate) << QByteArray("(iii)") << "";
    QTest::newRow("QDate in a variant") << QVariant(QDate(2024, 1, 1)) << variant << QByteArray("v") << "QDate";
    QTest::newRow("QList<int> where declared") << QVariant::fromValue(QList<int>{1}) << qMetaTypeId<QList<int>>() << QByteArray("ai") << "";
    QTest::newRow("QList<int> in a variant") << QVariant::fromValue(QList<int>{1}) << variant << QByteArray("v") << "QList<int>";
    QTest::newRow("QVariantHash in a variant") << QVariant(QVariantHash{}) << variant << QByteArray("v") << "QVariantHash";
    // A declared container is checked inside: the QUrl is reported together with its place, the
    // key in brackets and quotes.
    QTest::newRow("QVariantHash where declared, holding a QUrl") << QVariant(QVariantHash{{QStringLiteral("u"), url}})
                                                                << int(QMetaType::QVariantHash) << QByteArray("a{sv}") << "QUrl at [\"u\"]";
    QTest::newRow("float") << QVariant(1.5f) << int(QMetaType::Float) << QByteArray() << "float";
    // A value of another type than the declared one is refused by the name of its actual type,
    // even when it would convert.
    QTest::newRow("another type than declared") << QVariant(QStringLiteral("1")) << int(QMetaType::Int) << QByteArray("i") << "QString";
    QTest::newRow("unix fd in a variant") << QVariant::fromValue(QDBusUnixFileDescriptor()) << variant << QByteArray("v")
                                          << "a unix file descriptor";
    QTest::newRow("D-Bus variant holding a QUrl") << QVariant::fromValue(QDBusVariant(url)) << variant << QByteArray("v") << "QUrl";
    // Places nest from the outside in: the list under key "a", then index 1 inside it.
    QTest::newRow("declared map, its place") << QVariant(QVariantMap{{QStringLiteral("a"), QVariantList{1, url}}})
                                             << int(QMetaType::QVariantMap) << QByteArray("a{sv}") << "QUrl at [\"a\"][1]";
}

// What may cross D-Bus, as the bridge and kabusctl both decide it.
void tst_DBusBridge::carried()
{
    QFETCH(QVariant, value);
    QFETCH(int, typeId);
    QFETCH(QByteArray, signature);
    QFETCH(QString, what);
    // carried checks the two functions that decide what may cross D-Bus, and the existing comment
    // says kabusctl decides it the same way.
    QCOMPARE(KaBusDBusBridge::dbusSignature(typeId), signature);
    QCOMPARE(KaBusDBusBridge::uncarriable(value, typeId), what);
}

// Each row names a Calc method, its arguments, and the result that must come back after the full
// trip: import, D-Bus message, exporting bridge, Calc, and back. The row names are the D-Bus
// signature codes being tested.
void tst_DBusBridge::roundTrip_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QVariant>("expected");

    // A map that nests lists, a further map, a string list and a 64-bit number; 1 << 40 is beyond
    // the int range, so it must come back as qlonglong.
    const QVariantMap nested{{QStringLiteral("list"), QVariantList{1, QStringLiteral("two"), QVariantMap{{QStringLiteral("deep"), QVariantList{true, 2.5}}}}},
                             {QStringLiteral("words"), QStringList{QStringLiteral("a"), QStringLiteral("b")}},
                             {QStringLiteral("wide"), qlonglong(1) << 40}};
    QTest::newRow("b") << QByteArray("negate") << QVariantList{true} << QVariant(false);
    QTest::newRow("y") << QByteArray("byte") << QVariantList{QVariant::fromValue(uchar(41))} << QVariant::fromValue(uchar(42));
    QTest::newRow("n") << QByteArray("shortValue") << QVariantList{QVariant::fromValue(short(7))} << QVariant::fromValue(short(-7));
    QTest::newRow("q") << QByteArray("ushortValue") << QVariantList{QVariant::fromValue(ushort(7))} << QVariant::fromValue(ushort(8));
    QTest::newRow("i") << QByteArray("add") << QVariantList{2, 3} << QVariant(5);
    // Through an import the extra argument is dropped and the call succeeds, whereas a raw D-Bus
    // call with "iii" is refused in wrongSignature.
    QTest::newRow("i, extra argument left out") << QByteArray("add") << QVariantList{2, 3, 4} << QVariant(5);
    // 4000000000 is above the int range, so the value must keep its unsigned type to come back as
    // 4000000001.
    QTest::newRow("u") << QByteArray("uintValue") << QVariantList{4000000000u} << QVariant(4000000001u);
    QTest::newRow("x") << QByteArray("wide") << QVariantList{-(qlonglong(1) << 40)} << QVariant(-(qlonglong(1) << 41));
    // 1 << 63 sets the top bit, so the value only survives if it is carried as an unsigned 64-bit
    // integer.
    QTest::newRow("t") << QByteArray("uwide") << QVariantList{qulonglong(1) << 63} << QVariant((qulonglong(1) << 63) + 1);
    QTest::newRow("d") << QByteArray("half") << QVariantList{5.0} << QVariant(2.5);
    QTest::newRow("s") << QByteArray("greet") << QVariantList{QStringLiteral("w\u00f6rld")} << QVariant(QStringLiteral("hello w\u00f6rld"));
    // Two bytes with a NUL first; the result must be three bytes, "\0x!".
    QTest::newRow("ay") << QByteArray("bytes") << QVariantList{QByteArray("\0x", 2)} << QVariant(QByteArray("\0x!", 3));
    QTest::newRow("as") << QByteArray("words") << QVariantList{QStringLiteral("a b")} << QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")});
    QTest::newRow("o") << QByteArray("path") << QVariantList{QVariant::fromValue(QDBusObjectPath(QStringLiteral("/a")))}
                       << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/a/x")));
    QTest::newRow("g") << QByteArray("signature") << QVariantList{QVariant::fromValue(QDBusSignature(QStringLiteral("as")))}
                       << QVariant::fromValue(QDBusSignature(QStringLiteral("asi")));
    QTest::newRow("ai") << QByteArray("ints") << QVariantList{QVariant::fromValue(QList<int>{3, 4})}
                        << QVariant::fromValue(QList<int>{3, 4, 0});
    QTest::newRow("void") << QByteArray("nothing") << QVariantList{} << QVariant();
    QTest::newRow("a{sv} nested") << QByteArray("map") << QVariantList{nested} << QVariant(nested);
    QTest::newRow("av nested") << QByteArray("list") << QVariantList{QVariant(QVariantList{nested, QVariantList{}})}
                               << QVariant(QVariantList{nested, QVariantList{}});
    QTest::newRow("v holding i") << QByteArray("echo") << QVariantList{7} << QVariant(7);
    QTest::newRow("v holding a{sv}") << QByteArray("echo") << QVariantList{nested} << QVariant(nested);
    // The argument goes out as a "v" holding a "q", and Calc must see a plain ushort, not a D-Bus
    // variant wrapper.
    QTest::newRow("v arrives as its value") << QByteArray("typeOf") << QVariantList{QVariant::fromValue(ushort(1))}
                                            << QVariant(QStringLiteral("ushort"));
}

// The same call is made three ways, synchronously, by directCall and by asyncCall, and each must
// give the same result with the same type.
void tst_DBusBridge::roundTrip()
{
    QFETCH(QByteArray, method);
    QFETCH(QVariantList, args);
    QFETCH(QVariant, expected);
    exportCalc();
    QVERIFY(importer->importService(exporting.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));

    const QVariant result = KaBusInterface(QStringLiteral("imported"), QStringLiteral("calc")).call(method.constData(), args);
    // The error text is shown on failure; without this check a failed call would show up only as
    // an invalid result in the comparison below.
    QVERIFY2(KaBusServer::lastCallError() == KaBusServer::NoError, qPrintable(KaBusServer::lastCallErrorString()));
    // The types are compared separately because two variants of different types can still compare
    // equal; a short must not come back as an int.
    QCOMPARE(result.userType(), expected.userType());
    // Qt 5's QVariant compares types of QtDBus by address only.
    QCOMPARE(comparable(result), comparable(expected));
    // directCall reaches the same adaptor.
    QCOMPARE(comparable(kaBus()->directCall(QStringLiteral("imported"), QStringLiteral("calc"), method.constData(), args)),
             comparable(expected));
    // So does asyncCall.
    const KaBusPendingCall pending = KaBusInterface(QStringLiteral("imported"), QStringLiteral("calc")).asyncCall(method.constData(), args);
    // The reply is processed by the event loop, which QTRY_VERIFY keeps running until the call has
    // finished or the default timeout runs out.
    QTRY_VERIFY(pending.isFinished());
    QVERIFY2(pending.error() == KaBusServer::NoError, qPrintable(pending.errorString()));
    QCOMPARE(pending.result().userType(), expected.userType());
    QCOMPARE(comparable(pending.result()), comparable(expected));
}

void tst_DBusBridge::errors_data()
{
    // Each row prepares the exporting side, then calls path/member with args as any D-Bus client would.
    QTest::addColumn<QString>("setup");
    // setup values: "calc" exports Calc as svc; "destroyed" does the same and then deletes Calc;
    // "unexported" only registers it; "nomodule" exports a name that has nothing behind it; the
    // others export "broken", backed by one of the test plugins.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QString>("errorName");

    // errorName is either a kabus error, carried as org.kabus.Error.<name>, or a standard D-Bus
    // error.
    const QString calcPath = QStringLiteral("/kabus/svc/calc");
    const QString kabus = QStringLiteral("org.kabus.Error.");
    QTest::newRow("NoSuchService") << "nomodule" << "/kabus/nomodule/calc" << "add" << QVariantList{1, 2} << kabus + QStringLiteral("NoSuchService");
    QTest::newRow("ModuleLoadFailed") << "notaplugin" << "/kabus/broken/x" << "m" << QVariantList{} << kabus + QStringLiteral("ModuleLoadFailed");
    QTest::newRow("ModuleLacksInterface") << "noroot" << "/kabus/broken/x" << "m" << QVariantList{} << kabus + QStringLiteral("ModuleLacksInterface");
    QTest::newRow("ModuleInitializeFailed") << "failinginit" << "/kabus/broken/x" << "m" << QVariantList{} << kabus + QStringLiteral("ModuleInitializeFailed");
    QTest::newRow("ModuleAlreadyLoaded") << "alreadyloaded" << "/kabus/broken/x" << "m" << QVariantList{} << kabus + QStringLiteral("ModuleAlreadyLoaded");
    QTest::newRow("NoSuchInterface") << "calc" << "/kabus/svc/other" << "add" << QVariantList{1, 2} << kabus + QStringLiteral("NoSuchInterface");
    QTest::newRow("TargetDestroyed") << "destroyed" << calcPath << "add" << QVariantList{1, 2} << kabus + QStringLiteral("TargetDestroyed");
    // A registered service that was never exported is unknown on D-Bus, like any unregistered
    // path.
    QTest::newRow("not exported") << "unexported" << calcPath << "add" << QVariantList{1, 2} << "org.freedesktop.DBus.Error.UnknownObject";
    QTest::newRow("Interfaces of one not exported") << "unexported" << "/kabus" << "Interfaces" << QVariantList{QStringLiteral("svc")} << "org.freedesktop.DBus.Error.UnknownObject";
    // A path one level deeper than /kabus/<service>/<interface> names no object.
    QTest::newRow("path not ours") << "calc" << "/kabus/svc/calc/deeper" << "add" << QVariantList{1, 2} << "org.freedesktop.DBus.Error.UnknownObject";
    // "s_5Fv" uses upper-case hex, which unescapeName refuses, so the path does not name "s_v" or
    // any other service.
    QTest::newRow("path not escaped") << "calc" << "/kabus/s_5Fv/calc" << "add" << QVariantList{1, 2} << "org.freedesktop.DBus.Error.UnknownObject";
    QTest::newRow("no such method") << "calc" << calcPath << "subtract" << QVariantList{1, 2} << "org.freedesktop.DBus.Error.UnknownMethod";
    // The member carries the interface of another object, so the call is refused as
    // UnknownInterface instead of being sent to calc's add.
    QTest::newRow("another object's interface") << "calc" << calcPath << "org.kabus.svc.other.add" << QVariantList{1, 2}
                                                 << "org.freedesktop.DBus.Error.UnknownInterface";
    QTest::newRow("an interface /kabus lacks") << "calc" << "/kabus" << "any.Interface.Services" << QVariantList{}
                                               << "org.freedesktop.DBus.Error.UnknownInterface";
    QTest::newRow("introspecting an interface that does not exist") << "calc" << "/kabus/svc/zzz"
        << "org.freedesktop.DBus.Introspectable.Introspect" << QVariantList{} << "org.freedesktop.DBus.Error.UnknownObject";
    // A message that local subscribers would hear and other processes not is no message at all.
    const auto emitted = [](const QVariant &arg) {
        // Builds the arguments of Emit, which has the signature "ssav": the service, the message
        // name, and the message's arguments as a list.
        return QVariantList{QStringLiteral("svc"), QStringLiteral("said"), QVariant(QVariantList{arg})};
    };
    const QString invalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
    // Each Emit row holds a value the bridge will not broadcast: a structure, a typed array, a map
    // with int keys, and a unix file descriptor, loose or inside a map. Each must fail with
    // InvalidArgs, and the local listener must hear nothing either.
    QTest::newRow("Emit of a structure") << "calc" << "/kabus" << "Emit" << emitted(QPoint(1, 2)) << invalidArgs;
    QTest::newRow("Emit of ai") << "calc" << "/kabus" << "Emit" << emitted(QVariant::fromValue(QList<int>{1, 2})) << invalidArgs;
    QTest::newRow("Emit of a{is}") << "calc" << "/kabus" << "Emit"
                                   << emitted(QVariant::fromValue(QMap<int, QString>{{1, QStringLiteral("one")}})) << invalidArgs;
    QTest::newRow("Emit of a unix fd") << "calc" << "/kabus" << "Emit" << emitted(QVariant::fromValue(QDBusUnixFileDescriptor(1)))
                                       << invalidArgs;
    QTest::newRow("Emit of a unix fd in a map") << "calc" << "/kabus" << "Emit"
        << emitted(QVariantMap{{QStringLiteral("fd"), QVariant::fromValue(QDBusUnixFileDescriptor(1))}}) << invalidArgs;
}

void tst_DBusBridge::errors()
{
    QFETCH(QString, setup);
    QFETCH(QString, path);
    QFETCH(QString, member);
    QFETCH(QVariantList, args);
    QFETCH(QString, errorName);

    // Builds the exporting side described by the row's setup column.
    if (setup == QLatin1String("calc") || setup == QLatin1String("destroyed")) {
        exportCalc();
        // The service stays exported and the interface stays registered, but the object behind it
        // is gone.
        if (setup == QLatin1String("destroyed"))
            calc.reset();
    } else if (setup == QLatin1String("unexported")) {
        kaBus()->addService(QStringLiteral("svc"))->registerInterface(QStringLiteral("calc"), calc.data());
    } else if (setup == QLatin1String("nomodule")) {
        QVERIFY(exporter->exportService(QStringLiteral("nomodule")));
    } else {
        // Every module row exports the same name, "broken", and registers the plugin the row
        // names; "alreadyloaded" registers the good module.
        QVERIFY(exporter->exportService(QStringLiteral("broken")));
        const QByteArray plugin = setup == QLatin1String("notaplugin") ? KABUS_TEST_PLUGIN_NOTAPLUGIN
            : setup == QLatin1String("noroot")                         ? KABUS_TEST_PLUGIN_NOROOT
            : setup == QLatin1String("failinginit")                    ? KABUS_TEST_PLUGIN_FAILINGINIT
                                                                       : KABUS_TEST_PLUGIN_GOODMODULE;
        kaBus()->registerModule(QStringLiteral("broken"), QString::fromUtf8(plugin));
        if (setup == QLatin1String("alreadyloaded"))
            rawCall(path, member, args); // loads the module, which provides another service
    }

    // Subscribes on svc "said", so the Emit rows can show that a refused message was not delivered
    // locally either.
    Listener local;
    kaBus()->connectSignal(QStringLiteral("svc"), QStringLiteral("said"), &local, "onValue");
    const QDBusMessage reply = rawCall(path, member, args);
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(reply.errorName(), errorName);
    // The exporting side ran on this thread: its record is the message and the fields the caller read.
    const KaBusCallFailure failure = KaBusDBus::callFailure(reply);
    QCOMPARE(failure.remoteErrorName, errorName);
    QCOMPARE(failure.message, reply.errorMessage());
    if (errorName.startsWith(QLatin1String("org.kabus.Error."))) {
        // The exporting bridge ran on this thread, so its record of the failure is available here
        // and must agree field by field with what the reply carried.
        const KaBusCallFailure recorded = KaBusServer::lastCallFailure();
        QCOMPARE(reply.errorMessage(), recorded.message);
        QCOMPARE(failure.error, recorded.error);
        QCOMPARE(KaBusDBus::errorName(failure.error), errorName);
        QCOMPARE(failure.moduleName, recorded.moduleName);
        QCOMPARE(failure.moduleFile, recorded.moduleFile);
        QCOMPARE(failure.moduleError, recorded.moduleError);
        // Module details are expected exactly for the path of the "broken" service, and left empty
        // for every other path.
        QCOMPARE(failure.moduleName.isEmpty(), path != QLatin1String("/kabus/broken/x"));
    } else {
        // A standard D-Bus error has no kabus error of its own and is read as RemoteCallFailed.
        QCOMPARE(failure.error, KaBusServer::RemoteCallFailed);
    }
    // Every refusal must explain itself: the message is never empty.
    QVERIFY(!reply.errorMessage().isEmpty());
    QVERIFY(local.heard.isEmpty());
}

void tst_DBusBridge::wrongSignature_data()
{
    // message is the exact error text, in the form "wrong arguments for <member>: expected
    // '<declared>', got '<sent>'".
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QString>("message");

    const QString calcPath = QStringLiteral("/kabus/svc/calc");
    QTest::newRow("an extra argument") << calcPath << "add" << QVariantList{2, 3, 4} << "wrong arguments for add: expected 'ii', got 'iii'";
    QTest::newRow("too few arguments") << calcPath << "add" << QVariantList{2} << "wrong arguments for add: expected 'ii', got 'i'";
    // An int ("i") is not accepted where "x" is declared, although it would fit.
    QTest::newRow("no widening") << calcPath << "wide" << QVariantList{1} << "wrong arguments for wide: expected 'x', got 'i'";
    // QVariant() spelled out: clang 19 reads a list braced inside a list as a copy of it.
    QTest::newRow("another container") << calcPath << "map" << QVariantList{QVariant(QVariantList{1})}
                                       << "wrong arguments for map: expected 'a{sv}', got 'av'";
    // Naming the interface explicitly does not bypass the check: nothing declares no arguments, so
    // one int is refused.
    QTest::newRow("named interface") << calcPath << "org.kabus.svc.calc.nothing" << QVariantList{1}
                                     << "wrong arguments for nothing: expected '', got 'i'";
    // The bridge's own members on /kabus are checked the same way: Emit takes "ssav", Interfaces
    // takes "s", and Services takes nothing.
    QTest::newRow("Emit") << "/kabus" << "Emit" << QVariantList{QStringLiteral("svc")} << "wrong arguments for Emit: expected 'ssav', got 's'";
    QTest::newRow("Interfaces") << "/kabus" << "Interfaces" << QVariantList{1} << "wrong arguments for Interfaces: expected 's', got 'i'";
    QTest::newRow("Services") << "/kabus" << "Services" << QVariantList{QStringLiteral("x")}
                              << "wrong arguments for Services: expected '', got 's'";
}

// A D-Bus call gives exactly what introspection names, or nothing is called.
void tst_DBusBridge::wrongSignature()
{
    QFETCH(QString, path);
    QFETCH(QString, member);
    QFETCH(QVariantList, args);
    QFETCH(QString, message);
    exportCalc();
    const QDBusMessage reply = rawCall(path, member, args);
    QCOMPARE(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
    QCOMPARE(reply.errorMessage(), message);
}

void tst_DBusBridge::busChangedDuringCall_data()
{
    // When inModule is true the call goes to the closer module's echo interface and its method
    // "quit"; otherwise it goes to Calc on svc.
    QTest::addColumn<bool>("inModule"); // the closer module's "quit", else Calc's method
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("removes another service") << false << "dropService" << QVariantList{QStringLiteral("other")} << QVariant(true);
    QTest::newRow("removes its own service") << false << "dropService" << QVariantList{QStringLiteral("svc")} << QVariant(true);
    QTest::newRow("replaces another service") << false << "replaceService" << QVariantList{QStringLiteral("other")} << QVariant(true);
    // closeBus returns 7 so the reply can be told apart from a default value.
    QTest::newRow("closes the bus") << false << "closeBus" << QVariantList{} << QVariant(7);
    QTest::newRow("closes the bus from a module") << true << "quit" << QVariantList{QStringLiteral("x")}
                                                  << QVariant(QStringLiteral("closer:x"));
}

// Whatever the called method does to the bus, the reply is its result and the exporter lives on.
void tst_DBusBridge::busChangedDuringCall()
{
    QFETCH(bool, inModule);
    QFETCH(QString, method);
    QFETCH(QVariantList, args);
    QFETCH(QVariant, expected);
    exportCalc();
    // A second Calc under "other", so dropService and replaceService have a target that is not the
    // service being called.
    Calc other;
    kaBus()->addService(QStringLiteral("other"))->registerInterface(QStringLiteral("calc"), &other);
    // The closer module is registered by name and exported, so it is loaded only when the call
    // reaches it.
    const QString closer = KaBusTest::serviceName(KaBusTest::Closer);
    kaBus()->registerModule(closer, QString::fromUtf8(KABUS_TEST_PLUGIN_CLOSER));
    QVERIFY(exporter->exportService(closer));
    // The module's service name goes through escapeName to build its path, just as the exporting
    // bridge names its objects.
    const QString path = inModule ? QStringLiteral("/kabus/%1/%2").arg(KaBusDBusBridge::escapeName(closer), KaBusTest::echoInterface())
                                  : QStringLiteral("/kabus/svc/calc");

    const QDBusMessage reply = rawCall(path, method, args);
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    QCOMPARE(reply.arguments().value(0), expected);
    // The exporting bridge must still answer after the call, whatever the called method did to the
    // bus.
    QCOMPARE(rawCall(QStringLiteral("/kabus"), QStringLiteral("Services")).type(), QDBusMessage::ReplyMessage);
    // Only when svc is still registered must it still serve add; the rows that dropped it or
    // closed the bus skip this.
    if (kaBus()->service(QStringLiteral("svc")))
        QCOMPARE(rawCall(QStringLiteral("/kabus/svc/calc"), QStringLiteral("add"), {1, 2}).arguments().value(0), QVariant(3));
}

void tst_DBusBridge::resultsCheckedThrough_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariant>("value");
    // what is empty when the value must travel; otherwise it is the description that must appear
    // in the error, with its place written as [index] and ["key"].
    QTest::addColumn<QString>("what"); // empty: the value goes

    const QUrl url(QStringLiteral("https://example.org"));
    // this serves only as some QObject* value to put inside a list.
    QObject *object = this;
    const QVariantMap plain{{QStringLiteral("n"), 1}, {QStringLiteral("list"), QVariantList{QStringLiteral("a"), QByteArray("b")}}};
    QTest::newRow("map of plain values") << "giveMap" << QVariant(plain) << "";
    QTest::newRow("list of plain values") << "giveList" << QVariant(QVariantList{plain, 2.5}) << "";
    QTest::newRow("map holding a QUrl") << "giveMap" << QVariant(QVariantMap{{QStringLiteral("link"), url}}) << "QUrl at [\"link\"]";
    QTest::newRow("list holding a QObject*") << "giveList" << QVariant(QVariantList{1, QVariant::fromValue(object)})
                                             << "QObject* at [1]";
    QTest::newRow("deep in a variant") << "give"
                                       << QVariant(QVariantList{QVariantMap{{QStringLiteral("a"), QVariantList{1, url}}}})
                                       << "QUrl at [0][\"a\"][1]";
    QTest::newRow("variant holding a structure") << "give" << QVariant(QPoint(1, 2)) << "QPoint";
    QTest::newRow("variant holding a float") << "give" << QVariant(1.5f) << "float";
    // 32 variants deep (the result's own, and one per list) is as deep as D-Bus goes.
    QVariant nested = 1;
    // Wraps 1 in 31 lists: with the result's own variant that makes 32 variants, which is the
    // deepest D-Bus allows.
    for (int i = 0; i < 31; ++i)
        nested = QVariantList{nested};
    QTest::newRow("31 lists deep") << "give" << nested << "";
    // One list more than the row above, so the error names the place [0] repeated 32 times.
    QTest::newRow("32 lists deep") << "give" << QVariant(QVariantList{nested})
                                   << QStringLiteral("a value nested in more than 32 variants at ") + QStringLiteral("[0]").repeated(32);
    // An invalid QVariant inside a list has no D-Bus type either.
    QTest::newRow("invalid value in a list") << "giveList" << QVariant(QVariantList{QVariant()}) << "an invalid QVariant at [0]";
}

// What the reply cannot carry is an error that says what and where, never an abort or silence.
void tst_DBusBridge::resultsCheckedThrough()
{
    QFETCH(QString, method);
    QFETCH(QVariant, value);
    QFETCH(QString, what);
    exportCalc();
    // Set before the call, because give, giveMap and giveList read it while the call is served.
    calc->next = value;

    const QDBusMessage reply = rawCall(QStringLiteral("/kabus/svc/calc"), method);
    if (what.isEmpty()) {
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
        // A value that travels must also come back unchanged through an import and directCall,
        // compared without any conversion.
        QVERIFY(importer->importService(exporting.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));
        QCOMPARE(kaBus()->directCall(QStringLiteral("imported"), QStringLiteral("calc"), method.toLatin1().constData(), {}), value);
        return;
    }
    // A result that cannot travel gives org.freedesktop.DBus.Error.Failed, naming the method,
    // interface, service, what was found and where.
    QCOMPARE(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.Failed"));
    QCOMPARE(reply.errorMessage(), QStringLiteral("the result of %1 of interface calc of service svc holds %2, which D-Bus cannot carry")
                                       .arg(method, what));
}

void tst_DBusBridge::messageArguments_data()
{
    QTest::addColumn<QVariant>("sent");
    // heard is what the importing side's subscriber must receive; invalid means the message never
    // leaves this process and exactly one log line explains why.
    QTest::addColumn<QVariant>("heard"); // invalid: heard only here, and logged once
    QTest::addColumn<QString>("what");

    QObject *object = this;
    // D-Bus has no float: inside a message it travels as a double, while local subscribers still
    // hear the float.
    QTest::newRow("float as double") << QVariant(1.5f) << QVariant(1.5) << "";
    QTest::newRow("float in a list") << QVariant(QVariantList{2.5f, 1}) << QVariant(QVariantList{2.5, 1}) << "";
    QTest::newRow("float in a map") << QVariant(QVariantMap{{QStringLiteral("f"), 0.25f}})
                                    << QVariant(QVariantMap{{QStringLiteral("f"), 0.25}}) << "";
    // These rows cannot travel at all, so the importing side must not hear them.
    QTest::newRow("QObject*") << QVariant::fromValue(object) << QVariant() << "QObject*";
    QTest::newRow("QUrl in a list") << QVariant(QVariantList{1, QUrl()}) << QVariant() << "QUrl at [1]";
    QTest::newRow("structure") << QVariant(QPoint(1, 2)) << QVariant() << "QPoint";
    QTest::newRow("QList<int>") << QVariant::fromValue(QList<int>{1}) << QVariant() << "QList<int>";
}

// A message goes to the other processes as local subscribers hear it, or stays here and says so.
void tst_DBusBridge::messageArguments()
{
    QFETCH(QVariant, sent);
    QFETCH(QVariant, heard);
    QFETCH(QString, what);
    exportCalc();
    QVERIFY(importer->importService(exporting.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));
    Listener local;
    Listener remote;
    // local listens on the exported service and remote on its import; the "done" message marks
    // when everything sent before it has had time to arrive.
    kaBus()->connectSignal(QStringLiteral("svc"), QStringLiteral("said"), &local, "onValue");
    kaBus()->connectSignal(QStringLiteral("imported"), QStringLiteral("said"), &remote, "onValue");
    kaBus()->connectSignal(QStringLiteral("imported"), QStringLiteral("done"), &remote, "onValue");

    // The handler is installed only around the emissions, so logged holds exactly the lines they
    // produced.
    logged.clear();
    previousHandler = qInstallMessageHandler(keepLibraryMessages);
    kaBus()->emitSignalMessage(QStringLiteral("svc"), QStringLiteral("said"), {sent});
    kaBus()->emitSignalMessage(QStringLiteral("svc"), QStringLiteral("said"), {sent});
    // Sent from the same connection after the two "said" messages; once it has been heard, any
    // "said" message that went out has arrived as well.
    kaBus()->emitSignalMessage(QStringLiteral("svc"), QStringLiteral("done"), {QStringLiteral("end")});
    qInstallMessageHandler(previousHandler);
    QTRY_VERIFY(!remote.heard.isEmpty() && remote.heard.constLast() == QVariantList{QStringLiteral("end")});

    // Local subscribers hear the value exactly as emitted, twice, whether or not it could leave
    // the process.
    QCOMPARE(local.heard, (QList<QVariantList>{{sent}, {sent}}));
    if (heard.isValid()) {
        QCOMPARE(remote.heard, (QList<QVariantList>{{heard}, {heard}, {QStringLiteral("end")}}));
        // Checks the type on the importing side, so a float that was meant to arrive as a double
        // is not accepted as a float.
        QCOMPARE(remote.heard.first().first().userType(), heard.userType());
        QCOMPARE(logged, QStringList());
    } else {
        QCOMPARE(remote.heard, QList<QVariantList>{{QStringLiteral("end")}});
        // One log line, although the message was emitted twice.
        QCOMPARE(logged, QStringList{QStringLiteral("signal message said of service svc stays in this process: "
                                                    "argument 1 is %1, which D-Bus cannot carry").arg(what)});
    }
}

void tst_DBusBridge::importedErrors_data()
{
    // error is the KaBusServer error the proxy call must report; an empty message means only that
    // the text is not empty.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("message");

    // The exporting process takes only the signature it declares: the local rule is kept here.
    QTest::newRow("argument of another D-Bus type") << "" << QByteArray("wide") << QVariantList{1}
        << int(KaBusServer::ArgumentTypeMismatch) << "argument 1 of calc.wide(qlonglong) has type int where qlonglong is expected";
    QTest::newRow("too few arguments") << "" << QByteArray("add") << QVariantList{1}
        << int(KaBusServer::TooFewArguments) << "calc.add(int,int) takes 2 arguments, 1 given";
    QTest::newRow("remote kabus error, remote message") << "destroy" << QByteArray("add") << QVariantList{1, 2}
        << int(KaBusServer::TargetDestroyed) << "cannot call add: the target object has been destroyed";
    // privateSlot was not imported, so the importing side's adaptor finds no such slot; the
    // critical message it prints is expected.
    QTest::newRow("method not imported") << "" << QByteArray("privateSlot") << QVariantList{}
        << int(KaBusServer::NoSuchMethod) << "";
    // A float cannot be carried, so the call is refused on the importing side before any message
    // is sent.
    QTest::newRow("argument D-Bus cannot carry") << "" << QByteArray("echo") << QVariantList{1.5f}
        << int(KaBusServer::ArgumentTypeMismatch) << "argument 1 of echo has type float, which D-Bus cannot carry";
    QTest::newRow("argument holding what D-Bus cannot carry") << "" << QByteArray("list") << QVariantList{QVariant(QVariantList{QUrl()})}
        << int(KaBusServer::ArgumentTypeMismatch) << "argument 1 of list holds QUrl at [0], which D-Bus cannot carry";
    // The service is withdrawn from the bus after the proxy has already resolved it.
    QTest::newRow("exporter withdrew the service") << "unexport" << QByteArray("add") << QVariantList{1, 2}
        << int(KaBusServer::RemoteCallFailed) << "";
    // Re-imports "imported" from the fake peer, which answers add with a string where an int is
    // declared.
    QTest::newRow("reply of the wrong type") << "fake" << QByteArray("add") << QVariantList{1, 2}
        << int(KaBusServer::RemoteCallFailed) << "org.kabus.svc.calc.add replied with the signature 's' where 'i' is declared";
    // addService puts a new service under the imported name, and the importer bridge is then
    // destroyed while the proxy still holds the old service.
    QTest::newRow("importing bridge gone, displaced service kept") << "displace" << QByteArray("add") << QVariantList{1, 2}
        << int(KaBusServer::RemoteCallFailed) << "the bridge that imported svc is gone";
}

void tst_DBusBridge::importedErrors()
{
    QFETCH(QString, setup);
    QFETCH(QByteArray, method);
    QFETCH(QVariantList, args);
    QFETCH(int, error);
    QFETCH(QString, message);
    exportCalc();
    QVERIFY(importer->importService(exporting.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));
    KaBusInterface proxy(QStringLiteral("imported"), QStringLiteral("calc"));
    // The proxy resolves its target before the setup changes anything, so each row shows what
    // becomes of a call through an interface that was already resolved.
    QVERIFY(proxy.call("add", {1, 1}).isValid()); // resolved before the setup
    if (setup == QLatin1String("destroy"))
        calc.reset();
    else if (setup == QLatin1String("unexport"))
        exporter->unexportService(QStringLiteral("svc"));
    else if (setup == QLatin1String("fake"))
        QVERIFY(importer->importService(faking.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));
    else if (setup == QLatin1String("displace")) {
        // A new service takes the name: the bridge leaves it alone, and the old one, which the
        // proxy still uses, outlives the bridge.
        kaBus()->addService(QStringLiteral("imported"));
        importer.reset();
        QVERIFY(kaBus()->service(QStringLiteral("imported")));
    }
    // The expected message must be registered before the call that prints it.
    if (error == KaBusServer::NoSuchMethod)
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("KaBusInterfaceAdaptor::invoke  no such slot:  ") + QString::fromLatin1(method)));

    const QVariant result = proxy.call(method.constData(), args);
    QVERIFY(!result.isValid());
    QCOMPARE(int(KaBusServer::lastCallError()), error);
    if (!message.isEmpty())
        QCOMPARE(KaBusServer::lastCallErrorString(), message);
    // Every failure sets some text, including the rows whose message column is empty.
    QVERIFY(!KaBusServer::lastCallErrorString().isEmpty());

    // The asynchronous call fails the same way; it finds the service by name again, so a
    // displaced one is out of its reach.
    if (setup == QLatin1String("displace"))
        return;
    if (error == KaBusServer::NoSuchMethod)
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("KaBusInterfaceAdaptor::invoke  no such slot:  ") + QString::fromLatin1(method)));
    // The synchronous call's text, which the asynchronous failure must match word for word.
    const QString syncMessage = KaBusServer::lastCallErrorString();
    const KaBusPendingCall pending = proxy.asyncCall(method.constData(), args);
    QTRY_VERIFY(pending.isFinished());
    QCOMPARE(int(pending.error()), error);
    QCOMPARE(pending.errorString(), syncMessage);
    // A failed asynchronous call reports the same error code and leaves its result invalid.
    QVERIFY(!pending.result().isValid());
}

void tst_DBusBridge::refusedMembers_data()
{
    // Each member exists on Calc or on QObject, but none may be callable over D-Bus or listed in
    // its introspection or import.
    QTest::addColumn<QString>("member");
    QTest::newRow("private slot") << QStringLiteral("privateSlot");
    QTest::newRow("protected slot") << QStringLiteral("protectedSlot");
    QTest::newRow("signal") << QStringLiteral("changed");
    QTest::newRow("parameter without a signature") << QStringLiteral("takesObject");
    QTest::newRow("result without a signature") << QStringLiteral("ratio");
    QTest::newRow("QObject's own") << QStringLiteral("deleteLater");
}

void tst_DBusBridge::refusedMembers()
{
    QFETCH(QString, member);
    exportCalc();
    const QDBusMessage reply = rawCall(QStringLiteral("/kabus/svc/calc"), member);
    QCOMPARE(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
    // hidden stays 0 only if neither the protected slot nor the private slot ran.
    QCOMPARE(calc->hidden, 0);
    QVERIFY(calc); // deleteLater was not called either (it would take effect on the next loop pass)
    // deleteLater only posts a deferred delete; delivering the posted deletes now means calc would
    // be gone if the call had reached it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(calc);

    QDBusMessage introspect = QDBusMessage::createMethodCall(exporting.baseService(), QStringLiteral("/kabus/svc/calc"),
                                                             QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    const QString text = importing.call(introspect, QDBus::BlockWithGui).arguments().value(0).toString();
    QVERIFY2(text.contains(QLatin1String("<method name=\"add\">")), qPrintable(text));
    // Looks for the member's name in quotes, so "add" in the listing does not match a member like
    // "nothing" by accident.
    QVERIFY2(!text.contains(QStringLiteral("\"%1\"").arg(member)), qPrintable(text));
    QVERIFY(importer->importService(exporting.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));
    // The import is built from the same introspection, so the member must be missing from it as
    // well.
    for (const KaBusRemoteMethod &method : importer->importedMethods(QStringLiteral("imported"), QStringLiteral("calc")))
        QVERIFY(method.name != member);
}

void tst_DBusBridge::introspectionLoadsNothing()
{
    // The good module is registered but not loaded; introspection and Services must be answered
    // without loading it, and the Initialized count must stay 0.
    const QString service = KaBusTest::serviceName(KaBusTest::GoodModule);
    kaBus()->registerModule(service, QString::fromUtf8(KABUS_TEST_PLUGIN_GOODMODULE));
    QVERIFY(exporter->exportService(service));
    // A name with neither a service nor a module behind it is accepted for export, but not listed.
    QVERIFY(exporter->exportService(QStringLiteral("absent"))); // neither there nor a module: not listed
    // An empty name is refused, because its object paths would contain an empty element.
    QVERIFY(!exporter->exportService(QString())); // /kabus//<interface> is no object path
    const QString escaped = KaBusDBusBridge::escapeName(service);

    const auto introspect = [this](const QString &path) {
        QDBusMessage call = QDBusMessage::createMethodCall(exporting.baseService(), path,
                                                           QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
        return importing.call(call, QDBus::BlockWithGui).arguments().value(0).toString();
    };
    // /kabus lists the module's service as a child node under its escaped name before the module
    // is loaded.
    QVERIFY(introspect(QStringLiteral("/kabus")).contains(QStringLiteral("<node name=\"%1\"/>").arg(escaped)));
    QVERIFY(!introspect(QStringLiteral("/kabus")).contains(QLatin1String("absent")));
    // Nothing is listed under the service until it is loaded, because listing its interfaces would
    // require loading the module.
    QVERIFY(!introspect(QStringLiteral("/kabus/") + escaped).contains(QLatin1String("<node name=")));
    QCOMPARE(rawCall(QStringLiteral("/kabus"), QStringLiteral("Services")).arguments().value(0).toStringList(), QStringList{service});
    QCOMPARE(KaBusTest::count(KaBusTest::GoodModule, KaBusTest::Initialized), 0);

    // The first call loads the module, once, whoever makes it.
    QVERIFY(importer->importService(exporting.baseService(), service, QStringLiteral("imported")));
    QCOMPARE(KaBusTest::count(KaBusTest::GoodModule, KaBusTest::Initialized), 1);
    KaBusInterface proxy(QStringLiteral("imported"), KaBusTest::echoInterface());
    QCOMPARE(proxy.call("echo", {QStringLiteral("a")}), QVariant(QStringLiteral("goodmodule:a")));
    QCOMPARE(proxy.call("echo", {QStringLiteral("b")}), QVariant(QStringLiteral("goodmodule:b")));
    QCOMPARE(KaBusTest::count(KaBusTest::GoodModule, KaBusTest::Initialized), 1);
    // Once the module is loaded, its interface appears as a child node of the service.
    QVERIFY(introspect(QStringLiteral("/kabus/") + escaped).contains(QStringLiteral("<node name=\"%1\"/>").arg(KaBusTest::echoInterface())));

    // The import recovers Qt's own type names and the parameter names from the exporter's
    // description.
    const QList<KaBusRemoteMethod> methods = importer->importedMethods(QStringLiteral("imported"), KaBusTest::echoInterface());
    QCOMPARE(methods.size(), 1);
    QCOMPARE(methods.first().name, QStringLiteral("echo"));
    QCOMPARE(methods.first().parameterTypes, QList<QByteArray>{"QString"});
    QCOMPARE(methods.first().parameterNames, QList<QByteArray>{"text"});
    QCOMPARE(methods.first().returnType, QByteArray("QString"));
}

void tst_DBusBridge::properties_data()
{
    // Each row asks the exporting process with a raw org.freedesktop.DBus.Properties message, then
    // the same through an import of the service.
    QTest::addColumn<QString>("member");
    // property is empty for GetAll, which reads every property of the interface at once.
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("value");      // written, or what a read gives
    QTest::addColumn<QString>("errorName");   // the raw message's error
    QTest::addColumn<int>("error");           // the import's
    QTest::addColumn<QString>("introspected"); // an element of the introspection, "!" for a name never there
    QTest::addColumn<QVariantMap>("changed"); // what PropertiesChanged carries afterwards

    const QString none;
    const QVariantMap nothing;
    const int ok = KaBusServer::NoError;
    // A Get of level gives 3, and its introspection lists it as readwrite "i".
    QTest::newRow("Get") << "Get" << "level" << QVariant(3) << none << ok
                         << "<property name=\"level\" type=\"i\" access=\"readwrite\"/>" << nothing;
    // A Set through D-Bus makes the watcher hear PropertiesChanged with the new value.
    QTest::newRow("Set, seen by a watcher") << "Set" << "level" << QVariant(9) << none << ok << none
                                            << QVariantMap{{QStringLiteral("level"), 9}};
    // The QDate is carried as the structure "(iii)" both ways.
    QTest::newRow("Get of a structure") << "Get" << "day" << QVariant(QDate(2024, 5, 6)) << none << ok
                                        << "<property name=\"day\" type=\"(iii)\" access=\"readwrite\">" << nothing;
    QTest::newRow("Set of a structure") << "Set" << "day" << QVariant(QDate(2025, 1, 2)) << none << ok << none << nothing;
    QTest::newRow("QVariant property") << "Set" << "extra" << QVariant(QStringList{QStringLiteral("a")}) << none << ok
                                       << "<property name=\"extra\" type=\"v\" access=\"readwrite\">" << nothing;
    // A string sent for the int property is refused instead of converted.
    QTest::newRow("wrong type") << "Set" << "level" << QVariant(QStringLiteral("9"))
                                << "org.freedesktop.DBus.Error.InvalidArgs" << int(KaBusServer::ArgumentTypeMismatch) << none
                                << nothing;
    // The read-only property refuses a Set, with one error on raw D-Bus and another through an
    // import.
    QTest::newRow("read-only") << "Set" << "title" << QVariant(QStringLiteral("side"))
                               << "org.freedesktop.DBus.Error.PropertyReadOnly" << int(KaBusServer::PropertyNotWritable)
                               << "<property name=\"title\" type=\"s\" access=\"read\"/>" << nothing;
    // A name the object lacks is unknown in both ways, and so is owner below, whose QObject* D-Bus
    // cannot carry; owner is not introspected either.
    QTest::newRow("unknown") << "Get" << "balance" << QVariant() << "org.freedesktop.DBus.Error.UnknownProperty"
                             << int(KaBusServer::NoSuchProperty) << none << nothing;
    QTest::newRow("not carried") << "Get" << "owner" << QVariant() << "org.freedesktop.DBus.Error.UnknownProperty"
                                 << int(KaBusServer::NoSuchProperty) << "!owner" << nothing;
    // The object's own change, its interface registered after the service was exported.
    QTest::newRow("NOTIFY emitted by the object") << "notify" << "level" << QVariant(4) << none << ok << none
                                                  << QVariantMap{{QStringLiteral("level"), 4}};
    QTest::newRow("GetAll") << "GetAll" << QString()
                            << QVariant(QVariantMap{{QStringLiteral("level"), 3}, {QStringLiteral("title"), QStringLiteral("main")}})
                            << none << ok << none << nothing;
}

void tst_DBusBridge::properties()
{
    QFETCH(QString, member);
    QFETCH(QString, property);
    QFETCH(QVariant, value);
    QFETCH(QString, errorName);
    QFETCH(int, error);
    QFETCH(QString, introspected);
    QFETCH(QVariantMap, changed);

    Dial dial;
    // The notify row exports svc before the interface exists, so the bridge has to pick up an
    // interface registered on a service that is already exported; the other rows export
    // afterwards.
    const bool notify = member == QLatin1String("notify");
    if (notify)
        QVERIFY(exporter->exportService(QStringLiteral("svc")));
    kaBus()->addService(QStringLiteral("svc"))->registerInterface(QStringLiteral("dial"), &dial);
    if (!notify)
        QVERIFY(exporter->exportService(QStringLiteral("svc")));
    const QString path = QStringLiteral("/kabus/svc/dial");
    const QString dbusInterface = QStringLiteral("org.kabus.svc.dial");
    PropertiesWatcher watcher;
    // The watcher listens to PropertiesChanged on the dial object's path only.
    QVERIFY(importing.connect(exporting.baseService(), path, QStringLiteral("org.freedesktop.DBus.Properties"),
                              QStringLiteral("PropertiesChanged"), &watcher, SLOT(changed(QDBusMessage))));

    // A leading "!" asks for the name's absence from the introspection; anything else must appear
    // in it verbatim.
    if (!introspected.isEmpty()) {
        const QString xml = rawCall(path, QStringLiteral("org.freedesktop.DBus.Introspectable.Introspect")).arguments().value(0).toString();
        if (introspected.startsWith(QLatin1Char('!')))
            QVERIFY2(!xml.contains(QStringLiteral("name=\"%1\"").arg(introspected.mid(1))), qPrintable(xml));
        else
            QVERIFY2(xml.contains(introspected), qPrintable(xml));
    }

    if (notify) {
        QCoreApplication::processEvents(); // the new interface is watched from the event loop
        // The field is written directly and levelChanged is emitted by hand, as the object itself
        // would do it, without any call through the bus.
        dial.level = value.toInt();
        Q_EMIT dial.levelChanged();
        QTRY_COMPARE(watcher.heard.size(), 1);
        // PropertiesChanged carries the D-Bus interface name, the changed values, and an empty
        // list of invalidated names.
        QCOMPARE(watcher.heard.first(), (QVariantList{dbusInterface, changed, QStringList()}));
        return;
    }

    // The raw message, as gdbus or busctl sends it.
    const QString properties = QStringLiteral("org.freedesktop.DBus.Properties.");
    // Properties.Get takes the interface and the property name, Set adds the value wrapped as a
    // "v", and GetAll takes the interface alone.
    QList<QVariant> args{dbusInterface};
    if (member != QLatin1String("GetAll"))
        args << property;
    if (member == QLatin1String("Set"))
        args << QVariant::fromValue(QDBusVariant(value));
    const QDBusMessage reply = rawCall(path, properties + member, args);
    QCOMPARE(reply.errorName(), errorName);
    // The Get value is compared for every type except QDate, whose reply holds the "(iii)"
    // structure instead of a QDate.
    if (errorName.isEmpty() && member == QLatin1String("Get") && value.userType() != QMetaType::QDate)
        QCOMPARE(qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant(), value);
    if (member == QLatin1String("GetAll"))
        QCOMPARE(qdbus_cast<QVariantMap>(reply.arguments().value(0)).value(QStringLiteral("level")), QVariant(3));
    if (!changed.isEmpty()) {
        QTRY_COMPARE(watcher.heard.size(), 1);
        QCOMPARE(watcher.heard.first(), (QVariantList{dbusInterface, changed, QStringList()}));
    }
    // Only a property of another interface is refused as such.
    if (member == QLatin1String("Get"))
        QCOMPARE(rawCall(path, properties + member, {QStringLiteral("org.kabus.svc.other"), property}).errorName(),
                 QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"));

    // The same through an import, which goes through the same messages.
    dial.level = 3;
    dial.day = QDate(2024, 5, 6);
    QVERIFY(importer->importService(exporting.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));
    KaBusInterface imported(QStringLiteral("imported"), QStringLiteral("dial"));
    if (member == QLatin1String("Set")) {
        // writeProperty returns true exactly when the row expects no error.
        QCOMPARE(imported.writeProperty(property.toUtf8().constData(), value), error == KaBusServer::NoError);
        QCOMPARE(int(KaBusServer::lastCallError()), error);
        if (error == KaBusServer::NoError)
            QCOMPARE(imported.readProperty(property.toUtf8().constData()), value);
    } else if (member == QLatin1String("Get")) {
        QCOMPARE(imported.readProperty(property.toUtf8().constData()), value);
        QCOMPARE(int(KaBusServer::lastCallError()), error);
    } else {
        // Each imported property is written as "name rw type" or "name r type"; owner, which
        // cannot be carried, must be missing from the list, and the other properties must keep
        // their declared order.
        QList<QString> names;
        for (const KaBusRemoteProperty &remote : importer->importedProperties(QStringLiteral("imported"), QStringLiteral("dial")))
            names << remote.name + (remote.writable ? QStringLiteral(" rw ") : QStringLiteral(" r ")) + QString::fromLatin1(remote.type);
        QCOMPARE(names, (QList<QString>{QStringLiteral("level rw int"), QStringLiteral("title r QString"),
                                       QStringLiteral("extra rw QVariant"), QStringLiteral("day rw QDate")}));
    }
}

void tst_DBusBridge::escapedObjects()
{
    // Both names need escaping: "my.svc_1" becomes my_2esvc_5f1 and "2nd" becomes _32nd, in the
    // path and in the interface name alike.
    const QString service = QStringLiteral("my.svc_1");
    kaBus()->addService(service)->registerInterface(QStringLiteral("2nd"), calc.data());
    QVERIFY(exporter->exportService(service));
    QDBusMessage call = QDBusMessage::createMethodCall(exporting.baseService(), QStringLiteral("/kabus/my_2esvc_5f1/_32nd"),
                                                       QStringLiteral("org.kabus.my_2esvc_5f1._32nd"), QStringLiteral("add"));
    // 20 + 22 reaches Calc's add under the escaped names and comes back as 42.
    call << 20 << 22;
    QCOMPARE(importing.call(call, QDBus::BlockWithGui).arguments().value(0), QVariant(42));

    // Qt's type names where the signature alone would give another type.
    QVERIFY(importer->importService(exporting.baseService(), service, QStringLiteral("imported")));
    QHash<QString, KaBusRemoteMethod> methods;
    for (const KaBusRemoteMethod &method : importer->importedMethods(QStringLiteral("imported"), QStringLiteral("2nd")))
        methods.insert(method.name, method);
    QCOMPARE(methods.value(QStringLiteral("echo")).parameterTypes, QList<QByteArray>{"QVariant"});
    QCOMPARE(methods.value(QStringLiteral("echo")).returnType, QByteArray("QVariant"));
    QCOMPARE(methods.value(QStringLiteral("map")).parameterTypes, QList<QByteArray>{"QVariantMap"});
    QCOMPARE(methods.value(QStringLiteral("ints")).returnType, QByteArray("QList<int>"));
    QCOMPARE(methods.value(QStringLiteral("add")).parameterTypes, (QList<QByteArray>{"int", "int"}));
    // A method with no result has an empty return type, not "void".
    QCOMPARE(methods.value(QStringLiteral("nothing")).returnType, QByteArray());
}

void tst_DBusBridge::messagesBothWays()
{
    // Both sides of one service live in this process: svc is exported, and its import "imported"
    // is subscribed to separately.
    exportCalc();
    QVERIFY(importer->importService(exporting.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));
    Listener atExporter;
    Listener atImporter;
    kaBus()->connectSignal(QStringLiteral("svc"), QStringLiteral("said"), &atExporter, "onMessage");
    kaBus()->connectSignal(QStringLiteral("imported"), QStringLiteral("said"), &atImporter, "onMessage");

    // Exporting side to importing side.
    kaBus()->emitSignalMessage(QStringLiteral("svc"), QStringLiteral("said"), {QStringLiteral("one")});
    // Delivery to the import goes through D-Bus, so the test waits for it; the exporter's own
    // subscriber has heard "one" by then.
    QTRY_COMPARE(atImporter.heard.size(), 1);
    QCOMPARE(atImporter.heard.first(), QVariantList{QStringLiteral("one")});
    QCOMPARE(atExporter.heard.size(), 1);

    // Importing side to exporting side: heard there once, and its echo never delivered here again.
    kaBus()->emitSignalMessage(QStringLiteral("imported"), QStringLiteral("said"), {QStringLiteral("two")});
    QTRY_COMPARE(atExporter.heard.size(), 2);
    QCOMPARE(atExporter.heard.last(), QVariantList{QStringLiteral("two")});
    // A third message proves that everything before it has arrived.
    kaBus()->emitSignalMessage(QStringLiteral("svc"), QStringLiteral("said"), {QStringLiteral("three")});
    // The importer's subscriber has now heard three: "one", "two", which was emitted on its own
    // side, and "three".
    QTRY_COMPARE(atImporter.heard.size(), 3);
    QCOMPARE(atImporter.heard, (QList<QVariantList>{{QStringLiteral("one")}, {QStringLiteral("two")}, {QStringLiteral("three")}}));
    QCOMPARE(atExporter.heard.size(), 3);

    // A subscriber's answer to a message from the peer is no echo: it goes to the peer.
    Listener answers;
    kaBus()->connectSignal(QStringLiteral("svc"), QStringLiteral("answer"), &answers, "onMessage");
    // The importer's subscriber answers every message it hears with a message of its own, and that
    // answer must reach the exporting side.
    atImporter.react = [](const QString &text) {
        kaBus()->emitSignalMessage(QStringLiteral("imported"), QStringLiteral("answer"), {text + QStringLiteral("!")});
    };
    kaBus()->emitSignalMessage(QStringLiteral("svc"), QStringLiteral("said"), {QStringLiteral("four")});
    QTRY_COMPARE(answers.heard.size(), 1);
    QCOMPARE(answers.heard.first(), QVariantList{QStringLiteral("four!")});
    // The answer is a different message, "answer", so the exporter's "said" count rises by one,
    // for "four" only.
    QCOMPARE(atExporter.heard.size(), 4);
    atImporter.react = nullptr;

    // The same service imported under a second name hears what the first one forwards, once.
    QVERIFY(importer->importService(exporting.baseService(), QStringLiteral("svc"), QStringLiteral("second")));
    Listener atSecond;
    kaBus()->connectSignal(QStringLiteral("second"), QStringLiteral("said"), &atSecond, "onMessage");
    // "five" is emitted at the first import, reaches the exporter, and is forwarded from there to
    // the second import; "six" starts at svc.
    kaBus()->emitSignalMessage(QStringLiteral("imported"), QStringLiteral("said"), {QStringLiteral("five")});
    QTRY_COMPARE(atSecond.heard.size(), 1);
    kaBus()->emitSignalMessage(QStringLiteral("svc"), QStringLiteral("said"), {QStringLiteral("six")});
    QTRY_COMPARE(atSecond.heard.size(), 2);
    QCOMPARE(atSecond.heard, (QList<QVariantList>{{QStringLiteral("five")}, {QStringLiteral("six")}}));
    QCOMPARE(atImporter.heard.size(), 6); // one to four, five emitted here, six: no echo of five
}

void tst_DBusBridge::peerProcess()
{
    // Runs the peer program of this test against this daemon and waits until it prints "ready".
    QProcess peer;
    // The peer's stderr shows up in this test's output, while its stdout is read for the ready
    // line.
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QStringLiteral(KABUS_DBUS_PEER), {daemon.address()});
    QVERIFY2(peer.waitForReadyRead(10000), "the peer process did not start");
    QCOMPARE(peer.readLine().trimmed(), QByteArray("ready"));
    const QString peerName = QStringLiteral("org.kabus.test.peer");

    // Our own service, which the peer calls back while our call to it waits.
    kaBus()->addService(QStringLiteral("caller"))->registerInterface(QStringLiteral("calc"), calc.data());
    // The importing connection also exports "caller", so the peer can call back into this process
    // while a call from here is still waiting for its reply.
    QVERIFY(importer->exportService(QStringLiteral("caller")));
    QVERIFY(importer->importService(peerName, QStringLiteral("peer")));
    QCOMPARE(importer->importedServices(), QStringList{QStringLiteral("peer")});
    KaBusInterface worker(QStringLiteral("peer"), QStringLiteral("worker"));
    QCOMPARE(worker.call("twice", {21}), QVariant(42));
    // The peer imports "caller" from this connection and calls add(40, 2), which this thread has
    // to serve while it waits for the outer call.
    QCOMPARE(worker.call("callBack", {importing.baseService(), 40, 2}), QVariant(42));
    // Its second import replaces the first while the peer's exporter serves this very call.
    QCOMPARE(worker.call("callBack", {importing.baseService(), 1, 2}), QVariant(3));

    // Signal messages across processes: our "ping" reaches the peer once, its "pong" reaches us
    // once, and neither comes back to where it was emitted.
    Listener pongs;
    Listener pings;
    kaBus()->connectSignal(QStringLiteral("peer"), QStringLiteral("pong"), &pongs, "onMessage");
    kaBus()->connectSignal(QStringLiteral("peer"), QStringLiteral("ping"), &pings, "onMessage");
    // "ping" is emitted at the imported name and goes to the peer, whose onPing answers with
    // "pong"; each side must hear each message once.
    kaBus()->emitSignalMessage(QStringLiteral("peer"), QStringLiteral("ping"), {QStringLiteral("hi")});
    QTRY_COMPARE(pongs.heard.size(), 1);
    QCOMPARE(pongs.heard.first(), QVariantList{QStringLiteral("hi back")});
    QCOMPARE(worker.call("heard", {QStringLiteral("ping")}), QVariant(1));
    QCOMPARE(worker.call("heard", {QStringLiteral("pong")}), QVariant(1));
    QCOMPARE(pings.heard.size(), 1);
    QCOMPARE(pongs.heard.size(), 1);

    // A call that outlasts the timeout gives up in time.
    importer->setTimeout(300);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!worker.call("sleepFor", {3000}).isValid());
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::RemoteCallFailed);
    QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
    // A timeout of 0 brings back the default, which the next line expects to be 5000 ms.
    importer->setTimeout(0);
    QCOMPARE(importer->timeout(), 5000);

    // The peer vanishes, and what was imported from it leaves the bus; it comes back with the peer.
    KaBusServiceWatcher watcher(QStringLiteral("peer"));
    QSignalSpy unregistered(&watcher, &KaBusServiceWatcher::serviceUnregistered);
    // Killing the peer removes its bus name; the import of it must then leave this bus, and later
    // calls must find no service.
    peer.kill();
    QVERIFY(peer.waitForFinished(5000));
    QTRY_COMPARE(unregistered.size(), 1);
    QVERIFY(!kaBus()->service(QStringLiteral("peer")));
    QVERIFY(importer->importedServices().isEmpty());
    QVERIFY(!worker.call("twice", {1}).isValid());
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::NoSuchService);
    // An import from a peer that is gone fails as RemoteCallFailed and leaves nothing behind.
    QVERIFY(!importer->importService(peerName, QStringLiteral("peer"), QStringLiteral("again")));
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::RemoteCallFailed);
    // The peer comes back under the same bus name, and a new import of it works again.
    peer.start(QStringLiteral(KABUS_DBUS_PEER), {daemon.address()});
    QVERIFY2(peer.waitForReadyRead(10000), "the peer process did not start again");
    QVERIFY2(importer->importService(peerName, QStringLiteral("peer")), qPrintable(KaBusServer::lastCallErrorString()));
    QCOMPARE(worker.call("twice", {4}), QVariant(8));
    peer.kill();
    QVERIFY(peer.waitForFinished(5000));
}

void tst_DBusBridge::overTcp()
{
    // A second daemon listening on TCP, with its own two connections; the bridges are scoped so
    // that they are destroyed before the connections are disconnected.
    TestBusDaemon tcp(TestBusDaemon::Tcp);
    QVERIFY2(tcp.start(), qPrintable(tcp.errorString()));
    QVERIFY(tcp.address().startsWith(QLatin1String("tcp:")));
    QDBusConnection a = QDBusConnection::connectToBus(tcp.address(), QStringLiteral("tcp-a"));
    QDBusConnection b = QDBusConnection::connectToBus(tcp.address(), QStringLiteral("tcp-b"));
    QVERIFY2(a.isConnected() && b.isConnected(), qPrintable(a.lastError().message()));
    {
        KaBusDBusBridge exportingBridge(a);
        KaBusDBusBridge importingBridge(b);
        kaBus()->addService(QStringLiteral("svc"))->registerInterface(QStringLiteral("calc"), calc.data());
        QVERIFY(exportingBridge.exportService(QStringLiteral("svc")));
        QVERIFY(importingBridge.importService(a.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));
        QCOMPARE(KaBusInterface(QStringLiteral("imported"), QStringLiteral("calc")).call("greet", {QStringLiteral("tcp")}),
                 QVariant(QStringLiteral("hello tcp")));
    }
    QDBusConnection::disconnectFromBus(a.name());
    QDBusConnection::disconnectFromBus(b.name());
}

void tst_DBusBridge::bridgeGoneWithdraws()
{
    exportCalc();
    QVERIFY(importer->importService(exporting.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));
    QVERIFY(importer->importService(exporting.baseService(), QStringLiteral("svc"), QStringLiteral("kept")));
    // addService on the name "kept" puts a new service there, which no longer belongs to the
    // bridge, so only "imported" stays listed.
    kaBus()->addService(QStringLiteral("kept")); // no longer the bridge's
    QCOMPARE(importer->importedServices(), QStringList{QStringLiteral("imported")});
    // A QPointer becomes null when the service is deleted, which shows that destroying the
    // importer removed the import itself and did not just unregister it.
    QPointer<const KaBusService> imported = kaBus()->service(QStringLiteral("imported"));
    const KaBusService *kept = kaBus()->service(QStringLiteral("kept"));
    importer.reset();
    QVERIFY(!imported);
    QVERIFY(!kaBus()->service(QStringLiteral("imported")));
    // The service that took the name survives unchanged, as the same object.
    QCOMPARE(kaBus()->service(QStringLiteral("kept")), kept);

    // Destroying the importer leaves the export untouched; destroying the exporter then withdraws
    // svc from the bus.
    QCOMPARE(rawCall(QStringLiteral("/kabus/svc/calc"), QStringLiteral("add"), {1, 2}).arguments().value(0), QVariant(3));
    exporter.reset();
    QCOMPARE(rawCall(QStringLiteral("/kabus/svc/calc"), QStringLiteral("add"), {1, 2}).errorName(),
             QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"));
}

void tst_DBusBridge::deliveredOnce_data()
{
    // The exporting side's "svc" is imported here as "imported"; in a cycle, this side exports
    // "imported" again and the exporting side imports that as "again", or in a closed loop as
    // "svc" itself.
    QTest::addColumn<QString>("wiring");
    // emitAt is the local service name the test emits at: the source, the first import, or the
    // second one.
    QTest::addColumn<QString>("emitAt");
    QTest::newRow("peer that never sends messages back") << "silent" << "imported";
    QTest::newRow("third emitter racing the echo") << "race" << "imported";
    QTest::newRow("cyclic import, emitted at the source") << "cycle" << "svc";
    QTest::newRow("cyclic import, emitted at the first import") << "cycle" << "imported";
    QTest::newRow("cyclic import, emitted at the second import") << "cycle" << "again";
    QTest::newRow("closed loop, emitted at the source") << "loop" << "svc";
    QTest::newRow("closed loop, emitted at the import") << "loop" << "imported";
}

void tst_DBusBridge::deliveredOnce()
{
    QFETCH(QString, wiring);
    QFETCH(QString, emitAt);
    // The names to listen on; the silent row has only "imported", because svc lives at the fake
    // peer there.
    QStringList names{QStringLiteral("imported")};
    if (wiring == QLatin1String("silent")) {
        // The silent row imports from the fake peer, which accepts messages but never broadcasts
        // them.
        QVERIFY(importer->importService(faking.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));
    } else {
        exportCalc();
        QVERIFY(importer->importService(exporting.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));
        names << QStringLiteral("svc");
    }
    if (wiring == QLatin1String("cycle") || wiring == QLatin1String("loop")) {
        const QString again = wiring == QLatin1String("cycle") ? QStringLiteral("again") : QStringLiteral("svc");
        QVERIFY(importer->exportService(QStringLiteral("imported")));
        // The exporting bridge imports the importer's "imported" back under "again", or in the
        // loop row under "svc", where svc is already registered.
        QVERIFY(exporter->importService(importing.baseService(), QStringLiteral("imported"), again));
        if (!names.contains(again))
            names << again;
    }
    QHash<QString, QSharedPointer<Listener>> listeners;
    for (const QString &name : std::as_const(names)) {
        listeners.insert(name, QSharedPointer<Listener>::create());
        // The NaN argument makes every message unequal to itself, so no duplicate can be
        // suppressed by comparing argument values.
        kaBus()->connectSignal(name, QStringLiteral("said"), listeners.value(name).data(), "onTagged");
    }

    QStringList expected;
    for (int i = 0; i < 3; ++i) {
        const QString mine = QStringLiteral("mine %1").arg(i);
        const QString theirs = QStringLiteral("theirs %1").arg(i);
        // Three rounds, each emitting "mine i" at emitAt.
        kaBus()->emitSignalMessage(emitAt, QStringLiteral("said"), {mine, qQNaN()});
        expected << mine;
        if (wiring == QLatin1String("race")) {
            // Reaches this side before the echo of "mine" does.
            kaBus()->emitSignalMessage(QStringLiteral("svc"), QStringLiteral("said"), {theirs, qQNaN()});
            expected << theirs;
        } else if (wiring == QLatin1String("silent")) {
            // In the silent row a signal that looks like a broadcast from the peer, with service,
            // name and arguments, arrives from the fake connection.
            QDBusMessage message = QDBusMessage::createSignal(QStringLiteral("/kabus"), QStringLiteral("org.kabus.Bus"), QStringLiteral("Message"));
            message << QStringLiteral("svc") << QStringLiteral("said") << QVariant::fromValue(QVariantList{theirs, qQNaN()});
            QVERIFY(faking.send(message));
            expected << theirs;
        }
    }
    // Arrival order between "mine" and "theirs" is not fixed, so both sides are sorted before
    // comparison.
    expected.sort();
    const auto heardBy = [&listeners](const QString &name) {
        QStringList texts;
        for (const QVariantList &args : std::as_const(listeners.value(name)->heard))
            texts << args.value(0).toString();
        texts.sort();
        return texts;
    };
    for (const QString &name : std::as_const(names))
        QTRY_COMPARE(listeners.value(name)->heard.size(), expected.size());
    QTest::qWait(200); // time for a copy too many, or for one going round
    for (const QString &name : std::as_const(names))
        QCOMPARE(heardBy(name), expected);
}

void tst_DBusBridge::importLimits_data()
{
    QTest::addColumn<int>("interfaces");
    QTest::addColumn<int>("methods");
    QTest::addColumn<int>("parameters");
    QTest::addColumn<bool>("accepted");
    // Limits the rows show: 4096 methods in all interfaces together, 256 interfaces, and 255
    // parameters per method. Two interfaces of 2049 methods each make 4098, which is refused, and
    // 257 interfaces with no methods are refused by their count alone.
    QTest::newRow("4096 methods") << 1 << 4096 << 1 << true;
    QTest::newRow("4097 methods") << 1 << 4097 << 1 << false;
    QTest::newRow("4098 methods in two interfaces") << 2 << 2049 << 0 << false;
    QTest::newRow("256 interfaces") << 256 << 1 << 0 << true;
    QTest::newRow("257 interfaces") << 257 << 0 << 0 << false;
    QTest::newRow("255 parameters") << 1 << 1 << 255 << true;
    QTest::newRow("256 parameters") << 1 << 1 << 256 << false;
}

void tst_DBusBridge::importLimits()
{
    QFETCH(int, interfaces);
    QFETCH(int, methods);
    QFETCH(int, parameters);
    QFETCH(bool, accepted);
    fake.interfaces = interfaces;
    fake.methods = methods;
    fake.parameters = parameters;
    // Whether the import is accepted depends only on the size the fake describes.
    QCOMPARE(importer->importService(faking.baseService(), QStringLiteral("svc"), QStringLiteral("imported")), accepted);
    if (accepted) {
        // An accepted import keeps every method of calc and every interface.
        QCOMPARE(importer->importedMethods(QStringLiteral("imported"), QStringLiteral("calc")).size(), methods);
        QCOMPARE(kaBus()->service(QStringLiteral("imported"))->interfaceNames().size(), interfaces);
        return;
    }
    // A refused import reports the peer's bus name and the limits, and leaves no service behind.
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::RemoteCallFailed);
    QCOMPARE(KaBusServer::lastCallErrorString(),
             faking.baseService()
                 + QStringLiteral(" describes service svc larger than an import takes (at most 256 interfaces, 4096 methods, "
                                  "255 parameters a method)"));
    QVERIFY(!kaBus()->service(QStringLiteral("imported")));
}

void tst_DBusBridge::nestingLimit()
{
    exportCalc();
    QVERIFY(importer->importService(exporting.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));
    KaBusInterface proxy(QStringLiteral("imported"), QStringLiteral("calc"));
    // Each level is served while the one above waits: 32 waits, the 33rd call is refused.
    QCOMPARE(proxy.call("deeper", {40}), QVariant(31));
    // The refused level recorded the error inside Calc, since the outer call itself succeeded.
    QCOMPARE(calc->nestedError, int(KaBusServer::RemoteCallFailed));
    QCOMPARE(calc->nestedErrorString,
             QStringLiteral("org.kabus.svc.calc.deeper would nest more than 32 calls through imported services"));
    // The nesting count fell back to zero once the deep call ended, so a new chain of 3 levels
    // works.
    QCOMPARE(proxy.call("deeper", {3}), QVariant(3)); // the levels were given back
}

void tst_DBusBridge::waitEnds_data()
{
    // A call to a peer that never replies, with a timeout of 1.5 s; 50 ms in, the event happens.
    QTest::addColumn<bool>("async");
    // A call that is ended by close() still waits for the 1500 ms timeout, while destroying the
    // bridge ends it well within 1000 ms.
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("withinMs");
    QTest::addColumn<QString>("reason");
    const QString timedOut = QStringLiteral("org.kabus.svc.calc.add failed: org.freedesktop.DBus.Error.NoReply");
    const QString destroyed = QStringLiteral("org.kabus.svc.calc.add failed: the bridge was destroyed while the call waited");
    QTest::newRow("call(), close(): ends by the timeout") << false << "close" << 2500 << timedOut;
    QTest::newRow("call(), bridge destroyed: ends at once") << false << "destroy" << 1000 << destroyed;
    // With no event at all, the asynchronous call ends only by its timeout.
    QTest::newRow("asyncCall(): ends by the timeout") << true << "" << 2500 << QStringLiteral("org.kabus.svc.calc.add failed:");
    QTest::newRow("asyncCall(), close(): ends by the timeout") << true << "close" << 2500 << QStringLiteral("org.kabus.svc.calc.add failed:");
    QTest::newRow("asyncCall(), bridge destroyed: ends at once") << true << "destroy" << 1000 << destroyed;
}

void tst_DBusBridge::waitEnds()
{
    QFETCH(bool, async);
    QFETCH(QString, event);
    QFETCH(int, withinMs);
    QFETCH(QString, reason);
    // With NoReply the fake never answers add, so only the timeout or the event ends the call.
    fake.reply = FakePeer::NoReply;
    QVERIFY(importer->importService(faking.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));
    importer->setTimeout(1500);
    // Fires 50 ms in, from the event loop that call() or QTRY keeps running during the wait.
    QTimer::singleShot(50, this, [this, event] {
        if (event == QLatin1String("destroy"))
            importer.reset();
        else if (event == QLatin1String("close"))
            kaBus()->close();
    });
    QElapsedTimer timer;
    timer.start();
    KaBusInterface proxy(QStringLiteral("imported"), QStringLiteral("calc"));
    if (async) {
        const KaBusPendingCall pending = proxy.asyncCall("add", {1, 2});
        // asyncCall returns at once, before the event at 50 ms, with the call still pending.
        QVERIFY(!pending.isFinished()); // no event loop ran inside asyncCall()
        QVERIFY(timer.elapsed() < 50);
        QTRY_VERIFY_WITH_TIMEOUT(pending.isFinished(), withinMs);
        QCOMPARE(pending.error(), KaBusServer::RemoteCallFailed);
        QVERIFY2(pending.errorString().startsWith(reason), qPrintable(pending.errorString()));
    } else {
        QVERIFY(!proxy.call("add", {1, 2}).isValid());
        QCOMPARE(KaBusServer::lastCallError(), KaBusServer::RemoteCallFailed);
        QVERIFY2(KaBusServer::lastCallErrorString().startsWith(reason), qPrintable(KaBusServer::lastCallErrorString()));
    }
    QVERIFY2(timer.elapsed() < withinMs, qPrintable(QString::number(timer.elapsed())));
    // The importer is null exactly in the rows that destroyed it.
    QCOMPARE(!importer, event == QLatin1String("destroy"));
}

void tst_DBusBridge::asyncFromWorkerThread()
{
    exportCalc();
    QVERIFY(importer->importService(exporting.baseService(), QStringLiteral("svc"), QStringLiteral("imported")));
    // The worker blocks in waitForFinished() while this thread's loop carries the call both ways.
    QVariant result;
    // The worker thread waits in waitForFinished while this thread's QTRY loop serves both the
    // export and the import side of the call; result is read only after the thread has finished.
    QScopedPointer<QThread> worker(QThread::create([&result] {
        KaBusPendingCall pending = KaBusInterface(QStringLiteral("imported"), QStringLiteral("calc")).asyncCall("add", {40, 2});
        pending.waitForFinished();
        result = pending.result();
    }));
    worker->start();
    QTRY_VERIFY(worker->isFinished());
    QCOMPARE(result, QVariant(42));
}

void tst_DBusBridge::relayedSignals_data()
{
    QTest::addColumn<bool>("relay");
    // heard lists one D-Bus signal per entry, with its arguments after any variant is unwrapped;
    // introspected is the exact XML of the interface's signal elements.
    QTest::addColumn<QVariantList>("heard"); // the arguments of each D-Bus signal, in order
    QTest::addColumn<QString>("introspected");

    const QString changed = QStringLiteral("    <signal name=\"changed\">\n      <arg name=\"value\" type=\"i\"/>\n    </signal>\n"
                                           "    <signal name=\"tagged\">\n      <arg name=\"tag\" type=\"v\"/>\n    </signal>\n");
    // Relayed: "changed" with 65 and "tagged" with "x", in emission order; "pointed" is absent
    // because it cannot be carried.
    QTest::newRow("relayed") << true << QVariantList{QVariant(QVariantList{65}), QVariant(QVariantList{QStringLiteral("x")})}
                             << changed;
    QTest::newRow("not relayed") << false << QVariantList{} << QString();
}

// A relayed signal of an exported service is a D-Bus signal of its interface's object, listed in
// its introspection; one whose arguments D-Bus cannot carry is neither.
void tst_DBusBridge::relayedSignals()
{
    QFETCH(bool, relay);
    QFETCH(QVariantList, heard);
    QFETCH(QString, introspected);

    KaBusService *service = kaBus()->addService(QStringLiteral("svc"));
    service->registerInterface(QStringLiteral("calc"), calc.data());
    QVERIFY(exporter->exportService(QStringLiteral("svc")));
    // Relaying is opt-in; in the row without it, neither signals nor signal elements are expected.
    if (relay)
        QVERIFY(service->relaySignals(QStringLiteral("calc")));
    SignalSpy spy;
    const QString path = KaBusDBus::objectPath(QStringLiteral("svc"), QStringLiteral("calc"));
    const QString interface = KaBusDBus::interfaceName(QStringLiteral("svc"), QStringLiteral("calc"));
    // All three signals are connected, including "pointed", so its absence from what is heard
    // shows that it was never sent.
    for (const char *name : {"changed", "tagged", "pointed"})
        QVERIFY(importing.connect(exporting.baseService(), path, interface, QString::fromLatin1(name), &spy, SLOT(onSignal(QDBusMessage))));

    // The signals are emitted in a fixed order, which the heard list must keep.
    Q_EMIT calc->pointed(calc.data());
    Q_EMIT calc->changed(65);
    Q_EMIT calc->tagged(QStringLiteral("x"));
    // A call after the signals comes back after them: they have been delivered by then.
    QCOMPARE(rawCall(path, QStringLiteral("add"), {1, 2}).arguments(), QVariantList{3});
    QTRY_COMPARE(spy.heard.size(), heard.size());
    for (int i = 0; i < heard.size(); ++i) {
        // tagged's argument arrives as a D-Bus variant; it is unwrapped so that it compares with
        // the plain string "x".
        QVariantList args = spy.heard.at(i).arguments();
        for (QVariant &arg : args) {
            if (arg.userType() == qMetaTypeId<QDBusVariant>())
                arg = qvariant_cast<QDBusVariant>(arg).variant();
        }
        QCOMPARE(args, heard.at(i).toList());
    }

    const QString xml = rawCall(path, QStringLiteral("org.freedesktop.DBus.Introspectable.Introspect")).arguments().value(0).toString();
    // The signal elements of the interface's own element (org.freedesktop.DBus.Properties, listed
    // after it, has a signal of its own).
    const int at = int(xml.indexOf(QStringLiteral("<interface name=\"%1\">").arg(interface)));
    QVERIFY(at >= 0);
    const QString ours = xml.mid(at, xml.indexOf(QStringLiteral("  </interface>"), at) - at);
    const QString end = QStringLiteral("    </signal>\n");
    // Takes everything from the first signal element to the end of the last one; when there is
    // none, listed stays empty.
    const int first = int(ours.indexOf(QStringLiteral("    <signal")));
    const QString listed = first < 0 ? QString() : ours.mid(first, ours.lastIndexOf(end) + end.size() - first);
    QCOMPARE(listed, introspected);
}

// Runs the tests with a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(tst_DBusBridge)
#include "tst_dbusbridge.moc"
