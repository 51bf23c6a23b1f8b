#include <kabusinterface.h>
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusserviceplugin.h>
#include <kabustestrecords.h>

#include "kabusheap.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QLibrary>
#include <QtCore/QLibraryInfo>
#include <QtCore/QPluginLoader>
#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <stdexcept>

using namespace KaBusTest;

namespace {

QStringList messages;

void collectMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    messages.append(text);
}

QString plugin(const char *path)
{
    return QString::fromUtf8(path);
}

// A real Qt plug-in that is not a service module, from the plug-in directory of the Qt in use.
QString foreignQtPlugin()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QString root = QLibraryInfo::path(QLibraryInfo::PluginsPath);
#else
    const QString root = QLibraryInfo::location(QLibraryInfo::PluginsPath);
#endif
    for (const char *kind : {"sqldrivers", "imageformats", "platforms"}) {
        const QDir dir(root + QLatin1Char('/') + QLatin1String(kind));
        const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::Name);
        for (const QFileInfo &file : files) {
            if (QLibrary::isLibrary(file.fileName()))
                return file.absoluteFilePath();
        }
    }
    return QString();
}

// Whether anybody in the process still holds the plug-in loaded through Qt's plug-in loader.
bool isLoaded(const QString &fileName)
{
    const QPluginLoader probe(fileName);
    return probe.isLoaded();
}

QString missingFile()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/kabustest-no-such-module.so");
}

enum class FileKind { Missing, Text, Directory, Empty, Given, Copy };

// The file name to register for a module of the given kind, with the file made in \a dir where
// it needs one: nothing, a text file, the directory itself, no name at all, \a source as it is, or
// a copy of \a source.
QString prepareFile(FileKind kind, const QTemporaryDir &dir, const QString &source)
{
    const QString fileName = dir.filePath(QStringLiteral("module.so"));
    QFile::remove(fileName);
    switch (kind) {
    case FileKind::Missing:
        return fileName;
    case FileKind::Text: {
        QFile file(fileName);
        if (!file.open(QIODevice::WriteOnly) || file.write("this is not a plug-in\n") <= 0)
            return QString();
        return fileName;
    }
    case FileKind::Directory:
        return dir.path();
    case FileKind::Empty:
        return QString();
    case FileKind::Given:
        return source;
    case FileKind::Copy:
        return QFile::copy(source, fileName) ? fileName : QString();
    }
    return QString();
}

} // namespace

Q_DECLARE_METATYPE(FileKind)
Q_DECLARE_METATYPE(KaBusServer::CallError)

// Where close() is called from while the closer module's code runs.
enum class CloseFrom { Proxy, DirectCall, SignalMessage, Initialize };
Q_DECLARE_METATYPE(CloseFrom)

// A host object whose method, called through the bus, closes it and then goes on.
class Host : public QObject
{
    Q_OBJECT

public:
    bool throwAfterClose = false;

public Q_SLOTS:
    void quit()
    {
        kaBus()->close();
        if (throwAfterClose)
            throw std::runtime_error("quit failed");
        kaBus()->registerModule(serviceName(GoodModule), QString::fromUtf8(KABUS_TEST_PLUGIN_GOODMODULE));
    }
};

// How an object that the host's service owns ends the bus while it runs, and what runs then.
enum class EndBy { Close, RemoveService };
enum class WorkIn { HostMethod, ModuleMethod, HostEmit, OwnMethod };
Q_DECLARE_METATYPE(EndBy)
Q_DECLARE_METATYPE(WorkIn)

namespace {

QString appService()
{
    return QStringLiteral("kabustest.app");
}

// What the owned object found once it had ended the bus, kept outside the object.
struct OwnedRecord
{
    bool destroyed = false; // set by its destructor
    bool aliveAfterEnd = false;
    bool intactAfterEnd = false;
    bool goneFromBus = false;
    bool proxyReached = true;
    int moduleDestroyed = -1;
};
OwnedRecord ownedRecord;

} // namespace

// An object of the service "kabustest.app", owned by that service, that closes the bus or removes
// its service from a slot or a method, and then goes on with its own members.
class Owned : public QObject
{
    Q_OBJECT

public:
    Owned(EndBy endBy, KaBusInterface *proxy)
        : m_endBy(endBy)
        , m_proxy(proxy)
    {
    }
    ~Owned() override { ownedRecord.destroyed = true; }

    Q_INVOKABLE QString name() const { return m_name; }

public Q_SLOTS:
    void onQuit() { end(); }
    void stop() { end(); }

private:
    void end()
    {
        if (m_endBy == EndBy::Close)
            kaBus()->close();
        else
            kaBus()->removeService(appService());
        ownedRecord.aliveAfterEnd = !ownedRecord.destroyed;
        ownedRecord.goneFromBus = !kaBus()->serviceNames().contains(appService());
        ownedRecord.proxyReached = m_proxy->call("name", {}).isValid();
        ownedRecord.moduleDestroyed = count(Closer, Destroyed);
        ownedRecord.intactAfterEnd = m_name == QLatin1String("owned");
    }

    EndBy m_endBy;
    KaBusInterface *m_proxy;
    QString m_name = QStringLiteral("owned");
};

// The host's own work: a method that broadcasts the quit message while it is called.
class Worker : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    void emitQuit() { kaBus()->emitSignalMessage(appService(), quitSignal(), {}); }
};

class tst_Modules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void noModule();
    void loadFailures_data();
    void loadFailures();
    void retriedAfterFileFixed_data();
    void retriedAfterFileFixed();
    void goodModule();
    void unloadAndLoadAgain_data();
    void unloadAndLoadAgain();
    void initializeFalse();
    void registersButReportsFailure();
    void duplicateNames_data();
    void duplicateNames();
    void reentrantDemand();
    void loadModule_data();
    void loadModule();
    void lacksInterfaceLeavesNothing_data();
    void lacksInterfaceLeavesNothing();
    void closeFromModuleCode_data();
    void closeFromModuleCode();
    void closeFromHostDuringCall_data();
    void closeFromHostDuringCall();
    void endFromServiceOwnedCode_data();
    void endFromServiceOwnedCode();

private:
    QtMessageHandler previousHandler = nullptr;
};

void tst_Modules::initTestCase()
{
    previousHandler = qInstallMessageHandler(collectMessage);
}

void tst_Modules::init()
{
    clearRecords();
    messages.clear();
}

void tst_Modules::cleanup()
{
    kaBus()->close();
    // Loading, failing to load and unloading modules is silent.
    QVERIFY2(messages.isEmpty(), qPrintable(messages.join(QLatin1Char('\n'))));
}

void tst_Modules::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
}

void tst_Modules::noModule()
{
    KaBusServer *bus = kaBus();
    const QString name = serviceName(GoodModule);
    QVERIFY(!bus->loadService(name));
    QVERIFY(bus->modules.isEmpty());

    // A module under another name is neither loaded nor touched.
    bus->registerModule(QStringLiteral("kabustest.other"), plugin(KABUS_TEST_PLUGIN_GOODMODULE));
    QVERIFY(!bus->loadService(name));
    KaBusInterface proxy(name, echoInterface());
    QVERIFY(!proxy.call("echo", {QStringLiteral("x")}).isValid());
    QCOMPARE(bus->modules.size(), 1);
    QVERIFY(!bus->modules.at(0).loader);
    QCOMPARE(count(GoodModule, Constructed), 0);
}

void tst_Modules::loadFailures_data()
{
    QTest::addColumn<FileKind>("kind");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QByteArray>("recorder"); // the plug-in's records, when it is one of ours
    QTest::addColumn<KaBusServer::CallError>("error");

    const auto loadFailed = KaBusServer::ModuleLoadFailed;
    const auto lacksInterface = KaBusServer::ModuleLacksInterface;
    QTest::newRow("missing file") << FileKind::Missing << QString() << QByteArray() << loadFailed;
    QTest::newRow("text file") << FileKind::Text << QString() << QByteArray() << loadFailed;
    QTest::newRow("directory") << FileKind::Directory << QString() << QByteArray() << loadFailed;
    QTest::newRow("empty file name") << FileKind::Empty << QString() << QByteArray() << loadFailed;
    QTest::newRow("plain shared library")
        << FileKind::Given << plugin(KABUS_TEST_PLUGIN_NOTAPLUGIN) << QByteArray() << loadFailed;
    QTest::newRow("no root object")
        << FileKind::Given << plugin(KABUS_TEST_PLUGIN_NOROOT) << QByteArray(NoRoot) << lacksInterface;
    QTest::newRow("root answers another interface id")
        << FileKind::Given << plugin(KABUS_TEST_PLUGIN_OTHERINTERFACE) << QByteArray(OtherInterface) << lacksInterface;
    QTest::newRow("Qt plug-in of another kind")
        << FileKind::Given << foreignQtPlugin() << QByteArray() << lacksInterface;
}

void tst_Modules::loadFailures()
{
    QFETCH(FileKind, kind);
    QFETCH(QString, source);
    QFETCH(QByteArray, recorder);
    QFETCH(KaBusServer::CallError, error);

    if (kind == FileKind::Given && source.isEmpty())
        QSKIP("Qt's plug-in directory holds no plug-in to try");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fileName = prepareFile(kind, dir, source);
    QCOMPARE(fileName.isEmpty(), kind == FileKind::Empty);

    KaBusServer *bus = kaBus();
    const QString name = QStringLiteral("kabustest.broken");
    bus->registerModule(name, fileName);
    KaBusInterface proxy(name, echoInterface());

    // Each demand tries the file again and leaves nothing behind; the second is the public one.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const bool loaded = attempt == 1 ? bus->loadService(name) : bus->loadModule(name);
        QVERIFY2(!loaded, qPrintable(QStringLiteral("attempt %1").arg(attempt)));
        QCOMPARE(KaBusServer::lastCallError(), error);
        QCOMPARE(bus->modules.size(), 1);
        QCOMPARE(bus->modules.at(0).name, name);
        QCOMPARE(bus->modules.at(0).fileName, fileName);
        QVERIFY(!bus->modules.at(0).loader);
        if (!fileName.isEmpty())
            QVERIFY2(!isLoaded(fileName), "the plug-in was left loaded");
        if (recorder == NoRoot) {
            QCOMPARE(count(NoRoot, RootRequested), attempt);
        } else if (!recorder.isEmpty()) {
            // The root object is made afresh each time and goes with the plug-in.
            QCOMPARE(count(recorder.constData(), Constructed), attempt);
            QCOMPARE(count(recorder.constData(), Destroyed), attempt);
        }
        if (!recorder.isEmpty())
            QCOMPARE(count(recorder.constData(), Initialized), 0);
    }
    QVERIFY(!proxy.call("echo", {QStringLiteral("x")}).isValid());
    QVERIFY(!bus->modules.at(0).loader);
    QVERIFY(!bus->serviceOf(name));
}

void tst_Modules::retriedAfterFileFixed_data()
{
    QTest::addColumn<FileKind>("kind");
    QTest::addColumn<QString>("source");

    QTest::newRow("missing file") << FileKind::Missing << QString();
    QTest::newRow("text file") << FileKind::Text << QString();
    QTest::newRow("plain shared library") << FileKind::Copy << plugin(KABUS_TEST_PLUGIN_NOTAPLUGIN);
}

// A failed load is not remembered: once the file is a working module, the next demand loads it.
void tst_Modules::retriedAfterFileFixed()
{
    QFETCH(FileKind, kind);
    QFETCH(QString, source);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fileName = prepareFile(kind, dir, source);
    QVERIFY(!fileName.isEmpty());

    const QString name = serviceName(GoodModule);
    kaBus()->registerModule(name, fileName);
    KaBusInterface proxy(name, echoInterface());
    QVERIFY(!proxy.call("echo", {QStringLiteral("x")}).isValid());
    QVERIFY(!proxy.call("echo", {QStringLiteral("x")}).isValid());

    QCOMPARE(prepareFile(FileKind::Copy, dir, plugin(KABUS_TEST_PLUGIN_GOODMODULE)), fileName);
    QCOMPARE(proxy.call("echo", {QStringLiteral("x")}), QVariant(QStringLiteral("goodmodule:x")));
    QCOMPARE(count(GoodModule, Initialized), 1);
}

void tst_Modules::goodModule()
{
    KaBusServer *bus = kaBus();
    const QString name = serviceName(GoodModule);
    bus->registerModule(name, plugin(KABUS_TEST_PLUGIN_GOODMODULE));

    // The call that needs the service gets its answer from the module it caused to load.
    KaBusInterface proxy(name, echoInterface());
    QCOMPARE(proxy.call("echo", {QStringLiteral("one")}), QVariant(QStringLiteral("goodmodule:one")));
    QCOMPARE(count(GoodModule, Initialized), 1);
    QVERIFY(bus->modules.at(0).loader);
    QVERIFY(bus->serviceOf(name));

    // From now on the service is found directly; the loaded module is never asked again.
    QCOMPARE(bus->directCall(name, echoInterface(), "echo", {QStringLiteral("two")}),
             QVariant(QStringLiteral("goodmodule:two")));
    QVERIFY(!bus->loadService(name));
    QCOMPARE(count(GoodModule, Constructed), 1);
    QCOMPARE(count(GoodModule, Initialized), 1);
}

void tst_Modules::unloadAndLoadAgain_data()
{
    QTest::addColumn<bool>("byClose"); // otherwise by removing the service

    QTest::newRow("close") << true;
    QTest::newRow("removeService") << false;
}

void tst_Modules::unloadAndLoadAgain()
{
    QFETCH(bool, byClose);

    KaBusServer *bus = kaBus();
    const QString name = serviceName(GoodModule);
    const QString fileName = plugin(KABUS_TEST_PLUGIN_GOODMODULE);
    bus->registerModule(name, fileName);
    QVERIFY(bus->directCall(name, echoInterface(), "echo", {QStringLiteral("x")}).isValid());

    QPointer<QObject> root = bus->modules.at(0).loader->instance();
    QVERIFY(root);
    QSignalSpy destroyedSpy(root.data(), &QObject::destroyed);

    if (byClose) {
        bus->close();
        QCOMPARE(bus->findModule(name), -1);
        bus->registerModule(name, fileName);
    } else {
        bus->removeService(bus->serviceOf(name));
        QCOMPARE(bus->modules.size(), 1);
        QVERIFY(!bus->modules.at(0).loader);
    }
    QVERIFY(root.isNull());
    QCOMPARE(destroyedSpy.count(), 1);
    QCOMPARE(count(GoodModule, Destroyed), 1);
    // The service, which points at the root object, went first.
    QCOMPARE(count(GoodModule, DestroyedBeforeService), 0);
    QVERIFY(!bus->serviceOf(name));
    QVERIFY2(!isLoaded(fileName), "the plug-in is still loaded");

    // An unloaded module is loaded afresh on the next demand.
    QCOMPARE(bus->directCall(name, echoInterface(), "echo", {QStringLiteral("y")}),
             QVariant(QStringLiteral("goodmodule:y")));
    QCOMPARE(count(GoodModule, Constructed), 2);
    QCOMPARE(count(GoodModule, Initialized), 2);
}

void tst_Modules::initializeFalse()
{
    KaBusServer *bus = kaBus();
    const QString name = serviceName(FailingInit);
    bus->registerModule(name, plugin(KABUS_TEST_PLUGIN_FAILINGINIT));
    KaBusInterface proxy(name, echoInterface());

    QVERIFY(!proxy.call("echo", {QStringLiteral("x")}).isValid());
    QCOMPARE(count(FailingInit, Initialized), 1);
    // The module stays loaded and is not asked again.
    QVERIFY(bus->modules.at(0).loader);
    QVERIFY(!proxy.call("echo", {QStringLiteral("x")}).isValid());
    QVERIFY(!bus->directCall(name, echoInterface(), "echo", {QStringLiteral("x")}).isValid());
    QVERIFY(!bus->loadService(name));
    QCOMPARE(count(FailingInit, Constructed), 1);
    QCOMPARE(count(FailingInit, Initialized), 1);

    bus->close();
    QCOMPARE(count(FailingInit, Destroyed), 1);
}

void tst_Modules::registersButReportsFailure()
{
    KaBusServer *bus = kaBus();
    const QString name = serviceName(RegistersAndFails);
    bus->registerModule(name, plugin(KABUS_TEST_PLUGIN_REGISTERSANDFAILS));
    KaBusInterface proxy(name, echoInterface());

    // The call that caused the load fails: after a false initialize() the service is not looked for.
    QVERIFY(!proxy.call("echo", {QStringLiteral("x")}).isValid());
    QCOMPARE(count(RegistersAndFails, Initialized), 1);
    QVERIFY(bus->serviceOf(name));

    // The next call finds the service the module left behind, without loading anything.
    QCOMPARE(proxy.call("echo", {QStringLiteral("y")}), QVariant(QStringLiteral("registersandfails:y")));
    QCOMPARE(bus->directCall(name, echoInterface(), "echo", {QStringLiteral("z")}),
             QVariant(QStringLiteral("registersandfails:z")));
    QCOMPARE(count(RegistersAndFails, Constructed), 1);
    QCOMPARE(count(RegistersAndFails, Initialized), 1);
}

void tst_Modules::duplicateNames_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("working module first") << plugin(KABUS_TEST_PLUGIN_GOODMODULE)
                                          << plugin(KABUS_TEST_PLUGIN_FAILINGINIT)
                                          << QVariant(QStringLiteral("goodmodule:x"));
    QTest::newRow("missing file first")
        << missingFile() << plugin(KABUS_TEST_PLUGIN_GOODMODULE) << QVariant();
}

// Only the first module registered under a name is ever used, even when it cannot be loaded.
void tst_Modules::duplicateNames()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QVariant, expected);

    KaBusServer *bus = kaBus();
    const QString name = serviceName(GoodModule);
    bus->registerModule(name, first);
    bus->registerModule(name, second);

    for (int attempt = 1; attempt <= 2; ++attempt) {
        QCOMPARE(bus->directCall(name, echoInterface(), "echo", {QStringLiteral("x")}), expected);
        QVERIFY(!bus->modules.at(1).loader);
    }
    QCOMPARE(bool(bus->modules.at(0).loader), expected.isValid());
    QCOMPARE(count(GoodModule, Constructed), expected.isValid() ? 1 : 0);
    QCOMPARE(count(FailingInit, Constructed), 0);
}

void tst_Modules::reentrantDemand()
{
    KaBusServer *bus = kaBus();
    const QString name = serviceName(Reentrant);
    bus->registerModule(name, plugin(KABUS_TEST_PLUGIN_REENTRANT));

    QCOMPARE(bus->directCall(name, echoInterface(), "echo", {QStringLiteral("outer")}),
             QVariant(QStringLiteral("reentrant:outer")));
    // The demand from inside initialize() found the module already loaded and failed.
    QCOMPARE(count(Reentrant, InnerCall), 1);
    QVERIFY(!value(Reentrant, InnerResult).isValid());
    QCOMPARE(count(Reentrant, Reentered), 0);
    QCOMPARE(count(Reentrant, Initialized), 1);
    QCOMPARE(count(Reentrant, Constructed), 1);
}

void tst_Modules::loadModule_data()
{
    QTest::addColumn<QString>("fileName"); // of the module registered, none when empty
    QTest::addColumn<QByteArray>("recorder");
    QTest::addColumn<bool>("hostService"); // the host provides the service itself
    QTest::addColumn<bool>("exists");
    QTest::addColumn<KaBusServer::CallError>("first");
    QTest::addColumn<KaBusServer::CallError>("second");

    const auto ok = KaBusServer::NoError;
    QTest::newRow("module provides the service")
        << plugin(KABUS_TEST_PLUGIN_GOODMODULE) << QByteArray(GoodModule) << false << true << ok << ok;
    QTest::newRow("service without a module") << QString() << QByteArray() << true << true << ok << ok;
    QTest::newRow("no module") << QString() << QByteArray() << false << false << KaBusServer::NoSuchService
                               << KaBusServer::NoSuchService;
    QTest::newRow("initialize() fails")
        << plugin(KABUS_TEST_PLUGIN_FAILINGINIT) << QByteArray(FailingInit) << false << false
        << KaBusServer::ModuleInitializeFailed << KaBusServer::ModuleAlreadyLoaded;
    QTest::newRow("initialize() creates the service and fails")
        << plugin(KABUS_TEST_PLUGIN_REGISTERSANDFAILS) << QByteArray(RegistersAndFails) << false << true
        << KaBusServer::ModuleInitializeFailed << ok;
}

// loadModule() reports what a first call would, and never loads a module twice.
void tst_Modules::loadModule()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, recorder);
    QFETCH(bool, hostService);
    QFETCH(bool, exists);
    QFETCH(KaBusServer::CallError, first);
    QFETCH(KaBusServer::CallError, second);

    KaBusServer *bus = kaBus();
    // A module's service carries the module's name.
    const QString name = recorder.isEmpty() ? QStringLiteral("kabustest.loaded") : serviceName(recorder.constData());
    if (!fileName.isEmpty())
        bus->registerModule(name, fileName);
    if (hostService)
        bus->addService(name);

    QCOMPARE(bus->loadModule(name), exists);
    QCOMPARE(KaBusServer::lastCallError(), first);
    QCOMPARE(bus->loadModule(name), exists);
    QCOMPARE(KaBusServer::lastCallError(), second);
    QCOMPARE(bool(bus->service(name)), exists);
    if (!recorder.isEmpty())
        QCOMPARE(count(recorder.constData(), Initialized), 1);
    QCOMPARE(count(GoodModule, Constructed), recorder == GoodModule ? 1 : 0);
}

void tst_Modules::lacksInterfaceLeavesNothing_data()
{
    QTest::addColumn<QString>("fileName");

    QTest::newRow("no root object") << plugin(KABUS_TEST_PLUGIN_NOROOT);
    QTest::newRow("root answers another interface id") << plugin(KABUS_TEST_PLUGIN_OTHERINTERFACE);
}

// Every refused load gives its loader back: the heap in use stays where it was after hundreds.
// (Under the sanitizers the leak checker watches the same loads instead.)
void tst_Modules::lacksInterfaceLeavesNothing()
{
    QFETCH(QString, fileName);

    KaBusServer *bus = kaBus();
    const QString name = QStringLiteral("kabustest.refused");
    bus->registerModule(name, fileName);
#ifdef KABUS_SANITIZED
    const int rounds = 20;
#else
    const int rounds = 600;
#endif
    size_t warm = 0;
    for (int round = 0; round < rounds; ++round) {
        if (round == rounds / 4)
            warm = heapInUse();
        QVERIFY(!bus->loadModule(name));
        QCOMPARE(KaBusServer::lastCallError(), KaBusServer::ModuleLacksInterface);
    }
    const qint64 growth = qint64(heapInUse()) - qint64(warm);
    // A loader with its private data is a few hundred bytes: 450 of them would show.
    QVERIFY2(growth < 16 * 1024, qPrintable(QStringLiteral("%1 bytes more after %2 loads").arg(growth).arg(rounds)));
    QVERIFY(!bus->modules.at(0).loader);
    QVERIFY(!isLoaded(fileName));
}

void tst_Modules::closeFromModuleCode_data()
{
    QTest::addColumn<CloseFrom>("from");
    QTest::addColumn<QVariant>("expected");

    const QVariant answer(QStringLiteral("closer:x"));
    QTest::newRow("method called through a proxy") << CloseFrom::Proxy << answer;
    QTest::newRow("method called by directCall") << CloseFrom::DirectCall << answer;
    QTest::newRow("slot of a signal message") << CloseFrom::SignalMessage << QVariant();
    QTest::newRow("initialize()") << CloseFrom::Initialize << QVariant();
}

// A module that closes the bus from its own code keeps running on live objects and mapped code:
// the bus is empty when close() returns, the plug-in is unloaded only once the outermost call or
// delivery is over. AddressSanitizer sees any use of the root object after it was destroyed.
void tst_Modules::closeFromModuleCode()
{
    QFETCH(CloseFrom, from);
    QFETCH(QVariant, expected);

    KaBusServer *bus = kaBus();
    const QString name = serviceName(Closer);
    const QString fileName = plugin(KABUS_TEST_PLUGIN_CLOSER);
    bus->registerModule(name, fileName);
    setValue(Closer, CloseInInitialize, from == CloseFrom::Initialize);

    QVariant result;
    switch (from) {
    case CloseFrom::Proxy:
        result = KaBusInterface(name, echoInterface()).call("quit", {QStringLiteral("x")});
        break;
    case CloseFrom::DirectCall:
        result = bus->directCall(name, echoInterface(), "quit", {QStringLiteral("x")});
        break;
    case CloseFrom::SignalMessage:
        QVERIFY(bus->loadModule(name));
        bus->emitSignalMessage(name, quitSignal(), {});
        break;
    case CloseFrom::Initialize:
        // The service it created went with the close, so the load provides nothing.
        QVERIFY(!bus->loadModule(name));
        QCOMPARE(KaBusServer::lastCallError(), KaBusServer::NoSuchService);
        break;
    }

    QCOMPARE(result, expected);
    QCOMPARE(count(Closer, Closed), 1);
    QCOMPARE(count(Closer, IntactAfterClose), 1);
    QCOMPARE(count(Closer, DestroyedAtClose), 0);
    QCOMPARE(count(Closer, Destroyed), 1);
    QVERIFY2(!isLoaded(fileName), "the plug-in is still loaded");
    QVERIFY(bus->modules.isEmpty());
    QVERIFY(bus->services.isEmpty());
    bus->connections.clear();
}

void tst_Modules::closeFromHostDuringCall_data()
{
    QTest::addColumn<bool>("throwAfterClose");

    QTest::newRow("registers the module again") << false;
    QTest::newRow("throws") << true;
}

// What the host registers after its close() stays; the plug-in that was loaded before goes when
// the call is over. An exception leaving the call may come from plug-in code, so then the unload
// waits for the next close() (or the next call).
void tst_Modules::closeFromHostDuringCall()
{
    QFETCH(bool, throwAfterClose);

    KaBusServer *bus = kaBus();
    const QString module = serviceName(GoodModule);
    const QString fileName = plugin(KABUS_TEST_PLUGIN_GOODMODULE);
    bus->registerModule(module, fileName);
    QVERIFY(bus->loadModule(module));
    Host host;
    host.throwAfterClose = throwAfterClose;
    bus->addService(QStringLiteral("kabustest.host"))->registerInterface(QStringLiteral("host"), &host);

    bool thrown = false;
    try {
        bus->directCall(QStringLiteral("kabustest.host"), QStringLiteral("host"), "quit", {});
    } catch (const std::runtime_error &) {
        thrown = true;
    }
    QCOMPARE(thrown, throwAfterClose);
    QVERIFY(bus->services.isEmpty());
    if (throwAfterClose) {
        QCOMPARE(count(GoodModule, Destroyed), 0);
        QVERIFY(isLoaded(fileName));
        bus->close();
    } else {
        QCOMPARE(bus->registeredModules().size(), 1);
        QVERIFY(!bus->registeredModules().at(0).loaded);
    }
    QCOMPARE(count(GoodModule, Destroyed), 1);
    QCOMPARE(count(GoodModule, DestroyedBeforeService), 0);
    QVERIFY2(!isLoaded(fileName), "the plug-in is still loaded");

    if (!throwAfterClose) {
        QCOMPARE(bus->directCall(module, echoInterface(), "echo", {QStringLiteral("again")}),
                 QVariant(QStringLiteral("goodmodule:again")));
        QCOMPARE(count(GoodModule, Constructed), 2);
    }
}

void tst_Modules::endFromServiceOwnedCode_data()
{
    QTest::addColumn<EndBy>("endBy");
    QTest::addColumn<WorkIn>("work");

    QTest::newRow("close from an owned subscriber, a host method emits") << EndBy::Close << WorkIn::HostMethod;
    QTest::newRow("close from an owned subscriber, a module method emits") << EndBy::Close << WorkIn::ModuleMethod;
    QTest::newRow("close from an owned subscriber, the host emits") << EndBy::Close << WorkIn::HostEmit;
    QTest::newRow("close from an owned method") << EndBy::Close << WorkIn::OwnMethod;
    QTest::newRow("removeService from an owned subscriber, a module method emits")
        << EndBy::RemoveService << WorkIn::ModuleMethod;
    QTest::newRow("removeService from an owned method") << EndBy::RemoveService << WorkIn::OwnMethod;
}

// The object that ends the bus belongs to a service that goes with it: it lives on until the
// outermost call or delivery returns, while the bus looks closed (or without the service) at once.
// AddressSanitizer sees any use of the object after it was destroyed.
void tst_Modules::endFromServiceOwnedCode()
{
    QFETCH(EndBy, endBy);
    QFETCH(WorkIn, work);

    ownedRecord = OwnedRecord();
    KaBusServer *bus = kaBus();
    const QString closer = serviceName(Closer);
    bus->registerModule(closer, plugin(KABUS_TEST_PLUGIN_CLOSER));
    QVERIFY(bus->loadModule(closer));
    Worker worker;
    bus->addService(QStringLiteral("kabustest.work"))->registerInterface(QStringLiteral("work"), &worker);
    KaBusService *app = bus->addService(appService());
    KaBusInterface proxy(appService(), QStringLiteral("owned"));
    auto *owned = new Owned(endBy, &proxy);
    owned->setParent(app);
    app->registerInterface(QStringLiteral("owned"), owned);
    bus->connectSignal(appService(), quitSignal(), owned, "onQuit");
    QCOMPARE(proxy.call("name", {}), QVariant(QStringLiteral("owned")));
    const QPointer<QObject> watch(owned);

    switch (work) {
    case WorkIn::HostMethod:
        bus->directCall(QStringLiteral("kabustest.work"), QStringLiteral("work"), "emitQuit", {});
        break;
    case WorkIn::ModuleMethod:
        QCOMPARE(bus->directCall(closer, echoInterface(), "emitMessage", {appService(), quitSignal()}),
                 QVariant(QStringLiteral("closer:quit")));
        break;
    case WorkIn::HostEmit:
        bus->emitSignalMessage(appService(), quitSignal(), {});
        break;
    case WorkIn::OwnMethod:
        bus->directCall(appService(), QStringLiteral("owned"), "stop", {});
        break;
    }

    QVERIFY2(ownedRecord.aliveAfterEnd, "the object that ended the bus was destroyed under it");
    QVERIFY(ownedRecord.intactAfterEnd);
    QVERIFY2(ownedRecord.goneFromBus, "the service was still on the bus");
    QVERIFY2(!ownedRecord.proxyReached, "a proxy still reached the service that left the bus");
    QCOMPARE(ownedRecord.moduleDestroyed, 0);
    QVERIFY2(!watch, "the object outlived the outermost call or delivery");
    if (endBy == EndBy::Close) {
        QVERIFY(bus->serviceNames().isEmpty());
        QCOMPARE(count(Closer, Destroyed), 1);
        QVERIFY(!isLoaded(plugin(KABUS_TEST_PLUGIN_CLOSER)));
    } else {
        QCOMPARE(bus->serviceNames(), QStringList({closer, QStringLiteral("kabustest.work")}));
        QCOMPARE(count(Closer, Destroyed), 0);
        QCOMPARE(proxy.call("name", {}), QVariant());
    }
}

QTEST_GUILESS_MAIN(tst_Modules)
#include "tst_modules.moc"
