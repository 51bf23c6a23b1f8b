/*
 * Tests how proxies (KaBusInterface), direct calls and adaptors reach services on the process-wide
 * bus: caching of a resolved adaptor, retrying after a failed resolution, resolving again after a
 * service is destroyed, custom adaptors, property reads and writes, asyncCall, typed replies, and
 * behaviour after the exit-time deleter, which runs in a child process. Every test works on
 * kaBus(). init() clears the KaBusTest records and the collected log texts. cleanup() closes the
 * bus, so the next test starts with empty tables, and it fails if anything was logged that the
 * test did not clear itself.
 */
#include <kabusinterface.h>
#include <kabusinterfaceadaptor.h>
#include <kabuspendingcall.h>
#include <kabusreply.h>
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabustestrecords.h>

#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtTest/QTest>

using namespace KaBusTest;

namespace {

// Every text Qt logged since init(). cleanup() requires it to be empty, and callAndDirectCallAgree
// compares it with the one message it expects.
QStringList messages;

// Keeps only the text: the type and the context are dropped, so a debug line counts as much as a
// warning.
void collectMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    messages.append(text);
}

// The service the tests provide themselves carries the good module's name, so that a test can
// also let the module provide it instead.
QString service()
{
    return serviceName(GoodModule);
}

} // namespace

// Counts each slot run so that a test can prove a call did or did not reach this object. The tag
// prefixes echo's result to tell which object answered: with tag "first", echo("a") gives
// "first:a".
class Target : public QObject
{
    Q_OBJECT

public:
    explicit Target(const QString &tag = QStringLiteral("host"))
        : tag(tag)
    {
    }

    int calls = 0;
    QString tag;

public Q_SLOTS:
    QString echo(const QString &text)
    {
        ++calls;
        return tag + QLatin1Char(':') + text;
    }
    int add(int a, int b)
    {
        ++calls;
        return a + b;
    }
    // Returns nothing; it backs the "no result" rows and the void typed replies.
    void poke() { ++calls; }
};

// Properties of every kind that a read or write by name meets.
class Mixer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int volume READ volume WRITE setVolume NOTIFY volumeChanged)
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QVariant extra MEMBER extra)
    Q_PROPERTY(Mode mode MEMBER mode)

public:
    enum Mode { Stereo, Mono };
    // Registers Mode with the meta-object system, so the mode property has a named enumeration
    // type; the expected messages name it Mixer::Mode.
    Q_ENUM(Mode)

    int volume() const { return level; }
    // Emits on every write, even one of the same value.
    void setVolume(int value)
    {
        level = value;
        Q_EMIT volumeChanged();
    }
    QString label() const { return QStringLiteral("main"); }

    // Public so that properties() can reset them before each road and check them straight on the
    // object.
    int level = 5;
    QVariant extra;
    Mode mode = Stereo;

Q_SIGNALS:
    void volumeChanged();
};

// An adaptor that serves calls itself, as one that forwards them elsewhere does: it answers
// "answer" and fails anything else with a code and a message of its own.
class OwnAdaptor : public KaBusInterfaceAdaptor
{
public:
    explicit OwnAdaptor(QObject *target) : KaBusInterfaceAdaptor(target) {}

    using KaBusInterfaceAdaptor::invoke;
    // The using declaration above keeps the base class's other invoke overloads visible, since
    // this override would otherwise hide them. The arguments are ignored; only the name decides.
    QVariant invoke(const char *name, const QList<QVariant> &) override
    {
        if (qstrcmp(name, "answer") == 0) {
            // A success recorded together with a text: the ownAdaptor rows still expect
            // lastCallErrorString() to be empty afterwards.
            setLastCallError(KaBusServer::NoError, QStringLiteral("ignored"));
            return 42;
        }
        // The leading and trailing spaces let the "failure, message verbatim" row show that the
        // caller reads the text untrimmed.
        setLastCallError(KaBusServer::RemoteCallFailed, QStringLiteral("  kept as it is: %1 ").arg(QLatin1String(name)));
        return QVariant();
    }
};

class tst_Client : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void resolvedProxyKeepsItsAdaptor();
    void unresolvedProxyRetries_data();
    void unresolvedProxyRetries();
    void destroyedServiceResolvesAfresh_data();
    void destroyedServiceResolvesAfresh();
    void callAndDirectCallAgree_data();
    void callAndDirectCallAgree();
    void ownAdaptor_data();
    void ownAdaptor();
    void directCallGoesThroughKaBus();
    void properties_data();
    void properties();
    void asyncCallCallsNothing();
    void proxiesAfterExitTimeDestruction();
    void typedReply_data();
    void typedReply();

private:
    // The handler that was installed before the test case, put back at its end.
    QtMessageHandler previousHandler = nullptr;
};

void tst_Client::initTestCase()
{
    // Installed for the whole test case, so log output from the library and from the test plugins
    // lands in messages.
    previousHandler = qInstallMessageHandler(collectMessage);
}

void tst_Client::init()
{
    // Resets the KaBusTest records that count() reads, such as the good module's constructions
    // that asyncCallCallsNothing checks.
    clearRecords();
    messages.clear();
}

void tst_Client::cleanup()
{
    // Empties the service and module tables, retiring any services a test left behind, before the
    // silence check.
    kaBus()->close();
    // Resolving, failing to resolve and calling a method that exists are all silent.
    QVERIFY2(messages.isEmpty(), qPrintable(messages.join(QLatin1Char('\n'))));
}

void tst_Client::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
}

void tst_Client::resolvedProxyKeepsItsAdaptor()
{
    KaBusServer *bus = kaBus();
    Target first(QStringLiteral("first"));
    KaBusService *firstService = bus->addService(service());
    firstService->registerInterface(echoInterface(), &first);

    // The proxy resolves on its first call and keeps the adaptor it found in cachedAdaptor.
    KaBusInterface proxy(service(), echoInterface());
    QCOMPARE(proxy.call("echo", {QStringLiteral("a")}), QVariant(QStringLiteral("first:a")));
    // The cache is the very adaptor the service's table holds for the interface.
    QCOMPARE(proxy.cachedAdaptor.data(), firstService->interfaceOf(echoInterface()));

    // Another service takes the name; the resolved proxy does not ask the server again.
    Target second(QStringLiteral("second"));
    // addService() under a taken name displaces firstService: the server keeps it in
    // displacedServices, so its adaptor, and the proxy's cache, stay alive.
    bus->addService(service())->registerInterface(echoInterface(), &second);
    QCOMPARE(proxy.call("echo", {QStringLiteral("b")}), QVariant(QStringLiteral("first:b")));
    KaBusInterface fresh(service(), echoInterface());
    QCOMPARE(fresh.call("echo", {QStringLiteral("c")}), QVariant(QStringLiteral("second:c")));
    // first ran for "a" and "b"; second ran only for the fresh proxy's "c".
    QCOMPARE(first.calls, 2);
    QCOMPARE(second.calls, 1);

    // The displaced service is still the server's: close() destroys it, and the proxy that
    // holds its interface fails cleanly from then on.
    QPointer<KaBusService> displaced(firstService);
    // close() retires displaced services along with the ones in the table.
    bus->close();
    QVERIFY(!displaced);
    // The cached adaptor is gone with its service, so the call fails without reaching first.
    QVERIFY(!proxy.call("echo", {QStringLiteral("d")}).isValid());
    QCOMPARE(first.calls, 2);
}

void tst_Client::unresolvedProxyRetries_data()
{
    QTest::addColumn<bool>("serviceFirst"); // the service exists, without the interface
    QTest::addColumn<bool>("byModule"); // the fix is a module registration
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("no service, service added later") << false << false << QVariant(QStringLiteral("host:x"));
    QTest::newRow("no interface, interface registered later")
        << true << false << QVariant(QStringLiteral("host:x"));
    QTest::newRow("no service, module registered later")
        << false << true << QVariant(QStringLiteral("goodmodule:x"));
}

// A failed resolution is not remembered: every call asks the server again.
void tst_Client::unresolvedProxyRetries()
{
    QFETCH(bool, serviceFirst);
    QFETCH(bool, byModule);
    QFETCH(QVariant, expected);

    KaBusServer *bus = kaBus();
    Target target;
    // With serviceFirst the name resolves to a service but not to the interface.
    KaBusService *provided = serviceFirst ? bus->addService(service()) : nullptr;

    KaBusInterface proxy(service(), echoInterface());
    // Two failing attempts, each leaving cachedAdaptor empty, show that a failure is not cached.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        QVERIFY2(!proxy.call("echo", {QStringLiteral("x")}).isValid(),
                 qPrintable(QStringLiteral("attempt %1").arg(attempt)));
        QVERIFY(!proxy.cachedAdaptor);
    }

    if (byModule) {
        // registerModule() only records the name and the file, with no loader yet; the expected
        // "goodmodule:x" comes from the module, not from target, so the next resolution reaches
        // the registered module.
        bus->registerModule(service(), QString::fromUtf8(KABUS_TEST_PLUGIN_GOODMODULE));
    } else {
        if (!provided)
            provided = bus->addService(service());
        provided->registerInterface(echoInterface(), &target);
    }
    QCOMPARE(proxy.call("echo", {QStringLiteral("x")}), expected);
    QVERIFY(proxy.cachedAdaptor);
}

void tst_Client::destroyedServiceResolvesAfresh_data()
{
    QTest::addColumn<QString>("how");

    // Each "how" value selects one way of destroying the service below: close(), removeService()
    // by pointer, or by name.
    QTest::newRow("close") << QStringLiteral("close");
    QTest::newRow("removeService") << QStringLiteral("service");
    QTest::newRow("removeService by name") << QStringLiteral("name");
}

// The cached adaptor belongs to the service: once the service is destroyed the proxy must not use
// it, and finds whatever now stands under the names.
void tst_Client::destroyedServiceResolvesAfresh()
{
    QFETCH(QString, how);

    KaBusServer *bus = kaBus();
    Target old(QStringLiteral("old"));
    bus->addService(service())->registerInterface(echoInterface(), &old);
    KaBusInterface proxy(service(), echoInterface());
    QCOMPARE(proxy.call("echo", {QStringLiteral("a")}), QVariant(QStringLiteral("old:a")));

    if (how == QLatin1String("close")) {
        bus->close();
    } else if (how == QLatin1String("service")) {
        // serviceOf() looks the service up; removeService(KaBusService *) takes the entry out,
        // cancels queued calls and retires it.
        bus->removeService(bus->serviceOf(service()));
    } else {
        // The name form reports whether a service stood under the name; the second call finds
        // none, since serviceOf() then returns null.
        QVERIFY(bus->removeService(service()));
        QVERIFY(!bus->removeService(service())); // nothing left to remove
    }
    // The cache must not be used once its service is gone: old.calls stays at 1.
    QVERIFY(!proxy.call("echo", {QStringLiteral("b")}).isValid());
    QCOMPARE(old.calls, 1);

    Target replacement(QStringLiteral("new"));
    // A new service under the same names; the same proxy resolves to it on its next call.
    bus->addService(service())->registerInterface(echoInterface(), &replacement);
    QCOMPARE(proxy.call("echo", {QStringLiteral("c")}), QVariant(QStringLiteral("new:c")));
    QCOMPARE(old.calls, 1);
}

void tst_Client::ownAdaptor_data()
{
    // previous is a method that fails first and leaves its own error record, which the tested call
    // must overwrite.
    QTest::addColumn<QByteArray>("previous"); // a method that failed before, with a message of its own
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QVariant>("result");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("message");

    QTest::newRow("success clears the record")
        << QByteArray() << QByteArray("answer") << QVariant(42) << int(KaBusServer::NoError) << QString();
    // "other" fails with RemoteCallFailed and a text, then "answer" must leave NoError and an
    // empty string.
    QTest::newRow("success clears a message made elsewhere")
        << QByteArray("other") << QByteArray("answer") << QVariant(42) << int(KaBusServer::NoError) << QString();
    QTest::newRow("failure, message verbatim") << QByteArray() << QByteArray("other") << QVariant()
                                               << int(KaBusServer::RemoteCallFailed)
                                               << QStringLiteral("  kept as it is: other ");
}

// registerAdaptor(): the service owns the adaptor, calls reach its invoke(), and what it records
// is what the caller reads.
void tst_Client::ownAdaptor()
{
    QFETCH(QByteArray, previous);
    QFETCH(QByteArray, method);
    QFETCH(QVariant, result);
    QFETCH(int, error);
    QFETCH(QString, message);

    Target target;
    KaBusService *provided = kaBus()->addService(service());
    // A null adaptor is refused with false and leaves the table as it is.
    QVERIFY(!provided->registerAdaptor(echoInterface(), nullptr));
    // Guarded to check that the service, as its QObject parent, destroys it.
    QPointer<OwnAdaptor> adaptor = new OwnAdaptor(&target);
    QVERIFY(provided->registerAdaptor(echoInterface(), adaptor));
    // interfaceObject() gives the object the adaptor was made for, even though this adaptor never
    // calls it.
    QCOMPARE(provided->interfaceObject(echoInterface()), &target);

    // An unknown interface fails first, so that the rows show the tested call replaces that
    // record.
    QVERIFY(!kaBus()->directCall(service(), QStringLiteral("none"), "answer", {}).isValid()); // a failure to clear
    if (!previous.isEmpty())
        QVERIFY(!kaBus()->directCall(service(), echoInterface(), previous.constData(), {}).isValid());
    // Through a proxy, and at 1098 through directCall; both must give the same result and the same
    // record.
    QCOMPARE(KaBusInterface(service(), echoInterface()).call(method.constData(), {}), result);
    QCOMPARE(int(KaBusServer::lastCallError()), error);
    QCOMPARE(KaBusServer::lastCallErrorString(), message);
    if (!previous.isEmpty())
        QVERIFY(!kaBus()->directCall(service(), echoInterface(), previous.constData(), {}).isValid());
    QCOMPARE(kaBus()->directCall(service(), echoInterface(), method.constData(), {}), result);
    QCOMPARE(int(KaBusServer::lastCallError()), error);
    QCOMPARE(KaBusServer::lastCallErrorString(), message);

    // Destroying the service destroys the adaptor it parents; calls stays 0 because OwnAdaptor
    // answers everything itself.
    kaBus()->close();
    QVERIFY(!adaptor);
    QCOMPARE(target.calls, 0);
}

void tst_Client::callAndDirectCallAgree_data()
{
    QTest::addColumn<QString>("serviceName");
    QTest::addColumn<QString>("interfaceName");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QList<QVariant>>("args");
    QTest::addColumn<QVariant>("expected");
    // How many slot runs the call causes; message is the only log text expected, empty when the
    // call must stay silent.
    QTest::addColumn<int>("calls");
    QTest::addColumn<QString>("message");

    const QString calc = QStringLiteral("calc");
    QTest::newRow("result") << service() << calc << QByteArray("add") << QList<QVariant>{1, 2} << QVariant(3) << 1
                            << QString();
    QTest::newRow("no result") << service() << calc << QByteArray("poke") << QList<QVariant>() << QVariant() << 1
                               << QString();
    // Arguments beyond the slot's parameters are dropped: add(1, 2) still gives 3.
    QTest::newRow("extra arguments") << service() << calc << QByteArray("add") << QList<QVariant>{1, 2, 3}
                                     << QVariant(3) << 1 << QString();
    QTest::newRow("too few arguments") << service() << calc << QByteArray("add") << QList<QVariant>{1}
                                       << QVariant() << 0 << QString();
    QTest::newRow("wrong argument type") << service() << calc << QByteArray("add")
                                         << QList<QVariant>{QStringLiteral("1"), 2} << QVariant() << 0 << QString();
    // The only row that logs anything: an unknown method on an existing interface.
    QTest::newRow("unknown method") << service() << calc << QByteArray("subtract") << QList<QVariant>{1, 2}
                                    << QVariant() << 0
                                    << QStringLiteral("KaBusInterfaceAdaptor::invoke  no such slot:  subtract");
    QTest::newRow("unknown interface") << service() << QStringLiteral("nosuch") << QByteArray("add")
                                       << QList<QVariant>{1, 2} << QVariant() << 0 << QString();
    QTest::newRow("unknown service") << QStringLiteral("kabustest.nosuch") << calc << QByteArray("add")
                                     << QList<QVariant>{1, 2} << QVariant() << 0 << QString();
}

void tst_Client::callAndDirectCallAgree()
{
    QFETCH(QString, serviceName);
    QFETCH(QString, interfaceName);
    QFETCH(QByteArray, method);
    QFETCH(QList<QVariant>, args);
    QFETCH(QVariant, expected);
    QFETCH(int, calls);
    QFETCH(QString, message);

    Target target;
    kaBus()->addService(service())->registerInterface(QStringLiteral("calc"), &target);
    // Either no message at all, or exactly the one the row names.
    const QStringList expectedMessages = message.isEmpty() ? QStringList() : QStringList(message);

    KaBusInterface proxy(serviceName, interfaceName);
    const QVariant byProxy = proxy.call(method.constData(), args);
    QCOMPARE(byProxy, expected);
    QCOMPARE(target.calls, calls);
    QCOMPARE(messages, expectedMessages);

    // Reset so that the directCall road counts and logs on its own.
    target.calls = 0;
    messages.clear();
    const QVariant direct = kaBus()->directCall(serviceName, interfaceName, method.constData(), args);
    QCOMPARE(direct, expected);
    QCOMPARE(target.calls, calls);
    QCOMPARE(messages, expectedMessages);
    messages.clear();
    // Kept so that the meta-method form below must leave the same error as the name form.
    const KaBusServer::CallError error = KaBusServer::lastCallError();

    // Given the method that the name finds (none: an invalid one), the meta-method form agrees,
    // without a message of its own.
    target.calls = 0;
    QMetaMethod found;
    // Searches from the highest method index down to Target's first own method and stops at the
    // first match; for "subtract" nothing matches and found stays invalid. The unknown interface
    // and service rows still find add.
    for (int i = target.metaObject()->methodCount() - 1; i >= QObject::staticMetaObject.methodCount() && !found.isValid(); --i) {
        if (target.metaObject()->method(i).name() == method)
            found = target.metaObject()->method(i);
    }
    QCOMPARE(kaBus()->directCall(serviceName, interfaceName, found, args), expected);
    QCOMPARE(target.calls, calls);
    QCOMPARE(KaBusServer::lastCallError(), error);
    // The meta-method form logs nothing, not even for the invalid method that the unknown method
    // row passes.
    QCOMPARE(messages, QStringList());
}

void tst_Client::properties_data()
{
    QTest::addColumn<QString>("interfaceName");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<bool>("write");
    // For a write, the value written; for a read, the value the read must return.
    QTest::addColumn<QVariant>("value"); // written, or expected from a read
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("message");
    // What the standalone adaptor reads after the operation; for a failed write it shows the old
    // value, such as 5 for "wrong type".
    QTest::addColumn<QVariant>("after"); // what a read gives afterwards

    const QString mixer = QStringLiteral("mixer");
    const QVariantList list{1, QStringLiteral("two")};
    QTest::newRow("read") << mixer << QByteArray("volume") << false << QVariant(5) << int(KaBusServer::NoError)
                          << QString() << QVariant(5);
    QTest::newRow("write") << mixer << QByteArray("volume") << true << QVariant(7) << int(KaBusServer::NoError)
                           << QString() << QVariant(7);
    QTest::newRow("wrong type") << mixer << QByteArray("volume") << true << QVariant(QStringLiteral("7"))
                                << int(KaBusServer::ArgumentTypeMismatch)
                                << QStringLiteral("the value for property \"volume\" of Mixer has type QString where int is expected")
                                << QVariant(5);
    QTest::newRow("invalid value") << mixer << QByteArray("volume") << true << QVariant()
                                   << int(KaBusServer::ArgumentTypeMismatch)
                                   << QStringLiteral("the value for property \"volume\" of Mixer is an invalid QVariant where int is expected")
                                   << QVariant(5);
    QTest::newRow("read-only") << mixer << QByteArray("label") << true << QVariant(QStringLiteral("side"))
                               << int(KaBusServer::PropertyNotWritable)
                               << QStringLiteral("property \"label\" of Mixer is read-only") << QVariant(QStringLiteral("main"));
    QTest::newRow("unknown, read") << mixer << QByteArray("balance") << false << QVariant()
                                   << int(KaBusServer::NoSuchProperty) << QStringLiteral("Mixer has no property called \"balance\"")
                                   << QVariant();
    QTest::newRow("unknown, write") << mixer << QByteArray("balance") << true << QVariant(1)
                                    << int(KaBusServer::NoSuchProperty) << QStringLiteral("Mixer has no property called \"balance\"")
                                    << QVariant();
    // objectName is QObject's own property, and it is reported as missing: only properties that
    // Mixer declares can be reached by name.
    QTest::newRow("QObject's own") << mixer << QByteArray("objectName") << false << QVariant()
                                   << int(KaBusServer::NoSuchProperty) << QStringLiteral("Mixer has no property called \"objectName\"")
                                   << QVariant();
    QTest::newRow("QVariant property takes a list as it is")
        << mixer << QByteArray("extra") << true << QVariant(list) << int(KaBusServer::NoError) << QString() << QVariant(list);
    QTest::newRow("QVariant property takes an invalid variant")
        << mixer << QByteArray("extra") << true << QVariant() << int(KaBusServer::NoError) << QString() << QVariant();
    // A plain int is accepted for the enumeration and reads back as the enum value Mixer::Mono.
    QTest::newRow("int for an enumeration") << mixer << QByteArray("mode") << true << QVariant(int(Mixer::Mono))
                                            << int(KaBusServer::NoError) << QString() << QVariant::fromValue(Mixer::Mono);
    // 9 is neither Stereo nor Mono, so it is rejected and mode keeps Stereo.
    QTest::newRow("int that the enumeration cannot hold")
        << mixer << QByteArray("mode") << true << QVariant(9) << int(KaBusServer::ArgumentTypeMismatch)
        << QStringLiteral("the value for property \"mode\" of Mixer has type int where Mixer::Mode is expected")
        << QVariant::fromValue(Mixer::Stereo);
    QTest::newRow("unknown interface") << QStringLiteral("nosuch") << QByteArray("volume") << false << QVariant()
                                       << int(KaBusServer::NoSuchInterface)
                                       << QStringLiteral("service \"%1\" has no interface \"nosuch\"").arg(service()) << QVariant();
    // The "gone" interface, whose object is deleted before the proxy uses it.
    QTest::newRow("destroyed object") << QStringLiteral("gone") << QByteArray("volume") << true << QVariant(1)
                                      << int(KaBusServer::TargetDestroyed)
                                      << QStringLiteral("the target object has been destroyed") << QVariant();
}

// Through the proxy and straight through an adaptor, which agree; the failures are silent.
void tst_Client::properties()
{
    QFETCH(QString, interfaceName);
    QFETCH(QByteArray, property);
    QFETCH(bool, write);
    QFETCH(QVariant, value);
    QFETCH(int, error);
    QFETCH(QString, message);
    QFETCH(QVariant, after);

    Mixer target;
    KaBusService *host = kaBus()->addService(service());
    host->registerInterface(QStringLiteral("mixer"), &target);
    // Registered and then deleted at once, so its adaptor outlives the object it serves.
    auto *gone = new Mixer;
    host->registerInterface(QStringLiteral("gone"), gone);
    delete gone;
    KaBusInterface proxy(service(), interfaceName);
    // An adaptor in no service, used for the second road.
    KaBusInterfaceAdaptor adaptor(&target);
    const bool onTarget = interfaceName == QLatin1String("mixer");
    // Road 0 goes through the proxy, road 1 straight through the adaptor; only the mixer interface
    // has an object that the standalone adaptor can serve, so the other rows run road 0 alone.
    for (int road = 0; road < (onTarget ? 2 : 1); ++road) {
        // Reset on each road so that a write on road 0 does not change what road 1 starts from.
        target.level = 5;
        target.extra = QVariant(QStringLiteral("before"));
        target.mode = Mixer::Stereo;
        if (write) {
            const bool written = road == 0 ? proxy.writeProperty(property.constData(), value)
                                           : adaptor.writeProperty(property.constData(), value);
            // A write reports success exactly when the row expects NoError.
            QCOMPARE(written, error == KaBusServer::NoError);
        } else {
            const QVariant read = road == 0 ? proxy.readProperty(property.constData())
                                            : adaptor.readProperty(property.constData());
            QCOMPARE(read, value);
        }
        // The standalone adaptor records its outcome too, so both roads are held to the same error
        // and text.
        QCOMPARE(int(KaBusServer::lastCallError()), error);
        QCOMPARE(KaBusServer::lastCallErrorString(), message);
        if (onTarget)
            QCOMPARE(adaptor.readProperty(property.constData()), after);
    }
}

// directCall resolves through kaBus(), not through the server it is called on.
void tst_Client::directCallGoesThroughKaBus()
{
    Target onBus(QStringLiteral("bus"));
    kaBus()->addService(service())->registerInterface(echoInterface(), &onBus);

    // A second server on the stack, not the one kaBus() returns.
    KaBusServer other;
    QCOMPARE(other.directCall(service(), echoInterface(), "echo", {QStringLiteral("x")}),
             QVariant(QStringLiteral("bus:x")));
    // directCall left this server's own table untouched.
    QVERIFY(other.services.isEmpty());

    Target onOther(QStringLiteral("other"));
    KaBusService *otherService = other.addService(QStringLiteral("kabustest.other"));
    otherService->registerInterface(echoInterface(), &onOther);
    // Its own service is not found, because the lookup goes to kaBus(), which has no
    // "kabustest.other".
    QVERIFY(!other.directCall(QStringLiteral("kabustest.other"), echoInterface(), "echo", {QStringLiteral("x")})
                 .isValid());
    QCOMPARE(onOther.calls, 0);
    // Closed before it leaves scope: its destructor releases only displaced services, while
    // close() retires the services in its table.
    other.close();
}

void tst_Client::asyncCallCallsNothing()
{
    KaBusServer *bus = kaBus();
    Target target;
    bus->addService(QStringLiteral("kabustest.host"))->registerInterface(echoInterface(), &target);
    bus->registerModule(service(), QString::fromUtf8(KABUS_TEST_PLUGIN_GOODMODULE));

    // Each asyncCall is invalid here: for an existing method, for a missing one, and for a service
    // that only a module could provide.
    QVERIFY(!bus->asyncCall(QStringLiteral("kabustest.host"), echoInterface(), "echo", {QStringLiteral("x")})
                 .isValid());
    QVERIFY(!bus->asyncCall(QStringLiteral("kabustest.host"), echoInterface(), "nosuch", {}).isValid());
    QVERIFY(!bus->asyncCall(service(), echoInterface(), "echo", {QStringLiteral("x")}).isValid());
    QCOMPARE(target.calls, 0);
    // The module stays unloaded: its entry still has no loader, and its class was never
    // constructed.
    QVERIFY(!bus->modules.at(0).loader);
    QCOMPARE(count(GoodModule, Constructed), 0);
}

void tst_Client::proxiesAfterExitTimeDestruction()
{
    QProcess probe;
    // Merged so that the probe's FAILED lines appear in the failure output.
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QString::fromUtf8(KABUS_EXIT_PROBE), QStringList());
    // Waits up to 60000 ms.
    QVERIFY2(probe.waitForFinished(60000), qPrintable(probe.errorString()));
    const QString output = QString::fromLocal8Bit(probe.readAll());
    // Both a normal exit with code 0 and the "exit probe: ok" line are required; a failed check
    // makes the probe leave with _Exit(1).
    QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0, qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("exit probe: ok")), qPrintable(output));
}

void tst_Client::typedReply_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QList<QVariant>>("args");
    QTest::addColumn<bool>("pending"); // through asyncCall(), else call()
    QTest::addColumn<QString>("type"); // of the reply: int, QString, QVariant or void
    // What value() must give: the result itself, or a default of the reply's type, such as 0 for
    // int or an empty QString, when the reply fails.
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorString");

    const QList<QVariant> twoInts{2, 3};
    const QString none;
    const int mismatch = KaBusServer::ArgumentTypeMismatch;
    // Each row is made twice, once for call() and once for asyncCall().
    for (const bool pending : {false, true}) {
        const char *road = pending ? "pending call" : "call";
        QTest::addRow("%s, right type", road) << QByteArray("add") << twoInts << pending << QStringLiteral("int") << QVariant(5)
                                           << int(KaBusServer::NoError) << none;
        QTest::addRow("%s, another type", road)
            << QByteArray("add") << twoInts << pending << QStringLiteral("QString") << QVariant(QString()) << mismatch
            << QStringLiteral("the result has type int where QString is expected");
        // poke returns nothing, so an int reply fails with a mismatch and value() gives 0.
        QTest::addRow("%s, no value where one is expected", road)
            << QByteArray("poke") << QList<QVariant>() << pending << QStringLiteral("int") << QVariant(0) << mismatch
            << QStringLiteral("the call returned no value where int is expected");
        QTest::addRow("%s, any value as a variant", road) << QByteArray("add") << twoInts << pending << QStringLiteral("QVariant")
                                                       << QVariant(5) << int(KaBusServer::NoError) << none;
        QTest::addRow("%s, void", road) << QByteArray("poke") << QList<QVariant>() << pending << QStringLiteral("void")
                                     << QVariant() << int(KaBusServer::NoError) << none;
        // A void reply accepts a call that did return a value.
        QTest::addRow("%s, void of a value", road) << QByteArray("add") << twoInts << pending << QStringLiteral("void")
                                                << QVariant() << int(KaBusServer::NoError) << none;
        // add with one argument fails with TooFewArguments; an empty errorString here means the
        // text is not compared, though check() still requires it to be non-empty.
        QTest::addRow("%s, the call's error carried", road)
            << QByteArray("add") << QList<QVariant>{2} << pending << QStringLiteral("int") << QVariant(0)
            << int(KaBusServer::TooFewArguments) << QString();
        QTest::addRow("%s, the call's error carried by void", road)
            << QByteArray("nothing") << QList<QVariant>() << pending << QStringLiteral("void") << QVariant()
            << int(KaBusServer::NoSuchMethod) << QString();
    }
}

// A reply carries the call's error, or a value of exactly its type: never a converted one.
void tst_Client::typedReply()
{
    QFETCH(QByteArray, method);
    QFETCH(QList<QVariant>, args);
    QFETCH(bool, pending);
    QFETCH(QString, type);
    QFETCH(QVariant, value);
    QFETCH(int, error);
    QFETCH(QString, errorString);

    Target target;
    kaBus()->addService(service())->registerInterface(echoInterface(), &target);
    KaBusInterface proxy(service(), echoInterface());
    // Checks the error code, validity, the text when the row gives one, that the text is empty
    // exactly on success, and the held value.
    const auto check = [&](const KaBusPrivate::ReplyBase &reply, const QVariant &held) {
        QCOMPARE(int(reply.error()), error);
        QCOMPARE(reply.isValid(), error == KaBusServer::NoError);
        if (!errorString.isEmpty())
            QCOMPARE(reply.errorString(), errorString);
        QCOMPARE(reply.errorString().isEmpty(), error == KaBusServer::NoError);
        QCOMPARE(held, value);
    };
    // Builds a pending call for the rows that go through asyncCall().
    const auto make = [&]() -> KaBusPendingCall { return proxy.asyncCall(method.constData(), args); };
    if (type == QLatin1String("int")) {
        // The reply is built either from the pending call or from call()'s QVariant result.
        const KaBusReply<int> reply = pending ? KaBusReply<int>(make()) : KaBusReply<int>(proxy.call(method.constData(), args));
        check(reply, reply.value());
    } else if (type == QLatin1String("QString")) {
        const KaBusReply<QString> reply = pending ? KaBusReply<QString>(make()) : KaBusReply<QString>(proxy.call(method.constData(), args));
        check(reply, reply.value());
    } else if (type == QLatin1String("QVariant")) {
        const KaBusReply<QVariant> reply = pending ? KaBusReply<QVariant>(make()) : KaBusReply<QVariant>(proxy.call(method.constData(), args));
        check(reply, reply.value());
    } else {
        const KaBusReply<void> reply = pending ? KaBusReply<void>(make()) : KaBusReply<void>(proxy.call(method.constData(), args));
        check(reply, QVariant());
    }
    // Cleared so that cleanup()'s silence check does not fail on what a failed call logged.
    messages.clear(); // a failed call may say why under the library's category
}

QTEST_GUILESS_MAIN(tst_Client)
#include "tst_client.moc"
