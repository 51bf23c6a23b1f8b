// Faulty service modules: files the loader must refuse, and plug-ins that break the contract in
// initialize(). Each fails or succeeds as loading on demand defines it, the bus keeps its tables
// straight and stays usable, and nothing crashes (the sanitizer build also checks for leaks).
#include <kabusinterface.h>
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusfaultyrecords.h>

#include "kabusmessagelog.h"

#include <QtCore/QFile>
#include <QtCore/QPluginLoader>
#include <QtCore/QPointer>
#include <QtTest/QtTest>

#include <stdexcept>
#include <utility>

using namespace KaBusTest;

namespace {

QString plugin(const char *path)
{
    return QString::fromUtf8(path);
}

// Whether anybody in the process still holds the plug-in loaded through Qt's plug-in loader.
bool isLoaded(const QString &fileName)
{
    const QPluginLoader probe(fileName);
    return probe.isLoaded();
}

// Whether a library whose file name contains \a part is mapped into this process.
bool mapped(const QByteArray &part)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(part);
}

// After each test the bus must still do its ordinary work: a good module loads and answers.
QString busStillWorks()
{
    KaBusServer *bus = kaBus();
    const QString name = serviceName(GoodModule);
    bus->registerModule(name, plugin(KABUS_TEST_PLUGIN_GOODMODULE));
    const QVariant answer = bus->directCall(name, echoInterface(), "echo", {QStringLiteral("still")});
    bus->close();
    return answer == QVariant(QStringLiteral("goodmodule:still")) ? QString()
                                                                   : QStringLiteral("the good module no longer answers");
}

} // namespace

class tst_FaultyPlugins : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void unresolvedSymbol_data();
    void unresolvedSymbol();
    void otherQtMajorVersion();
    void destroysExposedObject();
    void registersUnderAnotherName();
    void throwingInitialize_data();
    void throwingInitialize();

private:
    MessageLog *log = nullptr;
};

void tst_FaultyPlugins::init()
{
    clearRecords();
    log = new MessageLog;
}

void tst_FaultyPlugins::cleanup()
{
    kaBus()->close();
    const QString failure = busStillWorks();
    const QStringList messages = log->criticals + log->others;
    delete log;
    log = nullptr;
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Refusing, loading and unloading faulty modules is silent.
    QVERIFY2(messages.isEmpty(), qPrintable(messages.join(QLatin1Char('\n'))));
}

void tst_FaultyPlugins::unresolvedSymbol_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("recorder");

    QTest::newRow("variable") << plugin(KABUS_TEST_PLUGIN_UNRESOLVEDDATA) << QByteArray(UnresolvedData);
    QTest::newRow("function") << plugin(KABUS_TEST_PLUGIN_UNRESOLVEDCODE) << QByteArray(UnresolvedCode);
}

// A file the dynamic loader cannot link is a load failure: false, nothing of it runs, and the
// next demand tries the file again.
void tst_FaultyPlugins::unresolvedSymbol()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, recorder);

    KaBusServer *bus = kaBus();
    const QString name = serviceName(recorder.constData());
    bus->registerModule(name, file);
    KaBusInterface proxy(name, echoInterface());
    for (int attempt = 1; attempt <= 2; ++attempt) {
        QVERIFY(!proxy.call("echo", {QStringLiteral("x")}).isValid());
        QVERIFY(!bus->loadService(name));
        QCOMPARE(bus->modules.size(), 1);
        QVERIFY(!bus->modules.at(0).loader);
        QVERIFY(bus->services.isEmpty());
        QVERIFY(!isLoaded(file));
    }
    QCOMPARE(count(recorder.constData(), Constructed), 0);
    QCOMPARE(count(recorder.constData(), Initialized), 0);
}

// A module built against the other Qt is refused before any of its code runs (its constructor
// would abort), and the other Qt's libraries never enter the process.
void tst_FaultyPlugins::otherQtMajorVersion()
{
    const QString file = QStringLiteral(KABUS_OTHER_QT_PLUGIN);
    if (!QFile::exists(file))
        QSKIP("the other Qt major version is not installed");
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QByteArray otherCore("libQt5Core");
#else
    const QByteArray otherCore("libQt6Core");
#endif
    QVERIFY(!mapped(otherCore));

    KaBusServer *bus = kaBus();
    const QString name = QStringLiteral("kabustest.otherqt");
    bus->registerModule(name, file);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        QVERIFY(!bus->directCall(name, echoInterface(), "echo", {QStringLiteral("x")}).isValid());
        QVERIFY(!bus->modules.at(0).loader);
    }
    QVERIFY(!mapped(otherCore));
    // Qt's plug-in loader says why on its own warning channel; the bus adds nothing.
    QCOMPARE(log->criticals, QStringList());
    for (const QString &message : std::as_const(log->others))
        QVERIFY2(message.contains(QLatin1String("incompatible Qt library")), qPrintable(message));
    log->others.clear();
}

// Calls reach exposed objects only while they live: the interface whose object initialize()
// destroyed fails quietly, the others work, and close() takes everything down in order.
void tst_FaultyPlugins::destroysExposedObject()
{
    KaBusServer *bus = kaBus();
    const QString name = serviceName(DestroysExposed);
    bus->registerModule(name, plugin(KABUS_TEST_PLUGIN_DESTROYSEXPOSED));

    KaBusInterface gone(name, goneInterface());
    QVERIFY(!gone.call("echo", {QStringLiteral("x")}).isValid());
    QCOMPARE(count(DestroysExposed, Initialized), 1);
    QVERIFY(bus->modules.at(0).loader);
    QVERIFY(bus->serviceOf(name));
    QVERIFY(!gone.call("echo", {QStringLiteral("y")}).isValid());
    QCOMPARE(bus->directCall(name, echoInterface(), "echo", {QStringLiteral("z")}),
             QVariant(QStringLiteral("destroysexposed:z")));

    QPointer<KaBusService> service(bus->serviceOf(name));
    bus->close();
    QVERIFY(service.isNull());
    QCOMPARE(count(DestroysExposed, Destroyed), 1);
    QVERIFY(!gone.call("echo", {QStringLiteral("w")}).isValid());
    QCOMPARE(count(DestroysExposed, Initialized), 1);
}

// initialize() reports success but provides the wrong service: the call that caused the load
// stays unresolved, the module counts as loaded and is not asked again, and its service under
// the other name works until close() destroys it before unloading the plug-in.
void tst_FaultyPlugins::registersUnderAnotherName()
{
    KaBusServer *bus = kaBus();
    const QString name = serviceName(WrongName);
    bus->registerModule(name, plugin(KABUS_TEST_PLUGIN_WRONGNAME));

    KaBusInterface proxy(name, echoInterface());
    QVERIFY(!proxy.call("echo", {QStringLiteral("x")}).isValid());
    QCOMPARE(count(WrongName, Initialized), 1);
    QVERIFY(bus->modules.at(0).loader);
    QVERIFY(!bus->serviceOf(name));
    QVERIFY(!proxy.call("echo", {QStringLiteral("x")}).isValid());
    QVERIFY(!bus->loadService(name));
    QCOMPARE(count(WrongName, Initialized), 1);

    QCOMPARE(bus->directCall(elsewhereService(), echoInterface(), "echo", {QStringLiteral("y")}),
             QVariant(QStringLiteral("wrongname:y")));

    bus->close();
    QVERIFY(!bus->serviceOf(elsewhereService()));
    QCOMPARE(count(WrongName, Destroyed), 1);
    QCOMPARE(count(WrongName, DestroyedBeforeService), 0);
    QVERIFY(!isLoaded(plugin(KABUS_TEST_PLUGIN_WRONGNAME)));
}

void tst_FaultyPlugins::throwingInitialize_data()
{
    QTest::addColumn<bool>("registerFirst");

    QTest::newRow("throws before registering") << false;
    QTest::newRow("throws after registering") << true;
}

// The exception reaches whoever made the call. The module was stored as loaded before
// initialize() ran, so it is not loaded again; a service it registered before throwing is used
// from the next call on. A throwing method is the caller's affair too.
void tst_FaultyPlugins::throwingInitialize()
{
    QFETCH(bool, registerFirst);

    KaBusServer *bus = kaBus();
    const QString name = serviceName(Throwing);
    setValue(Throwing, RegisterFirst, registerFirst);
    bus->registerModule(name, plugin(KABUS_TEST_PLUGIN_THROWING));

    KaBusInterface proxy(name, echoInterface());
    QString caught;
    try {
        proxy.call("echo", {QStringLiteral("x")});
    } catch (const std::runtime_error &error) {
        caught = QString::fromUtf8(error.what());
    }
    QCOMPARE(caught, QStringLiteral("throwing: initialize failed"));
    QCOMPARE(count(Throwing, Initialized), 1);
    QCOMPARE(bus->modules.size(), 1);
    QVERIFY(bus->modules.at(0).loader);
    QCOMPARE(bool(bus->serviceOf(name)), registerFirst);
    QCOMPARE(bus->emitDepth, 0);

    const QVariant expected = registerFirst ? QVariant(QStringLiteral("throwing:y")) : QVariant();
    QCOMPARE(proxy.call("echo", {QStringLiteral("y")}), expected);
    QCOMPARE(bus->directCall(name, echoInterface(), "echo", {QStringLiteral("y")}), expected);
    QCOMPARE(count(Throwing, Initialized), 1);
    QCOMPARE(count(Throwing, Constructed), 1);

    if (registerFirst) {
        caught.clear();
        try {
            proxy.call("fail", {});
        } catch (const std::runtime_error &error) {
            caught = QString::fromUtf8(error.what());
        }
        QCOMPARE(caught, QStringLiteral("throwing: fail"));
        QCOMPARE(proxy.call("echo", {QStringLiteral("z")}), QVariant(QStringLiteral("throwing:z")));
    }

    bus->close();
    QCOMPARE(count(Throwing, Destroyed), 1);
    QVERIFY(bus->modules.isEmpty());
    QVERIFY(bus->services.isEmpty());
    QVERIFY(!isLoaded(plugin(KABUS_TEST_PLUGIN_THROWING)));
}

QTEST_GUILESS_MAIN(tst_FaultyPlugins)

#include "tst_faultyplugins.moc"
