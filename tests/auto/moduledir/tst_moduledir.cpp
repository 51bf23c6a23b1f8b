// A folder of modules registered at once from their metadata, and watchers of the service table.
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusservicewatcher.h>
#include <kabusmessagelog.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QPointer>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

namespace {

const char loadedMark[] = "dirmodule.loaded";
const char initializedMark[] = "dirmodule.initialized";

QString folder()
{
    return QStringLiteral(KABUS_TEST_MODULE_FOLDER);
}

QString entry(const QString &name)
{
    return folder() + QLatin1Char('/') + name;
}

// The file of the test module <name>, as the scan registers it.
QString moduleFile(const char *name)
{
    return entry(QStringLiteral(KABUS_MODULE_PREFIX "kabustest_dir_%1" KABUS_MODULE_SUFFIX).arg(QLatin1String(name)));
}

QStringList marks(const char *what)
{
    return qApp->property(what).toStringList();
}

void clearMarks()
{
    qApp->setProperty(loadedMark, QVariant());
    qApp->setProperty(initializedMark, QVariant());
}

} // namespace

class tst_ModuleDir : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void scanRegistersWithoutLoading();
    void skipped_data();
    void skipped();
    void noFolder_data();
    void noFolder();
    void callLoadsOnce_data();
    void callLoadsOnce();
    void watchers_data();
    void watchers();
};

void tst_ModuleDir::initTestCase()
{
    // The scan tells why it skips a file in info messages of "kabus.calls", off by default.
    QLoggingCategory::setFilterRules(QStringLiteral("kabus.calls.info=true"));
    // Checks the module built from "alpha" is in the folder, so a missing build output fails here
    // with its path instead of failing every later test.
    QVERIFY2(QFileInfo(moduleFile("alpha")).isFile(), qPrintable(moduleFile("alpha")));
}

void tst_ModuleDir::cleanup()
{
    // QtTest calls cleanup after every test function and data row, so each one starts with an
    // empty global service table and with no marks left from modules loaded earlier.
    kaBus()->close();
    clearMarks();
}

// Runs first, before anything of the folder was ever loaded: the marks that the modules' static
// initialisers leave would show a load by the scan.
void tst_ModuleDir::scanRegistersWithoutLoading()
{
    clearMarks();
    // Collects messages from here on: others holds the non-critical ones checked below, criticals
    // must stay empty.
    MessageLog log;
    const QStringList registered = kaBus()->registerModuleDirectory(folder());
    // The returned names leave out the second kabustest.alpha that the shadow file declares,
    // because alpha's own file provides it already.
    QCOMPARE(registered, QStringList({QStringLiteral("kabustest.alpha"), QStringLiteral("kabustest.liar"),
                                      QStringLiteral("kabustest.pair.one"), QStringLiteral("kabustest.pair.two"),
                                      QStringLiteral("kabustest.shadow")}));
    // An empty mark list shows the scan read metadata only and loaded no module.
    QCOMPARE(marks(loadedMark), QStringList());

    QStringList modules;
    // One entry per declared name, so a file declaring two names appears twice; loaded is a bool
    // and prints as 0 here.
    for (const KaBusModuleInfo &module : kaBus()->registeredModules()) {
        modules << QStringLiteral("%1 %2 %3 [%4] %5")
                       .arg(module.name, QFileInfo(module.fileName).fileName(), module.version, module.description)
                       .arg(module.loaded);
    }
    const QString alpha = QFileInfo(moduleFile("alpha")).fileName();
    const QString liar = QFileInfo(moduleFile("liar")).fileName();
    const QString pair = QFileInfo(moduleFile("pair")).fileName();
    const QString shadow = QFileInfo(moduleFile("shadow")).fileName();
    // Alpha's version and its description with quotes and a backslash come from its metadata
    // unchanged; liar declares neither; both pair names share file and version 2; the shadowed
    // alpha entry is still listed, but its name is not returned above.
    QCOMPARE(modules, QStringList({
                          QStringLiteral("kabustest.alpha %1 1.2.3 [The \"first\" module\\one] 0").arg(alpha),
                          QStringLiteral("kabustest.liar %1  [] 0").arg(liar),
                          QStringLiteral("kabustest.pair.one %1 2 [] 0").arg(pair),
                          QStringLiteral("kabustest.pair.two %1 2 [] 0").arg(pair),
                          QStringLiteral("kabustest.alpha %1  [] 0").arg(shadow),
                          QStringLiteral("kabustest.shadow %1  [] 0").arg(shadow),
                      }));
    // A name declared twice is reported as information naming both files, not as an error, as the
    // empty criticals below confirm.
    QVERIFY2(log.others.contains(QStringLiteral("module folder: %1 declares kabustest.alpha, which %2 provides already")
                                     .arg(moduleFile("shadow"), moduleFile("alpha"))),
             qPrintable(log.others.join(QLatin1Char('\n'))));
    QCOMPARE(log.criticals, QStringList());
}

void tst_ModuleDir::skipped_data()
{
    QTest::addColumn<QString>("name");
    // An empty reason means no message may mention the file at all.
    QTest::addColumn<QString>("reason"); // empty: passed over without a word

    const QString notAPlugin = QStringLiteral("not a Qt plug-in, or one that this Qt refuses");
    QTest::newRow("text file") << QStringLiteral("readme.txt") << notAPlugin;
    QTest::newRow("plain library") << QFileInfo(moduleFile("plain")).fileName() << notAPlugin;
    QTest::newRow("no KaBus metadata") << QFileInfo(moduleFile("nokabus")).fileName()
                                       << QStringLiteral("no \"KaBus\" object in its metadata");
    QTest::newRow("other interface id") << QFileInfo(moduleFile("otheriid")).fileName()
                                        << QStringLiteral("interface id org.example.Other/1.0, not org.kabus.KaBusService/1.0");
    QTest::newRow("Services not a list") << QFileInfo(moduleFile("malformed")).fileName()
                                         << QStringLiteral("\"KaBus\" has no \"Services\" list");
    QTest::newRow("link loop") << QStringLiteral("loop-a") << QStringLiteral("a link that leads to no file");
    // A link to a folder is passed over without any message, unlike the link loop above.
    QTest::newRow("link to a folder") << QStringLiteral("up") << QString();
    // The link resolves to the alpha module file, which the scan registers under its own name, so
    // the link is reported as a duplicate.
    QTest::newRow("link to a module seen") << QStringLiteral("zz-alpha-link" KABUS_MODULE_SUFFIX)
                                           << QStringLiteral("the same file as one registered already");
    // Qt 6 reads the metadata of a Qt 5 plug-in and says which Qt it was built for; Qt 5 does not
    // know the format of Qt 6's, to it the file is no plug-in at all.
    QTest::newRow("other Qt") << QStringLiteral("otherqt" KABUS_MODULE_SUFFIX)
                              << (QT_VERSION_MAJOR == 5 ? notAPlugin : QStringLiteral("built against Qt 5, not Qt 6"));
}

void tst_ModuleDir::skipped()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    const QString path = entry(name);
    // The plug-in built against the other Qt major version is optional, so the row is skipped when
    // the build did not produce it.
    if (name.startsWith(QLatin1String("otherqt")) && !QFileInfo(path).isFile())
        QSKIP("no plug-in built against the other Qt");

    // A server of its own, so this scan leaves the global kaBus() table untouched.
    KaBusServer bus;
    MessageLog log;
    bus.registerModuleDirectory(folder());
    // A skipped file must not appear as the file of any registered module.
    for (const KaBusModuleInfo &module : bus.registeredModules())
        QVERIFY2(module.fileName != path, qPrintable(module.name));
    QStringList about;
    for (const QString &message : std::as_const(log.others)) {
        // Only messages naming this path count, so other skipped files in the same folder cannot
        // disturb the row; e.g. readme.txt must yield exactly "module folder: skipped
        // <folder>/readme.txt: not a Qt plug-in, or one that this Qt refuses".
        if (message.contains(path))
            about << message;
    }
    const QStringList expected = reason.isEmpty() ? QStringList()
                                                  : QStringList(QStringLiteral("module folder: skipped %1: %2").arg(path, reason));
    QCOMPARE(about, expected);
    // Skipping a file must never load it.
    QCOMPARE(marks(loadedMark), QStringList());
}

void tst_ModuleDir::noFolder_data()
{
    QTest::addColumn<QString>("path");
    // Missing paths, an empty path, a plain file and a link loop must all register nothing and log
    // nothing.
    QTest::newRow("missing") << entry(QStringLiteral("nowhere"));
    QTest::newRow("empty") << QString();
    QTest::newRow("a file") << moduleFile("alpha");
    QTest::newRow("link loop") << entry(QStringLiteral("loop-a"));
}

void tst_ModuleDir::noFolder()
{
    QFETCH(QString, path);
    KaBusServer bus;
    MessageLog log;
    QCOMPARE(bus.registerModuleDirectory(path), QStringList());
    QVERIFY(bus.registeredModules().isEmpty());
    QCOMPARE(log.others, QStringList());
}

void tst_ModuleDir::callLoadsOnce_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("module");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<bool>("byFile"); // registered with registerModule() instead of the folder

    QTest::newRow("one service") << QStringLiteral("kabustest.alpha") << QStringLiteral("alpha") << QStringList()
                                 << false;
    QTest::newRow("first of two") << QStringLiteral("kabustest.pair.one") << QStringLiteral("pair") << QStringList()
                                  << false;
    QTest::newRow("second of two") << QStringLiteral("kabustest.pair.two") << QStringLiteral("pair") << QStringList()
                                   << false;
    QTest::newRow("after a shadowed name") << QStringLiteral("kabustest.shadow") << QStringLiteral("shadow")
                                           << QStringList() << false;
    // The liar module declares only kabustest.liar in its metadata but registers
    // kabustest.undeclared as well when it loads; the warning lists both sets.
    const QStringList liarWarning(QStringLiteral("module %1 declares the services [kabustest.liar] but registered "
                                                 "[kabustest.liar, kabustest.undeclared]")
                                      .arg(moduleFile("liar")));
    QTest::newRow("registers more than declared")
        << QStringLiteral("kabustest.liar") << QStringLiteral("liar") << liarWarning << false;
    QTest::newRow("by file, registers more than declared")
        << QStringLiteral("kabustest.liar") << QStringLiteral("liar") << liarWarning << true;
    // Read as a folder scan reads it: a list that holds anything but names declares nothing.
    QTest::newRow("by file, no list of names") << QStringLiteral("kabustest.oddlist") << QStringLiteral("oddlist")
                                               << QStringList() << true;
}

void tst_ModuleDir::callLoadsOnce()
{
    QFETCH(QString, service);
    QFETCH(QString, module);
    QFETCH(QStringList, warnings);
    QFETCH(bool, byFile);

    if (byFile) {
        // Only the oddlist module has a path of its own; every other module is found by name in
        // the test folder.
        kaBus()->registerModule(service, module == QLatin1String("oddlist") ? QStringLiteral(KABUS_TEST_ODDLIST)
                                                                            : moduleFile(module.toLatin1().constData()));
    }
    else
        kaBus()->registerModuleDirectory(folder());
    // Created after registering, so the "module folder:" messages of the scan, which also start
    // with "module ", are not collected; only messages from loading and calling are.
    MessageLog log;
    // The first call loads the module and the second must reuse it, as the single initialized mark
    // checked below shows.
    for (int i = 0; i < 2; ++i) {
        const QVariant answer = kaBus()->directCall(service, QStringLiteral("echo"), "echo", {QStringLiteral("x")});
        // The test modules answer echo with their module name before the argument, e.g. "alpha:x";
        // on a mismatch the message shows the server's last call error.
        QVERIFY2(answer == QVariant(module + QStringLiteral(":x")), qPrintable(KaBusServer::lastCallErrorString()));
    }
    // Exactly one entry even for pair.two, whose file also provides pair.one: a file is
    // initialised once whichever of its names is called.
    QCOMPARE(marks(initializedMark), QStringList(module));
    QStringList said;
    for (const QString &message : std::as_const(log.others)) {
        if (message.startsWith(QLatin1String("module ")))
            said << message;
    }
    QCOMPARE(said, warnings);
}

void tst_ModuleDir::watchers_data()
{
    QTest::addColumn<QStringList>("watched"); // one watcher per name; "" watches every service
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<int>("killer"); // this watcher destroys the victim at its first signal
    QTest::addColumn<int>("victim");
    QTest::addColumn<QStringList>("expected"); // <watcher>+<service> or <watcher>-<service>

    // A watcher on the empty name watches every service.
    const QStringList every{QString()};
    const QStringList justA{QStringLiteral("a")};
    QTest::newRow("one name") << justA << QStringList{QStringLiteral("add:a"), QStringLiteral("add:b")} << -1 << -1
                              << QStringList{QStringLiteral("0+a")};
    QTest::newRow("every name") << every << QStringList{QStringLiteral("add:a"), QStringLiteral("add:b")} << -1 << -1
                                << QStringList{QStringLiteral("0+a"), QStringLiteral("0+b")};
    // Adding a name that is registered already is seen as a removal followed by a new
    // registration.
    QTest::newRow("replaced") << justA << QStringList{QStringLiteral("add:a"), QStringLiteral("add:a")} << -1 << -1
                              << QStringList{QStringLiteral("0+a"), QStringLiteral("0-a"), QStringLiteral("0+a")};
    // Closing reports the removals in the reverse of the order in which the services were added.
    QTest::newRow("close") << every
                           << QStringList{QStringLiteral("add:b"), QStringLiteral("add:a"), QStringLiteral("close")}
                           << -1 << -1
                           << QStringList{QStringLiteral("0+b"), QStringLiteral("0+a"), QStringLiteral("0-a"),
                                          QStringLiteral("0-b")};
    // A second close on an empty table reports nothing, and the server still accepts and reports
    // new services afterwards.
    QTest::newRow("close, then again") << justA
                                       << QStringList{QStringLiteral("add:a"), QStringLiteral("close"),
                                                      QStringLiteral("close"), QStringLiteral("add:a")}
                                       << -1 << -1
                                       << QStringList{QStringLiteral("0+a"), QStringLiteral("0-a"), QStringLiteral("0+a")};
    QTest::newRow("removed") << justA << QStringList{QStringLiteral("add:a"), QStringLiteral("remove:a")} << -1 << -1
                             << QStringList{QStringLiteral("0+a"), QStringLiteral("0-a")};
    // Watchers follow only kaBus(); a service added to another server is not reported to them.
    QTest::newRow("another server") << every << QStringList{QStringLiteral("local:a")} << -1 << -1 << QStringList();
    // Scanning alone reports nothing; loading the pair module reports both names it registers,
    // pair.one first.
    QTest::newRow("module initialize()")
        << every << QStringList{QStringLiteral("scan"), QStringLiteral("load:kabustest.pair.two")} << -1 << -1
        << QStringList{QStringLiteral("0+kabustest.pair.one"), QStringLiteral("0+kabustest.pair.two")};
    // Watchers are signalled in the order they were created, whatever name they filter on.
    QTest::newRow("in the order made") << QStringList{QString(), QStringLiteral("a"), QString()}
                                       << QStringList{QStringLiteral("add:a")} << -1 << -1
                                       << QStringList{QStringLiteral("0+a"), QStringLiteral("1+a"), QStringLiteral("2+a")};
    // Watcher 0 deletes itself on "a"; watcher 1 still receives "a" and later "b".
    QTest::newRow("destroys itself") << QStringList{QString(), QString()}
                                     << QStringList{QStringLiteral("add:a"), QStringLiteral("add:b")} << 0 << 0
                                     << QStringList{QStringLiteral("0+a"), QStringLiteral("1+a"), QStringLiteral("1+b")};
    // Watcher 0 deletes watcher 1 while "a" is being delivered, so watcher 1 never receives it.
    QTest::newRow("destroys the next") << QStringList{QString(), QString()} << QStringList{QStringLiteral("add:a")} << 0
                                       << 1 << QStringList{QStringLiteral("0+a")};
    // Watcher 1 deletes watcher 0 after 0 has already received "a", so "b" reaches only watcher 1.
    QTest::newRow("destroys an earlier one")
        << QStringList{QString(), QString()} << QStringList{QStringLiteral("add:a"), QStringLiteral("add:b")} << 1 << 0
        << QStringList{QStringLiteral("0+a"), QStringLiteral("1+a"), QStringLiteral("1+b")};
}

void tst_ModuleDir::watchers()
{
    QFETCH(QStringList, watched);
    QFETCH(QStringList, script);
    QFETCH(int, killer);
    QFETCH(int, victim);
    QFETCH(QStringList, expected);

    QStringList seen;
    // QPointer tracks whether a watcher was deleted; owned holds the watchers so that a signal
    // handler can delete one in the middle of delivery.
    std::vector<QPointer<KaBusServiceWatcher>> watchers;
    std::vector<std::unique_ptr<KaBusServiceWatcher>> owned;
    for (const QString &name : std::as_const(watched)) {
        owned.emplace_back(new KaBusServiceWatcher(name));
        watchers.emplace_back(owned.back().get());
    }
    for (int i = 0; i < int(watchers.size()); ++i) {
        KaBusServiceWatcher *watcher = watchers[size_t(i)];
        QCOMPARE(watcher->service(), watched.at(i));
        // i is captured by value, while killer, victim, seen and owned are captured by reference;
        // resetting killer to -1 makes the deletion happen at the killer's first signal only.
        const auto note = [&, i](const QString &sign, const QString &service) {
            seen << QString::number(i) + sign + service;
            if (i == killer) {
                killer = -1;
                owned[size_t(victim)].reset();
            }
        };
        // Connections use this test object as context; a deleted watcher loses its connections
        // along with it.
        connect(watcher, &KaBusServiceWatcher::serviceRegistered, this,
                [note](const QString &service) { note(QStringLiteral("+"), service); });
        connect(watcher, &KaBusServiceWatcher::serviceUnregistered, this,
                [note](const QString &service) { note(QStringLiteral("-"), service); });
    }

    // A second server, used only by "local:" steps to show that its changes do not reach the
    // watchers.
    KaBusServer local;
    for (const QString &step : std::as_const(script)) {
        // Each step is "verb:name"; section(1) keeps everything after the first colon, so
        // "load:kabustest.pair.two" gives the verb load and the name kabustest.pair.two.
        const QString verb = step.section(QLatin1Char(':'), 0, 0);
        const QString name = step.section(QLatin1Char(':'), 1);
        if (verb == QLatin1String("add"))
            kaBus()->addService(name);
        else if (verb == QLatin1String("local"))
            local.addService(name);
        else if (verb == QLatin1String("close"))
            kaBus()->close();
        else if (verb == QLatin1String("remove"))
            kaBus()->removeService(kaBus()->serviceOf(name));
        else if (verb == QLatin1String("scan"))
            kaBus()->registerModuleDirectory(folder());
        else if (verb == QLatin1String("load"))
            QVERIFY2(kaBus()->loadModule(name), qPrintable(KaBusServer::lastCallErrorString()));
        else
            QFAIL(qPrintable(step));
    }
    QCOMPARE(seen, expected);
    // The victim must really have been deleted during the script, which only the QPointer can show
    // once its owner has been reset.
    if (victim >= 0)
        QVERIFY(watchers[size_t(victim)].isNull());
    local.close();
}

// A QCoreApplication is enough here; qApp carries the marks that the test modules leave as
// properties.
QTEST_GUILESS_MAIN(tst_ModuleDir)

#include "tst_moduledir.moc"
