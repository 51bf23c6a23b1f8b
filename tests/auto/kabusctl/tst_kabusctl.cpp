// kabusctl end to end: the built tool against the ctl test module, in its own process, and
// attached over a private D-Bus bus to another kabusctl that serves the module.
#include "kabusdbusdaemon.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPluginLoader>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <functional>

#ifdef Q_OS_UNIX
#include <csignal>
#endif

namespace {

// The ctl test module's file, fixed at build time; kabusctl() puts "--module=ctl=" and this path
// in front of every run that is not bare, and initTestCase() checks that the file exists before
// any row runs.
const QString modulePath = QStringLiteral(CTLMODULE_PATH);
// A path with no file behind it: rows give it to kabusctl so that loading fails, and run() hands
// it to QPluginLoader as well, so that the expected message carries Qt's own wording for the same
// failure.
const QString missingPath = QStringLiteral("/nonexistent/ctl.so");
const QString moduleFolder = QStringLiteral(KABUS_TEST_MODULE_FOLDER);

// A module of the test folder, by its short name.
QString folderModule(const char *name)
{
    // Joins the folder, the platform's library prefix, "kabustest_dir_", the short name and the
    // library suffix into one path; folderModule("pair"), for instance, gives the folder, a slash,
    // the prefix, "kabustest_dir_pair" and the suffix, which is the path kabusctl prints for that
    // module's file.
    return moduleFolder + QStringLiteral("/" KABUS_MODULE_PREFIX "kabustest_dir_%1" KABUS_MODULE_SUFFIX).arg(QLatin1String(name));
}

// "--module kabustest.<name>=<file>": the shared test plug-ins provide the service named so.
QStringList withTestModule(const char *name, const QString &file, const QStringList &args)
{
    // Writes the option as one "--module=NAME=FILE" argument so that it stays a single list entry,
    // and puts it before args so that it comes ahead of the command; withTestModule("failinginit",
    // f, {"call", ...}) gives {"--module=kabustest.failinginit=f", "call", ...}.
    return QStringList{QStringLiteral("--module=kabustest.%1=%2").arg(QLatin1String(name), file)} + args;
}

// The outcome of one kabusctl run. exitCode stays -1 when the process did not start, did not
// finish in time or did not exit normally, because kabusctl() then returns before it fills
// anything in; every row expects 0 to 5, so such a run fails its comparison.
struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// The name under which the peer kabusctl serves the ctl module.
const QString peerName = QStringLiteral("org.kabus.test.ctl");

// The private test bus, started by the first test that needs it. Every kabusctl gets it as its
// session bus, so that none reaches the desktop's.
TestBusDaemon &testBus()
{
    // A function-local static: it is built on the first call and lives until the test program
    // exits, so every row shares one daemon. Callers start it with start() when isRunning() is
    // false, which makes starting it lazy and done only once.
    static TestBusDaemon bus;
    return bus;
}

// A bus on a loopback TCP address, as another machine's bus would be reached.
TestBusDaemon &tcpBus()
{
    // Kept apart from testBus() so that only rows that name "%tcp" start a TCP daemon; like the
    // test bus, it is built once and shared.
    static TestBusDaemon bus(TestBusDaemon::Tcp);
    return bus;
}

// Builds the environment that every kabusctl and gdbus child gets, so it has to be called after
// the bus is started to pick up the bus's address.
QProcessEnvironment toolEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The user's logging rules would add lines to stderr and break the exact comparisons; rows
    // that want log lines add them back through their environment column.
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    // With this gone, only DBUS_SESSION_BUS_ADDRESS, set below, names a bus for the child.
    environment.remove(QStringLiteral("DBUS_STARTER_ADDRESS"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       testBus().isRunning() ? testBus().address() : QStringLiteral("unix:path=/nonexistent/kabus-test-bus"));
    return environment;
}

// A "kabusctl serve" on the test bus, stopped with SIGTERM as a user would.
class Peer
{
public:
    // Starts kabusctl with args and waits for its line that says it serves.
    bool start(const QStringList &args, QString *why)
    {
        // The environment is read here, so the test bus has to be running already; run() and
        // gdbus() start it before they call start().
        process.setProcessEnvironment(toolEnvironment());
        process.start(QStringLiteral(KABUSCTL_PATH), args);
        // waitForReadyRead() can return with only part of a line, so the loop waits until a whole
        // line is there. Each wait lasts up to 20 s, and it fails as soon as no more data comes or
        // the process ends, with whatever the process wrote to stderr as the reason.
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(20000)) {
                *why = QStringLiteral("kabusctl %1 did not start serving: %2")
                           .arg(args.join(QLatin1Char(' ')), QString::fromUtf8(process.readAllStandardError()));
                return false;
            }
        }
        // Only the first line is consumed here. gdbus() compares it with "serving ctl as <name>",
        // and everything printed after it stays buffered for stop() to return.
        ready = QString::fromUtf8(process.readLine());
        return true;
    }

    // Stops (or continues) the process as a debugger would: it owns its name but answers nothing.
    void freeze(bool frozen)
    {
#ifdef Q_OS_UNIX
        ::kill(pid_t(process.processId()), frozen ? SIGSTOP : SIGCONT);
#else
        // Without POSIX signals nothing is frozen, so a "%frozen" row there runs against a peer
        // that still answers.
        Q_UNUSED(frozen);
#endif
    }

    // Stops it with SIGTERM, or SIGINT when interrupt is set, and returns what it printed after
    // that line; *why says what went wrong.
    QString stop(QString *why, bool interrupt = false)
    {
#ifdef Q_OS_UNIX
        ::kill(pid_t(process.processId()), interrupt ? SIGINT : SIGTERM);
#else
        // interrupt only picks a signal, so without signals it has no meaning, and the process is
        // killed outright instead.
        Q_UNUSED(interrupt);
        process.kill();
#endif
        // Once it has finished, the reads below see everything the process wrote. Only the first
        // of these problems is reported: not stopping, a crash or a non-zero code, then any text
        // on stderr.
        const bool stopped = process.waitForFinished(20000);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        if (!stopped)
            *why = QStringLiteral("kabusctl serve did not stop on its signal");
        else if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            *why = QStringLiteral("kabusctl serve ended with %1: %2").arg(process.exitCode()).arg(err);
        else if (!err.isEmpty())
            *why = QStringLiteral("kabusctl serve wrote to stderr: ") + err;
        // start() has already consumed the ready line, so this is only what came after it; run()
        // compares it with the row's servedOut.
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // A row that fails in a QVERIFY or QCOMPARE returns without calling stop(). Killing the
    // process here keeps a serve from holding its bus name into the next row, where "serve a name
    // that is taken" and the other rows rely on the name being free.
    ~Peer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(20000);
        }
    }

    // The first line the peer printed, with its newline; it is empty until start() succeeds.
    QString ready;

private:
    QProcess process;
};

// What kabusctl wrote to stderr, without the warning that QtDBus's own thread sometimes writes
// while it reads a message, after the command has said everything ("Trying to construct an
// instance of an invalid type"): it comes from no kabusctl code and says nothing of the command.
QString errorsOf(const QByteArray &err)
{
    // Splitting on '\n' leaves an empty last element when the text ends in a newline, so join()
    // puts that newline back. "a\nb\n" becomes ["a", "b", ""] and then "a\nb\n" again, while a
    // dropped warning line loses its newline with it. Empty input stays empty.
    QStringList lines;
    for (const QString &line : QString::fromUtf8(err).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("Trying to construct an instance of an invalid type, type id: ")))
            lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

// Runs kabusctl with "--module ctl=<the test module>" in front of args unless bare is set, with
// the NAME=VALUE pairs of environment added to its environment.
//
// A command that runs until interrupted (monitor) is given until: once it has said on stderr
// that it runs, until's arguments run as another kabusctl meanwhile, and once it has printed
// expectedOut it gets SIGINT. until may instead be "%wait", for nothing to run meanwhile, or
// "%peer", for which peerGone() is called, after which the command must end by itself.
Run kabusctl(QStringList args, bool bare = false, const QStringList &environment = {}, const QStringList &until = {},
             const QString &expectedOut = {}, const std::function<void()> &peerGone = {})
{
    // Bare runs get no ctl module, which the rows need for options that refuse --module and for
    // "nothing registered" listings. Putting the option first keeps it ahead of the command.
    if (!bare)
        args.prepend(QStringLiteral("--module=ctl=") + modulePath);
    QProcess process;
    QProcessEnvironment env = toolEnvironment();
    // section() splits at the first '=' only: "A=b=c" sets A to "b=c", and a pair with no '=' sets
    // its name to an empty value.
    for (const QString &pair : environment)
        env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KABUSCTL_PATH), args);
    Run run;
    // Only commands that run until they are stopped, such as monitor, take this path; everything
    // else waits for the process to end on its own below.
    if (!until.isEmpty()) {
        // Returns with exitCode -1, which no row expects.
        if (!process.waitForStarted(20000))
            return run;
        QByteArray err;
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        // Stderr is read up to the first newline, which is the command's line saying that it runs.
        // Emitting only after that line keeps a signal from going out before the monitor has
        // subscribed, where it would be missed. The wait gives up after 20 s in total, or as soon
        // as the process exits.
        while (!err.contains('\n') && process.state() == QProcess::Running && clock.elapsed() < 20000) {
            process.waitForReadyRead(200);
            err += process.readAllStandardError();
        }
        // With "%peer" the peer is stopped here and the command gets no SIGINT: it has to notice
        // that its peer is gone and end by itself.
        if (until == QStringList{QStringLiteral("%peer")}) {
            peerGone();
        } else {
            // The nested run is bare because the attached rows' emit arguments carry their own
            // --bus and --attach. Its result is ignored, since the row checks only what the
            // monitor printed.
            if (until != QStringList{QStringLiteral("%wait")})
                kabusctl(until, true);
            // Only the byte count is compared: once as many bytes as expectedOut has have arrived,
            // the command is interrupted, and run() then compares the text itself. "ctl poke 7\n",
            // for instance, is 11 bytes.
            while (out.size() < expectedOut.toUtf8().size() && process.state() == QProcess::Running
                   && clock.elapsed() < 20000) {
                process.waitForReadyRead(200);
                out += process.readAllStandardOutput();
            }
#ifdef Q_OS_UNIX
            ::kill(pid_t(process.processId()), SIGINT);
#endif
        }
        // A run that hangs past 20 s, or dies of the signal instead of handling it, keeps exitCode
        // -1.
        if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit)
            return run;
        run.exitCode = process.exitCode();
        // The bytes read before SIGINT come first, so out and err are each complete in order. err
        // includes the "monitoring ..." line, which the monitor rows expect on stderr.
        run.out = QString::fromUtf8(out + process.readAllStandardOutput());
        run.err = errorsOf(err + process.readAllStandardError());
        return run;
    }
    // One-shot commands get 60 s, which covers loading a module as well as the call.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = errorsOf(process.readAllStandardError());
    return run;
}

// The usage text kabusctl prints, word for word: usage() builds the three-line text of exit code 1
// from it, and the JSON usage rows embed it in their "usage" field.
const QString usageLine =
    QStringLiteral("kabusctl [--module NAME=FILE]... [--module-dir DIR]... [--load NAME]... [--load-all] "
                   "[--attach BUSNAME] [--bus ADDRESS] [--timeout MS] [--json] COMMAND [ARG...]");

QString usage(const QString &problem)
{
    // usage("no command given") gives "kabusctl: no command given", the usage line and the help
    // hint, each ending in a newline.
    return QStringLiteral("kabusctl: %1\nusage: %2\nRun 'kabusctl --help' for the commands.\n").arg(problem, usageLine);
}

// why is only ever set, never cleared, so callers start with an empty string and test it after
// each parse. For text that is not an object, object() returns an empty object, and the values
// read from it are then empty too.
QJsonObject parseJson(const QString &text, QString *why)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        *why = QStringLiteral("not a JSON object (%1): %2").arg(error.errorString(), text);
    return document.object();
}

// The signature has to match exactly and the first match wins. An empty object means no entry,
// which is how json() shows that deleteLater() is not listed.
QJsonObject methodEntry(const QJsonArray &methods, const QString &signature)
{
    for (const QJsonValue &method : methods) {
        if (method.toObject().value(QStringLiteral("signature")).toString() == signature)
            return method.toObject();
    }
    return QJsonObject();
}

} // namespace

class tst_Kabusctl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before every other test function and fails at once if the tool or the ctl module was
    // not built.
    void initTestCase();
    void run_data();
    void run();
    void json();
    void relativeModulePath();
    void gdbus();
    void serveEndsWithTheBus();
};

void tst_Kabusctl::initTestCase()
{
    // The message is the missing path itself, so the failure says which build output is absent.
    QVERIFY2(QFile::exists(QStringLiteral(KABUSCTL_PATH)), KABUSCTL_PATH);
    QVERIFY2(QFile::exists(modulePath), CTLMODULE_PATH);
}

void tst_Kabusctl::run_data()
{
    // The run_data() table: each row gives kabusctl's arguments and the exact exit code, stdout
    // and stderr it must produce.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("bare");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    // A "kabusctl serve" with these arguments runs on the test bus during the row ("%bus" in
    // args is that bus's address, "%tcp" the TCP bus's), and prints servedOut after its line
    // that says it serves.
    // A served list that starts with "%frozen" stops the peer (SIGSTOP) while the row runs.
    QTest::addColumn<QStringList>("served");
    QTest::addColumn<QString>("servedOut");
    // NAME=VALUE pairs added to kabusctl's environment.
    QTest::addColumn<QStringList>("environment");
    // For a command that runs until interrupted: what happens meanwhile (see kabusctl()).
    QTest::addColumn<QStringList>("until");
    // "%otherqt" in args and err is a folder that holds only a module built against the other Qt.

    auto row = [](const char *name, const QStringList &args, int exitCode, const QString &out,
                  const QString &err, bool bare = false, const QStringList &served = {},
                  const QString &servedOut = {}, const QStringList &environment = {}, const QStringList &until = {}) {
        // The << order has to match the order of the addColumn() calls above, because QTest checks
        // each value's type against its column by position.
        QTest::newRow(name) << args << bare << exitCode << out << err << served << servedOut << environment << until;
    };
    // Splits on spaces and drops empty pieces, so an argument that holds a space or is empty
    // cannot be written this way; rows such as "unicode text", "list result" and "empty service
    // name" spell out their lists instead.
    auto args = [](const char *line) { return QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts); };
    // The expected text of a stream that must stay empty.
    const QString none;

    // 1: usage errors, before anything is loaded.
    row("no command", {}, 1, none, usage(QStringLiteral("no command given")));
    row("unknown command", args("fly"), 1, none, usage(QStringLiteral("unknown command \"fly\"")));
    row("unknown option", args("--frob list"), 1, none, usage(QStringLiteral("Unknown option 'frob'.")));
    row("module without file", args("--module ctl list"), 1, none,
        usage(QStringLiteral("--module takes NAME=FILE, not \"ctl\"")));
    row("call without method", args("call ctl calc"), 1, none,
        usage(QStringLiteral("call takes SERVICE INTERFACE METHOD [ARG...]")));
    row("list with arguments", args("list ctl"), 1, none, usage(QStringLiteral("list takes no arguments")));
    row("unknown option after the command", args("list --frob"), 1, none, usage(QStringLiteral("Unknown option 'frob'.")));
    row("option value after the command", args("list --module-dir /nonexistent"), 1, none,
        usage(QStringLiteral("--module-dir: no folder \"/nonexistent\"")));
    row("monitor with too many arguments", args("monitor ctl poke x"), 1, none,
        usage(QStringLiteral("monitor takes [SERVICE [SIGNAL]]")));
    row("timeout that is no number", args("--timeout x list"), 1, none,
        usage(QStringLiteral("--timeout takes a number of milliseconds above 0, not \"x\"")));
    row("timeout without attach", args("--timeout 5 list"), 1, none, usage(QStringLiteral("--timeout goes with --attach")));
    row("version", args("--version"), 0, QStringLiteral("kabusctl " KABUSCTL_VERSION " (built with Qt " QT_VERSION_STR ")\n"),
        none, true);
    row("load without a name", args("--load"), 1, none, usage(QStringLiteral("Missing value after '--load'.")));
    row("get without a property", args("get ctl calc"), 1, none, usage(QStringLiteral("get takes SERVICE INTERFACE PROPERTY")));
    row("set without a value", args("set ctl calc volume"), 1, none,
        usage(QStringLiteral("set takes SERVICE INTERFACE PROPERTY VALUE")));
    // An unknown --load name alone gives exit code 2 ("load unknown module" below), so exit code 1
    // here shows that the command is checked before any module is looked for.
    row("usage error before loading", args("--load nowhere fly"), 1, none, usage(QStringLiteral("unknown command \"fly\"")));

    // 0: listing and introspection; list loads nothing.
    row("list", args("list"), 0,
        QStringLiteral("services:\n  (none)\nmodules:\n  ctl: %1 (not loaded)\n").arg(modulePath), none);
    // Bare, so no module is registered and both sections are empty.
    row("list, nothing registered", args("list"), 0, QStringLiteral("services:\n  (none)\nmodules:\n  (none)\n"),
        none, true);
    row("introspect service", args("introspect ctl"), 0, QStringLiteral("service ctl\n  interface calc: CtlTarget\n"),
        none);
    row("list after loading", args("--load-all list"), 0,
        QStringLiteral("services:\n  ctl\nmodules:\n  ctl: %1 (loaded)\n").arg(modulePath), none);
    // A folder: its modules after those given one by one, under their declared names, unloaded.
    const QStringList folderArgs{QStringLiteral("--module-dir"), moduleFolder};
    // Two files provide two modules each: pair gives pair.one and pair.two, and shadow gives a
    // second kabustest.alpha next to kabustest.shadow, listed after the first file's alpha.
    const QString folderModules =
        QStringLiteral("  kabustest.alpha: %1, version 1.2.3 (not loaded)\n"
                       "  kabustest.liar: %2 (not loaded)\n"
                       "  kabustest.pair.one: %3, version 2 (not loaded)\n"
                       "  kabustest.pair.two: %3, version 2 (not loaded)\n"
                       "  kabustest.alpha: %4 (not loaded)\n"
                       "  kabustest.shadow: %4 (not loaded)\n")
            .arg(folderModule("alpha"), folderModule("liar"), folderModule("pair"), folderModule("shadow"));
    row("module folder", folderArgs + args("list"), 0,
        QStringLiteral("services:\n  (none)\nmodules:\n  ctl: %1 (not loaded)\n").arg(modulePath) + folderModules, none);
    // Bare, so the ctl line is gone. Loading pair.two also brings up pair.one, both coming from
    // one file, and the replace turns only the two "version 2" lines into "(loaded)".
    row("module folder, loading one", folderArgs + args("--load kabustest.pair.two list"), 0,
        QStringLiteral("services:\n  kabustest.pair.one\n  kabustest.pair.two\nmodules:\n") +
            QString(folderModules).replace(QStringLiteral("2 (not loaded)"), QStringLiteral("2 (loaded)")),
        none, true);
    row("module folder, call", folderArgs + args("call kabustest.pair.two echo echo hi"), 0,
        QStringLiteral("pair:hi\n"), none, true);
    row("no module folder", args("--module-dir /nonexistent list"), 1, none,
        usage(QStringLiteral("--module-dir: no folder \"/nonexistent\"")));
    // A folder of modules for another Qt gives none, and says why; the bus's own reasons come on request.
    const QString nothingListed = QStringLiteral("services:\n  (none)\nmodules:\n  (none)\n");
    // The reason depends on which Qt this test and kabusctl were built with; QT_STRINGIFY turns
    // the major version number into text inside the literal.
    const QString passedOver =
        QStringLiteral("kabusctl: no module in \"%otherqt\" for Qt " QT_STRINGIFY(QT_VERSION_MAJOR) ": 1 file passed over (%1)\n")
            .arg(QT_VERSION_MAJOR == 5 ? QStringLiteral("1 no plug-in that Qt 5 can read (a module built with another Qt is one)")
                                       : QStringLiteral("1 built against Qt 5"));
    // The module folder's own reason, which only shows up with the info rule of the kabus.calls
    // category turned on, as the next row does.
    const QString otherQtReason = QT_VERSION_MAJOR == 5 ? QStringLiteral("not a Qt plug-in, or one that this Qt refuses")
                                                        : QStringLiteral("built against Qt 5, not Qt 6");
    // Exit code 0: a folder that yields no module is not an error, only explained on stderr.
    row("module folder of another Qt", args("--module-dir %otherqt list"), 0, nothingListed, passedOver, true);
    // The environment column turns the logging rule back on for this row only, so the category's
    // line comes before kabusctl's own summary.
    row("module folder, the bus's reasons", args("--module-dir %otherqt list"), 0, nothingListed,
        QStringLiteral("kabus.calls: module folder: skipped %otherqt/otherqt" KABUS_MODULE_SUFFIX ": ") + otherQtReason
            + QLatin1Char('\n') + passedOver,
        true, {}, {}, {QStringLiteral("QT_LOGGING_RULES=kabus.calls.info=true")});

    // 2: no service, or its module does not load.
    row("introspect unknown service", args("introspect nowhere"), 2, none,
        QStringLiteral("kabusctl: no service \"nowhere\" and no module registered for it\n"));
    row("call unknown service", args("call nowhere calc add 1 2"), 2, none,
        QStringLiteral("kabusctl: no service \"nowhere\" and no module registered for it\n"));
    // run() replaces "%loader" with QPluginLoader's error for the same missing path, so the row
    // does not depend on Qt's wording.
    row("module file missing", {QStringLiteral("--module"), QStringLiteral("ctl=") + missingPath, QStringLiteral("call"),
                                QStringLiteral("ctl"), QStringLiteral("calc"), QStringLiteral("ping")},
        2, none, QStringLiteral("kabusctl: module \"ctl\" (%1) failed to load: %loader\n").arg(missingPath), true);
    // A module whose initialize() fails has failed, whether or not it created its service first.
    const QString initFailed = QStringLiteral("kabusctl: module \"kabustest.%1\" (%2) failed to initialize: "
                                              "its initialize() returned false\n");
    // Path of the test plug-in, fixed at build time, whose initialize() fails; the three rows
    // below show that the failure is the same whether the command is call, introspect or emit.
    const QString registersAndFails = QStringLiteral(KABUS_TEST_PLUGIN_REGISTERSANDFAILS);
    row("call module that registers and fails",
        withTestModule("registersandfails", registersAndFails, args("call kabustest.registersandfails echo echo x")), 2,
        none, initFailed.arg(QStringLiteral("registersandfails"), registersAndFails));
    row("introspect module that registers and fails",
        withTestModule("registersandfails", registersAndFails, args("introspect kabustest.registersandfails")), 2, none,
        initFailed.arg(QStringLiteral("registersandfails"), registersAndFails));
    row("emit to module that registers and fails",
        withTestModule("registersandfails", registersAndFails, args("emit kabustest.registersandfails poke")), 2, none,
        initFailed.arg(QStringLiteral("registersandfails"), registersAndFails));
    row("call module that fails to initialize",
        withTestModule("failinginit", QStringLiteral(KABUS_TEST_PLUGIN_FAILINGINIT),
                       args("call kabustest.failinginit echo echo x")),
        2, none, initFailed.arg(QStringLiteral("failinginit"), QStringLiteral(KABUS_TEST_PLUGIN_FAILINGINIT)));
    // --load looks up a name the same way call does, so the message is the same as for an unknown
    // service.
    row("load unknown module", args("--load nowhere list"), 2, none,
        QStringLiteral("kabusctl: no service \"nowhere\" and no module registered for it\n"));
    row("load module file missing", {QStringLiteral("--module"), QStringLiteral("ctl=") + missingPath,
                                     QStringLiteral("--load-all"), QStringLiteral("list")},
        2, none, QStringLiteral("kabusctl: module \"ctl\" (%1) failed to load: %loader\n").arg(missingPath), true);
    row("load module that registers and fails",
        withTestModule("registersandfails", registersAndFails,
                       args("--load kabustest.registersandfails emit player trackChanged x")),
        2, none, initFailed.arg(QStringLiteral("registersandfails"), registersAndFails));
    // An empty argument, which args() would drop.
    row("empty service name", {QStringLiteral("call"), QString(), QStringLiteral("calc"), QStringLiteral("ping")}, 2, none,
        QStringLiteral("kabusctl: no service \"\" and no module registered for it\n"));

    // 3: no interface, no method, arguments that do not fit.
    row("introspect unknown interface", args("introspect ctl nope"), 3, none,
        QStringLiteral("kabusctl: service \"ctl\" has no interface \"nope\"\n"));
    row("call unknown interface", args("call ctl nope add 1 2"), 3, none,
        QStringLiteral("kabusctl: service \"ctl\" has no interface \"nope\"\n"));
    // The trailing space is kept in the name and echoed back, so names are compared as given and
    // not trimmed.
    row("interface name with a trailing space", {QStringLiteral("call"), QStringLiteral("ctl"), QStringLiteral("calc "),
                                                 QStringLiteral("ping")},
        3, none, QStringLiteral("kabusctl: service \"ctl\" has no interface \"calc \"\n"));
    // The name of an interface whose object was destroyed stays registered.
    const QString gone = QStringLiteral("the object of interface \"gone\" of service \"kabustest.destroysexposed\" "
                                        "has been destroyed\n");
    // The service and its interface name still exist but their object is gone: exit code 3, and
    // the call's message wraps the shared "gone" text.
    row("call interface whose object is gone",
        withTestModule("destroysexposed", QStringLiteral(KABUS_TEST_PLUGIN_DESTROYSEXPOSED),
                       args("call kabustest.destroysexposed gone echo x")),
        3, none, QStringLiteral("kabusctl: cannot call \"echo\": ") + gone);
    row("introspect interface whose object is gone",
        withTestModule("destroysexposed", QStringLiteral(KABUS_TEST_PLUGIN_DESTROYSEXPOSED),
                       args("introspect kabustest.destroysexposed gone")),
        3, none, QStringLiteral("kabusctl: ") + gone);
    // The bus's own critical line says the same; it is not repeated.
    row("call unknown method", args("call ctl calc fly"), 3, none,
        QStringLiteral("kabusctl: CtlTarget has no method called \"fly\"\n"));
    // 2 arguments declared, 1 given: too few is an error, while too many are passed on (see "extra
    // arguments are passed on").
    row("too few arguments", args("call ctl calc add 2"), 3, none,
        QStringLiteral("kabusctl: CtlTarget::add(int,int) takes 2 arguments, 1 given\n"));
    row("text that is no int", args("call ctl calc add two 3"), 3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::add(int,int): \"two\" cannot be converted to int\n"));
    // A TYPE: prefix forces the conversion, and a failed forced conversion reports the text
    // without its "int:".
    row("forced type that does not convert", args("call ctl calc add 1 int:x"), 3, none,
        QStringLiteral("kabusctl: argument 2 of CtlTarget::add(int,int): \"x\" cannot be converted to int\n"));
    // A forced type has to be the parameter's type; QString for an int parameter is refused
    // without any attempt to convert it.
    row("forced type the method does not take", args("call ctl calc add 1 QString:2"), 3, none,
        QStringLiteral("kabusctl: argument 2 of CtlTarget::add(int,int) has type QString where int is expected\n"));
    row("text that is no bool", args("call ctl calc negate maybe"), 3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::negate(bool): \"maybe\" cannot be converted to bool\n"));
    // Offset 3 is where the JSON parser hit the end of "[1,", counted after the "json:" prefix.
    row("broken JSON", args("call ctl calc sum json:[1,"), 3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::sum(QVariantList): \"json:[1,\" is not valid JSON: "
                       "unterminated array at offset 3\n"));
    row("JSON that is no list or map", args("call ctl calc sum json:5"), 3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::sum(QVariantList): \"json:5\" is neither a list [...] "
                       "nor an object {...}\n"));
    // 300 characters are given; the message quotes the first 200, followed by "..." and the full
    // length.
    row("long argument is cut", {QStringLiteral("call"), QStringLiteral("ctl"), QStringLiteral("calc"), QStringLiteral("add"),
                                 QString(300, QLatin1Char('x')), QStringLiteral("1")},
        3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::add(int,int): \"%1\"... (300 characters) cannot be converted "
                       "to int\n").arg(QString(200, QLatin1Char('x'))));

    // 3: numbers that the type cannot hold, which QVariant's conversion would wrap.
    const QString intRange = QStringLiteral("is out of range for int (-2147483648 to 2147483647)\n");
    // 4294967338 is 2^32 + 42, so a conversion modulo 2^32 would quietly pass 42; the tool checks
    // the range instead.
    row("int that wraps to 42", args("call ctl calc add 4294967338 0"), 3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::add(int,int): \"4294967338\" ") + intRange);
    // 2147483648 is INT_MAX + 1, the first value past the top of the range.
    row("int one above the range", args("call ctl calc add 2147483648 1"), 3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::add(int,int): \"2147483648\" ") + intRange);
    // -2147483649 is INT_MIN - 1; the message numbers this as argument 2.
    row("int one below the range", args("call ctl calc add 0 -2147483649"), 3, none,
        QStringLiteral("kabusctl: argument 2 of CtlTarget::add(int,int): \"-2147483649\" ") + intRange);
    // typeOf takes a QVariant, so the forced type alone sets the range: 70000 does not fit in a
    // 16-bit short.
    row("forced short", args("call ctl calc typeOf short:70000"), 3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::typeOf(QVariant): \"70000\" is out of range for short "
                       "(-32768 to 32767)\n"));
    row("forced negative uint", args("call ctl calc typeOf uint:-1"), 3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::typeOf(QVariant): \"-1\" is out of range for uint "
                       "(0 to 4294967295)\n"));
    // 1e40 is above FLT_MAX, about 3.40282e+38, so forcing float is refused rather than yielding
    // infinity.
    row("forced float", args("call ctl calc typeOf float:1e40"), 3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::typeOf(QVariant): \"1e40\" is out of range for float "
                       "(-3.40282e+38 to 3.40282e+38)\n"));
    // 1e400 overflows even a double, whose largest value is about 1.79769e+308.
    row("double", args("call ctl calc scale 1e400 1"), 3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::scale(double,double): \"1e400\" is out of range for double "
                       "(-1.79769e+308 to 1.79769e+308)\n"));

    // 3: text where a list or map is wanted, and types that QtCore cannot make.
    row("text for a list", args("call ctl calc sum abc"), 3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::sum(QVariantList): \"abc\" is not a list: write a "
                       "QVariantList as json:[...]\n"));
    row("text for a map", args("call ctl calc pairs abc"), 3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::pairs(QVariantMap): \"abc\" is not a map: write a "
                       "QVariantMap as json:{...}\n"));
    // Lists and maps are written only as json:[...] or json:{...}, never with a TYPE: prefix.
    row("forced list", args("call ctl calc typeOf QVariantList:[1,2]"), 3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::typeOf(QVariant): QVariantList takes no TYPE:VALUE form: "
                       "write a list as json:[...] and a map as json:{...}\n"));
    // Forcing a type the tool cannot construct is rejected by name.
    row("QtGui type", args("call ctl calc typeOf QColor:red"), 3, none,
        QStringLiteral("kabusctl: argument 1 of CtlTarget::typeOf(QVariant): QColor is a QtGui type, which kabusctl "
                       "cannot make: it uses QtCore only\n"));

    // With --json a failure is one JSON object on stderr, whatever failed.
    row("JSON usage error", args("--json fly"), 1, none,
        QStringLiteral("{\"error\":\"unknown command \\\"fly\\\"\",\"exitCode\":1,"
                       "\"usage\":\"%1\"}\n").arg(usageLine));
    // Even an option error is reported in the JSON form when --json comes before the unknown
    // option.
    row("JSON unknown option", args("--json --frob list"), 1, none,
        QStringLiteral("{\"error\":\"Unknown option 'frob'.\",\"exitCode\":1,"
                       "\"usage\":\"%1\"}\n").arg(usageLine));
    // Failures in JSON carry the call's error code in "callError" next to the message and the exit
    // code, with the keys in alphabetical order.
    row("JSON unknown service", args("--json call nowhere calc ping"), 2, none,
        QStringLiteral("{\"callError\":\"NoSuchService\",\"error\":\"no service \\\"nowhere\\\" and no module registered "
                       "for it\",\"exitCode\":2}\n"));
    row("JSON unknown method", args("--json call ctl calc fly"), 3, none,
        QStringLiteral("{\"callError\":\"NoSuchMethod\",\"error\":\"CtlTarget has no method called \\\"fly\\\"\",\"exitCode\":3}\n"));

    // Properties: read and written by name, the value converted to the property's type.
    row("get", args("get ctl calc volume"), 0, QStringLiteral("5\n"), none);
    // set prints nothing of its own; the line on stdout comes from the ctl module reacting to the
    // new value.
    row("set", args("set ctl calc volume 9"), 0, QStringLiteral("ctlmodule: volume set to 9\n"), none);
    // A property's JSON names it as Class::property, and its type is the property's declared type.
    row("JSON get", args("--json get ctl calc label"), 0,
        QStringLiteral("{\n    \"property\": \"CtlTarget::label\",\n    \"type\": \"QString\",\n    \"value\": \"main\"\n}\n"),
        none);
    row("get unknown property", args("get ctl calc balance"), 3, none,
        QStringLiteral("kabusctl: CtlTarget has no property called \"balance\"\n"));
    // objectName is one of QObject's own properties and is not offered, so it counts as unknown,
    // like "balance".
    row("get QObject's own property", args("get ctl calc objectName"), 3, none,
        QStringLiteral("kabusctl: CtlTarget has no property called \"objectName\"\n"));
    row("set text that is no int", args("set ctl calc volume loud"), 3, none,
        QStringLiteral("kabusctl: value of CtlTarget::volume: \"loud\" cannot be converted to int\n"));
    row("set forced type the property does not take", args("set ctl calc volume QString:2"), 3, none,
        QStringLiteral("kabusctl: the value for property \"volume\" of CtlTarget has type QString where int is expected\n"));
    // label reads but cannot be written, which exit code 3 and the "PropertyNotWritable" code
    // report.
    row("JSON set read-only", args("--json set ctl calc label side"), 3, none,
        QStringLiteral("{\"callError\":\"PropertyNotWritable\",\"error\":\"property \\\"label\\\" of CtlTarget is read-only\","
                       "\"exitCode\":3}\n"));

    // 4: a declared result that did not come.
    row("no result", args("call ctl calc nothing"), 4, none,
        QStringLiteral("kabusctl: CtlTarget::nothing() returned no result where it declares QVariant\n"));

    // 0: calls, with the arguments converted by the tool.
    row("int", args("call ctl calc add 2 3"), 0, QStringLiteral("5\n"), none);
    // 2147483647 + (-2147483648) = -1: both ends of the range are accepted.
    row("int at both ends of its range", args("call ctl calc add 2147483647 -2147483648"), 0, QStringLiteral("-1\n"), none);
    row("forced short at the end of its range", args("call ctl calc typeOf short:-32768"), 0, QStringLiteral("short\n"), none);
    row("negative int", args("call ctl calc add -5 3"), 0, QStringLiteral("-2\n"), none);
    // Options are parsed after the command too, so a trailing --json switches the output to JSON.
    row("option after the command", args("call ctl calc add -5 3 --json"), 0,
        QStringLiteral("{\n    \"method\": \"CtlTarget::add(int,int)\",\n    \"result\": -2,\n    \"type\": \"int\"\n}\n"),
        none);
    // "--" ends option parsing, so "--json" reaches greet as text.
    row("-- ends the options", args("call ctl calc greet -- --json"), 0, QStringLiteral("hello --json\n"), none);
    row("double", args("call ctl calc scale 2 2.5"), 0, QStringLiteral("5\n"), none);
    row("bool", args("call ctl calc negate true"), 0, QStringLiteral("false\n"), none);
    row("void", args("call ctl calc ping"), 0, none, none);
    // add takes 2 arguments; the third is passed on and ignored, so 2 + 3 gives 5.
    row("extra arguments are passed on", args("call ctl calc add 2 3 4"), 0, QStringLiteral("5\n"), none);
    row("unicode text", {QStringLiteral("call"), QStringLiteral("ctl"), QStringLiteral("calc"), QStringLiteral("greet"),
                         QStringLiteral("w\u00f6rld")},
        0, QStringLiteral("hello w\u00f6rld\n"), none);
    row("JSON list", args("call ctl calc sum json:[1,2,3]"), 0, QStringLiteral("6\n"), none);
    // QVariantMap keeps its keys sorted, so "b" given first still prints after "a".
    row("JSON map", {QStringLiteral("call"), QStringLiteral("ctl"), QStringLiteral("calc"), QStringLiteral("pairs"),
                     QStringLiteral("json:{\"b\":\"x\",\"a\":1}")},
        0, QStringLiteral("a=1,b=x\n"), none);
    // A QStringList result prints as a JSON array on one line.
    row("list result", {QStringLiteral("call"), QStringLiteral("ctl"), QStringLiteral("calc"), QStringLiteral("words"),
                        QStringLiteral("one two")},
        0, QStringLiteral("[\"one\",\"two\"]\n"), none);
    // Text for a QVariant parameter stays a QString unless a TYPE: prefix forces another type.
    row("QVariant parameter takes text", args("call ctl calc typeOf 5"), 0, QStringLiteral("QString\n"), none);
    row("forced int", args("call ctl calc typeOf int:5"), 0, QStringLiteral("int\n"), none);
    row("forced QString", args("call ctl calc typeOf QString:5"), 0, QStringLiteral("QString\n"), none);
    row("forced bool", args("call ctl calc typeOf bool:true"), 0, QStringLiteral("bool\n"), none);
    row("forced double", args("call ctl calc typeOf double:2.5"), 0, QStringLiteral("double\n"), none);
    row("not a type prefix", args("call ctl calc greet http://x"), 0, QStringLiteral("hello http://x\n"), none);

    // 0: signal messages reach what the module subscribed while initializing.
    row("emit text", args("emit ctl poke hello"), 0, QStringLiteral("ctlmodule: poked with QString hello\n"), none);
    row("emit forced int", args("emit ctl poke int:7"), 0, QStringLiteral("ctlmodule: poked with int 7\n"), none);
    // No module subscribed to player, so emit prints nothing and still exits 0.
    row("emit to nobody", args("emit player track 1"), 0, none, none);
    // emit loads only the module named after the service; one that subscribed to another
    // service's messages hears them only when it was loaded.
    row("emit to a module not loaded", args("emit player trackChanged Blue"), 0, none, none);
    // With ctl loaded first, its subscription to player's trackChanged hears the message.
    row("emit after --load", args("--load ctl emit player trackChanged Blue"), 0,
        QStringLiteral("ctlmodule: track changed to Blue\n"), none);
    row("emit after --load-all", args("--load-all emit player trackChanged Blue"), 0,
        QStringLiteral("ctlmodule: track changed to Blue\n"), none);

    // 0: monitor prints what the modules loaded here emit, until interrupted.
    const QStringList announcing{QStringLiteral("KABUSTEST_CTL_ANNOUNCE=1")};
    // "%wait" means nothing else runs while the monitor listens, so the signals it prints come
    // from the loaded ctl module itself, with KABUSTEST_CTL_ANNOUNCE set in its environment.
    const QStringList interrupted{QStringLiteral("%wait")};
    const QString monitoringHere = QStringLiteral("monitoring the signal messages of this process's bus; interrupt to stop\n");
    // The monitor's line goes to stderr and the signals to stdout; kabusctl() sends SIGINT once
    // both lines have arrived, and the expected exit code is still 0.
    row("monitor", args("--load ctl monitor"), 0,
        QStringLiteral("ctl unheard\nctl announced 7 seven up [1,\"x\"]\n"), monitoringHere, false, {}, {}, announcing,
        interrupted);
    // The filter arguments and --load come after the command, and only the announced signal of ctl
    // is printed.
    row("monitor one signal", args("monitor ctl announced --load ctl"), 0, QStringLiteral("ctl announced 7 seven up [1,\"x\"]\n"),
        monitoringHere, false, {}, {}, announcing, interrupted);
    // In JSON each signal is one compact object per line, and the stderr line says what is being
    // monitored.
    row("monitor as JSON", args("--json --load ctl monitor ctl announced"), 0,
        QStringLiteral("{\"arguments\":[7,\"seven up\",[1,\"x\"]],\"service\":\"ctl\",\"signal\":\"announced\"}\n"),
        QStringLiteral("{\"monitoring\":\"this process's bus\",\"service\":\"ctl\",\"signal\":\"announced\"}\n"), false, {},
        {}, announcing, interrupted);

#ifdef KABUSCTL_DBUS
    // serve and --attach: usage errors need no bus.
    row("serve without a bus name", args("serve"), 1, none, usage(QStringLiteral("serve takes BUSNAME [SERVICE...]")));
    // A name starting with ':' is a unique name given out by the bus daemon and cannot be
    // requested.
    row("serve a unique name", args("serve :1.5"), 1, none,
        usage(QStringLiteral("\":1.5\" is not a D-Bus bus name that can be owned")));
    row("serve an empty service name", {QStringLiteral("serve"), QStringLiteral("a.b"), QString()}, 1, none,
        usage(QStringLiteral("serve cannot export a service with an empty name")));
    // Bare, because a module option would trigger the next row's error instead.
    row("attach to no bus name", args("--attach nodots list"), 1, none,
        usage(QStringLiteral("\"nodots\" is not a D-Bus bus name")), true);
    // Not bare: the --module that kabusctl() puts in front is what makes --attach refuse.
    row("attach with a module", args("--attach a.b list"), 1, none,
        usage(QStringLiteral("--attach runs the command in another process: --module, --module-dir, --load and "
                             "--load-all do not go with it")));
    row("bus without attach", args("--bus unix:path=/x list"), 1, none,
        usage(QStringLiteral("--bus goes with --attach or serve")), true);
    row("serve and attach", args("--attach a.b serve a.b"), 1, none,
        usage(QStringLiteral("serve does not go with --attach")), true);
    // Exit code 5 is for bus failures; "%*" leaves the rest of the message to Qt's wording.
    row("no bus at the address", args("--bus unix:path=/nonexistent/kabus-bus --attach a.b list"), 5, none,
        QStringLiteral("kabusctl: cannot connect to the bus at \"unix:path=/nonexistent/kabus-bus\": %*"), true);

    // Attached to a kabusctl that serves the ctl module: the same output and exit codes as
    // locally, except where only the local process knows (the class, the module's file).
    const QStringList serveCtl{QStringLiteral("--module=ctl=") + modulePath, QStringLiteral("serve"), peerName};
    // --load comes before serve, so the peer has ctl loaded before anything is called.
    const QStringList serveLoaded = QStringList{QStringLiteral("--load"), QStringLiteral("ctl")} + serveCtl;
    // run() replaces "%bus" with the test bus's address once it has started the bus.
    const QStringList attachPrefix{QStringLiteral("--bus"), QStringLiteral("%bus"), QStringLiteral("--attach"), peerName};
    // Attached rows are bare, since --attach refuses module options, and without a served list the
    // peer serves ctl unloaded; the environment column stays empty.
    auto attached = [&](const char *name, const QStringList &commandArgs, int exitCode, const QString &out,
                        const QString &err, const QStringList &served = {}, const QString &servedOut = {},
                        const QStringList &until = {}) {
        QTest::newRow(name) << attachPrefix + commandArgs << true << exitCode << out << err
                            << (served.isEmpty() ? serveCtl : served) << servedOut << QStringList() << until;
    };
    // Listing through the peer does not load ctl, and the attached listing gives no module file.
    attached("attached list loads nothing", args("list"), 0,
             QStringLiteral("services:\n  (none)\nmodules:\n  ctl (not loaded)\n"), none);
    attached("attached list, loaded", args("list"), 0, QStringLiteral("services:\n  ctl\nmodules:\n  (none)\n"), none,
             serveLoaded);
    // Through the bus the interface shows its bus interface name and object path instead of its
    // class.
    attached("attached introspect service", args("introspect ctl"), 0,
             QStringLiteral("service ctl\n  interface calc: org.kabus.ctl.calc at /kabus/ctl/calc\n"), none);
    // Only what other processes may call: no signal, and of offset() only the form a call reaches.
    attached("attached introspect interface", args("introspect ctl calc"), 0,
             QStringLiteral("interface calc of service ctl: org.kabus.ctl.calc at /kabus/ctl/calc\n"
                            "  method int add(int a, int b)\n"
                            "  method QString greet(QString name)\n"
                            "  method double scale(double value, double factor)\n"
                            "  method bool negate(bool value)\n"
                            "  method QVariant nothing()\n"
                            "  method void ping()\n"
                            "  method int offset(int value)\n"
                            "  method QString typeOf(QVariant value)\n"
                            "  method QStringList words(QString text)\n"
                            "  method int sum(QVariantList values)\n"
                            "  method QString pairs(QVariantMap map)\n"
                            "  method void onPoke(QVariant what)\n"
                            "  method void onTrackChanged(QString title)\n"
                            "  property int volume (readwrite)\n"
                            "  property QString label (read)\n"),
             none);
    attached("attached get", args("get ctl calc volume"), 0, QStringLiteral("5\n"), none);
    // The module's "volume set" line is printed by the peer, so it is expected in servedOut, not
    // in this run's stdout.
    attached("attached set", args("set ctl calc volume 9"), 0, none, none, serveCtl,
             QStringLiteral("ctlmodule: volume set to 9\n"));
    // Over the bus the property is named interface.property (calc.volume), not Class::property.
    attached("attached JSON get", args("--json get ctl calc volume"), 0,
             QStringLiteral("{\n    \"property\": \"calc.volume\",\n    \"type\": \"int\",\n    \"value\": 5\n}\n"), none);
    attached("attached get unknown property", args("get ctl calc balance"), 3, none,
             QStringLiteral("kabusctl: interface \"calc\" of service \"ctl\" has no property called \"balance\" that other "
                            "processes may read\n"));
    attached("attached set text that is no int", args("set ctl calc volume loud"), 3, none,
             QStringLiteral("kabusctl: value of calc.volume: \"loud\" cannot be converted to int\n"));
    attached("attached set read-only", args("set ctl calc label side"), 3, none,
             QStringLiteral("kabusctl: property \"label\" of org.kabus.ctl.calc is read-only\n"));
    attached("attached int", args("call ctl calc add 2 3"), 0, QStringLiteral("5\n"), none);
    attached("attached double", args("call ctl calc scale 2 2.5"), 0, QStringLiteral("5\n"), none);
    attached("attached bool", args("call ctl calc negate true"), 0, QStringLiteral("false\n"), none);
    attached("attached void", args("call ctl calc ping"), 0, none, none);
    attached("attached JSON map", {QStringLiteral("call"), QStringLiteral("ctl"), QStringLiteral("calc"),
                                   QStringLiteral("pairs"), QStringLiteral("json:{\"b\":\"x\",\"a\":1}")},
             0, QStringLiteral("a=1,b=x\n"), none);
    attached("attached list result", {QStringLiteral("call"), QStringLiteral("ctl"), QStringLiteral("calc"),
                                      QStringLiteral("words"), QStringLiteral("one two")},
             0, QStringLiteral("[\"one\",\"two\"]\n"), none);
    attached("attached forced int", args("call ctl calc typeOf int:5"), 0, QStringLiteral("int\n"), none);
    attached("attached text that is no int", args("call ctl calc add two 3"), 3, none,
             QStringLiteral("kabusctl: argument 1 of calc.add(int,int): \"two\" cannot be converted to int\n"));
    attached("attached forced type the method does not take", args("call ctl calc add 1 QString:2"), 3, none,
             QStringLiteral("kabusctl: argument 2 of calc.add(int,int) has type QString where int is expected\n"));
    attached("attached too few arguments", args("call ctl calc add 2"), 3, none,
             QStringLiteral("kabusctl: calc.add(int,int) takes 2 arguments, 1 given\n"));
    attached("attached unknown method", args("call ctl calc fly"), 3, none,
             QStringLiteral("kabusctl: org.kabus.ctl.calc of org.kabus.test.ctl has no method called \"fly\" that other "
                            "processes may call\n"));
    attached("attached unknown interface", args("call ctl nope add 1 2"), 3, none,
             QStringLiteral("kabusctl: service \"ctl\" has no interface \"nope\"\n"));
    // The peer answers for what it exports, so the message names the peer's bus name.
    attached("attached unknown service", args("call nowhere calc ping"), 2, none,
             QStringLiteral("kabusctl: \"org.kabus.test.ctl\" exports no service \"nowhere\"\n"));
    // The load fails inside the peer, which reports it back with the same text and exit code as a
    // local run.
    attached("attached module file missing", args("call ctl calc ping"), 2, none,
             QStringLiteral("kabusctl: module \"ctl\" (%1) failed to load: %loader\n").arg(missingPath),
             {QStringLiteral("--module"), QStringLiteral("ctl=") + missingPath, QStringLiteral("serve"), peerName});
    // The peer serves ctl's file under the name "other"; the file loads but registers no service
    // of that name.
    attached("attached module that makes no such service", args("call other calc ping"), 2, none,
             QStringLiteral("kabusctl: module \"other\" (%1) was loaded but created no service \"other\"\n").arg(modulePath),
             {QStringLiteral("--module=other=") + modulePath, QStringLiteral("serve"), peerName});
    // A module that rewords every reason of the bus it is loaded into, here and there: kabusctl
    // shows the bus's words and decides the same, since it reads codes and fields, never sentences.
    const QString rewording = QStringLiteral(KABUS_TEST_PLUGIN_REWORDING);
    // The JSON holds the rewording plug-in's text, yet "callError" and the exit code are the same
    // as without it.
    const QString rewordedJson = QStringLiteral("{\"callError\":\"NoSuchService\",\"error\":\"reworded: reworded: other %1 "
                                                "other\",\"exitCode\":2}\n")
                                     .arg(rewording);
    row("reasons reworded, JSON", {QStringLiteral("--json"), QStringLiteral("--module=other=") + rewording,
                                   QStringLiteral("call"), QStringLiteral("other"), QStringLiteral("calc"), QStringLiteral("ping")},
        2, none, rewordedJson);
    attached("attached reasons reworded, JSON", args("--json call other calc ping"), 2, none, rewordedJson,
             {QStringLiteral("--module=other=") + rewording, QStringLiteral("serve"), peerName});
    attached("attached JSON call", args("--json call ctl calc add 2 3"), 0,
             QStringLiteral("{\n    \"method\": \"calc.add(int,int)\",\n    \"result\": 5,\n    \"type\": \"int\"\n}\n"), none);
    attached("attached JSON unknown method", args("--json call ctl calc fly"), 3, none,
             QStringLiteral("{\"callError\":\"NoSuchMethod\",\"error\":\"org.kabus.ctl.calc of org.kabus.test.ctl has no method "
                            "called \\\"fly\\\" that other processes may call\",\"exitCode\":3}\n"));
    // QDate converts locally but cannot travel over the bus, so the call is refused before it is
    // sent.
    attached("attached value D-Bus cannot carry", args("call ctl calc typeOf QDate:2024-01-01"), 3, none,
             QStringLiteral("kabusctl: argument 1 of calc.typeOf(QVariant): QDate cannot be sent over D-Bus\n"));
    // emit loads the module named after the service there, as locally.
    attached("attached emit", args("emit ctl poke int:7"), 0, none, none, serveCtl,
             QStringLiteral("ctlmodule: poked with int 7\n"));
    attached("attached emit after --load", args("emit ctl poke hello"), 0, none, none, serveLoaded,
             QStringLiteral("ctlmodule: poked with QString hello\n"));
    // An attached emit reaches only services the peer exports, so player, which ctl subscribes to
    // locally, is unknown here.
    attached("attached emit under a service not exported", args("emit player trackChanged Blue"), 2, none,
             QStringLiteral("kabusctl: \"org.kabus.test.ctl\" exports no service \"player\"\n"));
    // monitor prints the messages of the attached bus as they pass, and ends with it.
    const QString monitoringPeer =
        QStringLiteral("monitoring the signal messages of org.kabus.test.ctl; interrupt to stop\n");
    // The emit that runs while an attached monitor listens; its "%bus" is replaced in run() before
    // kabusctl() runs it.
    const QStringList emitPoke = attachPrefix + args("emit ctl poke int:7");
    attached("attached monitor", args("monitor"), 0, QStringLiteral("ctl poke 7\n"), monitoringPeer, serveCtl,
             QStringLiteral("ctlmodule: poked with int 7\n"), emitPoke);
    attached("attached monitor as JSON", args("monitor ctl poke --json"), 0,
             QStringLiteral("{\"arguments\":[7],\"service\":\"ctl\",\"signal\":\"poke\"}\n"),
             QStringLiteral("{\"monitoring\":\"org.kabus.test.ctl\",\"service\":\"ctl\",\"signal\":\"poke\"}\n"),
             serveCtl, QStringLiteral("ctlmodule: poked with int 7\n"), emitPoke);
    // "%peer": the peer is stopped while the monitor listens, and the monitor then ends by itself
    // with exit code 5 after its own line.
    attached("attached monitor ends with its peer", args("monitor"), 5, none,
             monitoringPeer + QStringLiteral("kabusctl: \"org.kabus.test.ctl\" went away\n"), serveCtl, none,
             {QStringLiteral("%peer")});
    // --timeout: how long a call waits for a peer that owns its name but answers nothing.
    attached("attached call with a timeout", args("--timeout 3000 call ctl calc add 2 3"), 0, QStringLiteral("5\n"), none);
    // The peer is stopped with SIGSTOP during the row, so the call waits 300 ms and then fails
    // with exit code 5.
    attached("attached call to a peer that does not answer", args("--timeout 300 call ctl calc add 2 3"), 5, none,
             QStringLiteral("kabusctl: %*"), QStringList{QStringLiteral("%frozen")} + serveCtl);
    // serve exports every registered module by default, those of a folder too; their names are
    // escaped on the bus.
    const QStringList serveFolder = QStringList{QStringLiteral("--module-dir"), moduleFolder, QStringLiteral("serve"), peerName};
    // serve without service names exports every registered module, the folder's included.
    attached("attached list of a served folder", args("list"), 0,
             QStringLiteral("services:\n  (none)\nmodules:\n  kabustest.alpha (not loaded)\n  kabustest.liar (not loaded)\n"
                            "  kabustest.pair.one (not loaded)\n  kabustest.pair.two (not loaded)\n"
                            "  kabustest.shadow (not loaded)\n"),
             none, serveFolder);
    attached("attached call into a served folder", args("call kabustest.pair.two echo echo hi"), 0,
             QStringLiteral("pair:hi\n"), none, serveFolder);
    // Bare, with "%tcp" in both the arguments and the served list: run() starts the TCP bus and
    // puts its address into both.
    row("attached over TCP", args("--bus %tcp --attach org.kabus.test.ctl call ctl calc add 40 2"), 0,
        QStringLiteral("42\n"), none, true, QStringList{QStringLiteral("--bus"), QStringLiteral("%tcp")} + serveCtl);
    // 5: nobody there, or somebody that is no kabus bus.
    row("attach to a name nobody owns", args("--bus %bus --attach org.kabus.nobody list"), 5, none,
        QStringLiteral("kabusctl: no process owns the bus name \"org.kabus.nobody\"\n"), true, serveCtl);
    row("call through a name nobody owns", args("--bus %bus --attach org.kabus.nobody call ctl calc ping"), 5, none,
        QStringLiteral("kabusctl: no process owns the bus name \"org.kabus.nobody\"\n"), true, serveCtl);
    // The bus daemon's own name answers, but not as a kabus bus; "%*" leaves the rest to the
    // daemon's reply.
    row("attach to no kabus bus", args("--bus %bus --attach org.freedesktop.DBus list"), 5, none,
        QStringLiteral("kabusctl: \"org.freedesktop.DBus\" is no kabus bus: %*"), true, serveCtl);
    // The peer already owns peerName on the test bus, so a second serve of the same name fails
    // with exit code 5.
    row("serve a name that is taken", {QStringLiteral("--bus"), QStringLiteral("%bus"), QStringLiteral("--module=ctl=") + modulePath,
                                       QStringLiteral("serve"), peerName},
        5, none, QStringLiteral("kabusctl: cannot own the bus name \"org.kabus.test.ctl\": another process owns it\n"), true,
        serveCtl);
#else
    // Without D-Bus support every bus option and serve give exit code 1 with this message.
    const QString noDBus = QStringLiteral("kabusctl: this kabusctl was built without D-Bus support: serve, --attach and "
                                          "--bus are not available\n");
    row("serve without D-Bus", args("serve a.b"), 1, none, noDBus);
    row("attach without D-Bus", args("--attach a.b list"), 1, none, noDBus, true);
    row("bus without D-Bus", args("--bus unix:path=/x list"), 1, none, noDBus, true);
#endif
}

void tst_Kabusctl::run()
{
    QFETCH(QStringList, args);
    QFETCH(bool, bare);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QStringList, served);
    QFETCH(QString, servedOut);
    QFETCH(QStringList, environment);
    QFETCH(QStringList, until);

    // Made for every row, but only rows with "%otherqt" use it; the folder is removed when run()
    // returns.
    QTemporaryDir otherQtFolder;
    if (args.contains(QStringLiteral("%otherqt"))) {
        const QString plugin = QStringLiteral(KABUS_OTHER_QT_PLUGIN);
        // The other Qt's plug-in is optional, so the row is skipped rather than failed when it was
        // not built.
        if (!QFileInfo(plugin).isFile())
            QSKIP("no plug-in built against the other Qt");
        QVERIFY(otherQtFolder.isValid());
        // The link gives the folder exactly one file with the module suffix, the plug-in built for
        // the other Qt.
        QVERIFY(QFile::link(plugin, otherQtFolder.filePath(QStringLiteral("otherqt" KABUS_MODULE_SUFFIX))));
        args.replaceInStrings(QStringLiteral("%otherqt"), otherQtFolder.path());
        err.replace(QLatin1String("%otherqt"), otherQtFolder.path());
    }
    // The "%frozen" marker is taken out of the list before it is used as arguments.
    const bool frozen = served.value(0) == QLatin1String("%frozen");
    if (frozen)
        served.removeFirst();

    if (err.contains(QLatin1String("%loader"))) {
        // Loading a missing file has to fail; its errorString() is the text kabusctl is expected
        // to print.
        QPluginLoader probe(missingPath);
        QVERIFY(!probe.load());
        err.replace(QLatin1String("%loader"), probe.errorString());
    }

    Peer peer;
    if (!served.isEmpty()) {
        // The bus is started only for rows that serve, and stays running for later rows.
        QVERIFY2(testBus().isRunning() || testBus().start(), qPrintable(testBus().errorString()));
        args.replaceInStrings(QStringLiteral("%bus"), testBus().address());
        if (served.contains(QStringLiteral("%tcp"))) {
            QVERIFY2(tcpBus().isRunning() || tcpBus().start(), qPrintable(tcpBus().errorString()));
            args.replaceInStrings(QStringLiteral("%tcp"), tcpBus().address());
            served.replaceInStrings(QStringLiteral("%tcp"), tcpBus().address());
        }
        QString why;
        // Started before kabusctl() runs, so the peer owns its name and has printed its ready line
        // first.
        QVERIFY2(peer.start(served, &why), qPrintable(why));
        // Frozen only after start() has seen the ready line, so the peer already owns its name.
        if (frozen)
            peer.freeze(true);
    }

    // Only attached monitor rows have "%bus" in until, and those always have a served list, so the
    // bus is then running.
    until.replaceInStrings(QStringLiteral("%bus"), testBus().isRunning() ? testBus().address() : QString());
    QString peerStopped; // what the peer printed, when the row stops it itself
    QString peerWhy;
    // The lambda only runs for "%peer" rows, and it keeps what the peer printed and why it failed
    // for the checks below.
    const Run run = kabusctl(args, bare, environment, until, out, [&] { peerStopped = peer.stop(&peerWhy); });
    // The thawed peer still handles the call that timed out. A list that gets an answer shows the
    // peer is done with it before stop() below ends the peer.
    if (frozen) {
        peer.freeze(false);
        // The call that gave up still reaches the thawed peer. One answered after it means the
        // peer is done with it: stopped while QtDBus's thread still carried it, the peer's exit
        // could race that thread, which leak checkers then report.
        const Run settled = kabusctl({QStringLiteral("--bus"), testBus().address(), QStringLiteral("--attach"),
                                      peerName, QStringLiteral("list")}, true);
        QVERIFY2(settled.exitCode == 0, qPrintable(settled.err));
    }
    // "%*" ends an error whose rest is Qt's or the bus daemon's wording.
    if (err.endsWith(QLatin1String("%*")))
        QVERIFY2(run.err.startsWith(err.chopped(2)) && run.err.endsWith(QLatin1Char('\n')), qPrintable(run.err));
    else
        QCOMPARE(run.err, err);
    QCOMPARE(run.out, out);
    QCOMPARE(run.exitCode, exitCode);

    if (!served.isEmpty()) {
        QString why = peerWhy;
        // A "%peer" row has already stopped the peer, so its saved output and reason are used; any
        // other row stops it now.
        const QString printed = until == QStringList{QStringLiteral("%peer")} ? peerStopped : peer.stop(&why);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QCOMPARE(printed, servedOut);
    }
}

void tst_Kabusctl::json()
{
    // Shared by every parse below; it stays empty because each QVERIFY2 ends the test at the first
    // failure.
    QString why;

    Run run = kabusctl({QStringLiteral("--json"), QStringLiteral("list")});
    QCOMPARE(run.exitCode, 0);
    QJsonObject object = parseJson(run.out, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(object.value(QStringLiteral("services")).toArray(), QJsonArray());
    // ctl is the only module registered, so it is the first entry in "modules".
    const QJsonObject module = object.value(QStringLiteral("modules")).toArray().at(0).toObject();
    QCOMPARE(module.value(QStringLiteral("name")).toString(), QStringLiteral("ctl"));
    QCOMPARE(module.value(QStringLiteral("file")).toString(), modulePath);
    QCOMPARE(module.value(QStringLiteral("loaded")), QJsonValue(false));

    run = kabusctl({QStringLiteral("--json"), QStringLiteral("introspect"), QStringLiteral("ctl")});
    QCOMPARE(run.exitCode, 0);
    object = parseJson(run.out, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(object.value(QStringLiteral("interfaces")).toArray(),
             QJsonArray({QJsonObject{{QStringLiteral("name"), QStringLiteral("calc")},
                                     {QStringLiteral("class"), QStringLiteral("CtlTarget")}}}));

    run = kabusctl({QStringLiteral("--json"), QStringLiteral("introspect"), QStringLiteral("ctl"), QStringLiteral("calc")});
    QCOMPARE(run.exitCode, 0);
    object = parseJson(run.out, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(object.value(QStringLiteral("class")).toString(), QStringLiteral("CtlTarget"));
    const QJsonArray methods = object.value(QStringLiteral("methods")).toArray();
    const QJsonObject add = methodEntry(methods, QStringLiteral("add(int,int)"));
    QCOMPARE(add.value(QStringLiteral("kind")).toString(), QStringLiteral("slot"));
    QCOMPARE(add.value(QStringLiteral("returnType")).toString(), QStringLiteral("int"));
    QCOMPARE(add.value(QStringLiteral("parameterTypes")).toArray(), QJsonArray({QStringLiteral("int"), QStringLiteral("int")}));
    QCOMPARE(add.value(QStringLiteral("parameterNames")).toArray(), QJsonArray({QStringLiteral("a"), QStringLiteral("b")}));
    QCOMPARE(add.value(QStringLiteral("reachable")), QJsonValue(true));
    QCOMPARE(methodEntry(methods, QStringLiteral("pinged(int)")).value(QStringLiteral("kind")).toString(),
             QStringLiteral("signal"));
    // The default argument's full form is shadowed by the shortened one that moc adds after it.
    QCOMPARE(methodEntry(methods, QStringLiteral("offset(int,int)")).value(QStringLiteral("reachable")), QJsonValue(false));
    QCOMPARE(methodEntry(methods, QStringLiteral("offset(int)")).value(QStringLiteral("reachable")), QJsonValue(true));
    // QObject's own methods are not listed, so no entry is found and methodEntry() returns an
    // empty object.
    QCOMPARE(methodEntry(methods, QStringLiteral("deleteLater()")), QJsonObject());
    QCOMPARE(object.value(QStringLiteral("properties")).toArray(),
             QJsonArray({QJsonObject{{QStringLiteral("name"), QStringLiteral("volume")}, {QStringLiteral("type"), QStringLiteral("int")},
                                     {QStringLiteral("access"), QStringLiteral("readwrite")}},
                         QJsonObject{{QStringLiteral("name"), QStringLiteral("label")}, {QStringLiteral("type"), QStringLiteral("QString")},
                                     {QStringLiteral("access"), QStringLiteral("read")}}}));

    run = kabusctl({QStringLiteral("--json"), QStringLiteral("call"), QStringLiteral("ctl"), QStringLiteral("calc"),
                    QStringLiteral("words"), QStringLiteral("a b")});
    QCOMPARE(run.err, QString());
    object = parseJson(run.out, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(object.value(QStringLiteral("type")).toString(), QStringLiteral("QStringList"));
    QCOMPARE(object.value(QStringLiteral("result")).toArray(), QJsonArray({QStringLiteral("a"), QStringLiteral("b")}));

    run = kabusctl({QStringLiteral("--json"), QStringLiteral("call"), QStringLiteral("ctl"), QStringLiteral("calc"),
                    QStringLiteral("ping")});
    QCOMPARE(run.exitCode, 0);
    object = parseJson(run.out, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(object.value(QStringLiteral("method")).toString(), QStringLiteral("CtlTarget::ping()"));
    QCOMPARE(object.value(QStringLiteral("type")).toString(), QStringLiteral("void"));
    // A void call still has a "result" key, which is null.
    QVERIFY(object.value(QStringLiteral("result")).isNull());

    // int:3 becomes a JSON number and json:{"x":1} an object in the emitted arguments.
    run = kabusctl({QStringLiteral("--json"), QStringLiteral("emit"), QStringLiteral("player"), QStringLiteral("track"),
                    QStringLiteral("int:3"), QStringLiteral("json:{\"x\":1}")});
    QCOMPARE(run.exitCode, 0);
    object = parseJson(run.out, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(object.value(QStringLiteral("arguments")).toArray(),
             QJsonArray({3, QJsonObject{{QStringLiteral("x"), 1}}}));

    // Failures print nothing on stdout, JSON or not.
    run = kabusctl({QStringLiteral("--json"), QStringLiteral("call"), QStringLiteral("ctl"), QStringLiteral("calc"),
                    QStringLiteral("nothing")});
    // Exit code 4, with nothing on stdout even in JSON mode.
    QCOMPARE(run.exitCode, 4);
    QCOMPARE(run.out, QString());
}

void tst_Kabusctl::relativeModulePath()
{
    // QPluginLoader alone would search the library paths for a relative name; kabusctl means
    // the working directory.
    const QFileInfo module(modulePath);
    // The process runs in the module's own folder and is given only the file name.
    QProcess process;
    process.setWorkingDirectory(module.absolutePath());
    process.start(QStringLiteral(KABUSCTL_PATH),
                  {QStringLiteral("--module"), QStringLiteral("ctl=") + module.fileName(), QStringLiteral("call"),
                   QStringLiteral("ctl"), QStringLiteral("calc"), QStringLiteral("add"), QStringLiteral("40"),
                   QStringLiteral("2")});
    QVERIFY(process.waitForFinished(60000));
    // Stderr is checked first, so a load failure shows its reason.
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()), QString());
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), QStringLiteral("42\n"));
    QCOMPARE(process.exitCode(), 0);
}

// Any D-Bus client sees what kabusctl serves: gdbus introspects the bus without loading the
// module, calls a method, which loads it, and then sees the interface's methods.
void tst_Kabusctl::gdbus()
{
#ifndef KABUSCTL_DBUS
    QSKIP("kabusctl is built without D-Bus support");
#else
    const QString gdbus = QStandardPaths::findExecutable(QStringLiteral("gdbus"));
    // gdbus is required here rather than optional, so a missing binary fails the test.
    QVERIFY2(!gdbus.isEmpty(), "gdbus is not installed (Debian: libglib2.0-bin; scripts/install-deps installs it)");
    QVERIFY2(testBus().isRunning() || testBus().start(), qPrintable(testBus().errorString()));
    Peer peer;
    QString why;
    QVERIFY2(peer.start({QStringLiteral("--module=ctl=") + modulePath, QStringLiteral("serve"), peerName}, &why),
             qPrintable(why));
    QCOMPARE(peer.ready, QStringLiteral("serving ctl as %1\n").arg(peerName));

    // Each gdbus subcommand comes first, followed by the test bus's address, the peer's name and
    // the rest. stdout and stderr are joined, so a gdbus error shows up in the failed comparison.
    auto run = [&](const QStringList &args) {
        QProcess process;
        process.setProcessEnvironment(toolEnvironment());
        process.start(gdbus, QStringList{args.first(), QStringLiteral("--address"), testBus().address(),
                                         QStringLiteral("--dest"), peerName} + args.mid(1));
        process.waitForFinished(20000);
        return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    };
    const QStringList list{QStringLiteral("--bus"), testBus().address(), QStringLiteral("--attach"), peerName,
                           QStringLiteral("list")};

    // Introspecting the root lists the ctl node without loading the module, as the listing below
    // shows.
    QString introspected = run({QStringLiteral("introspect"), QStringLiteral("--object-path"), QStringLiteral("/kabus")});
    QVERIFY2(introspected.contains(QLatin1String("interface org.kabus.Bus {")), qPrintable(introspected));
    QVERIFY2(introspected.contains(QLatin1String("node ctl {")), qPrintable(introspected));
    QCOMPARE(kabusctl(list, true).out, QStringLiteral("services:\n  (none)\nmodules:\n  ctl (not loaded)\n"));

    // gdbus prints the method's reply as a tuple, here with the single int 42.
    QCOMPARE(run({QStringLiteral("call"), QStringLiteral("--object-path"), QStringLiteral("/kabus/ctl/calc"),
                  QStringLiteral("--method"), QStringLiteral("org.kabus.ctl.calc.add"), QStringLiteral("40"),
                  QStringLiteral("2")}),
             QStringLiteral("(42,)\n"));
    // The call through gdbus loaded ctl in the peer, and the listing now shows it.
    QCOMPARE(kabusctl(list, true).out, QStringLiteral("services:\n  ctl\nmodules:\n  (none)\n"));
    introspected = run({QStringLiteral("introspect"), QStringLiteral("--object-path"), QStringLiteral("/kabus/ctl/calc")});
    QVERIFY2(introspected.contains(QLatin1String("interface org.kabus.ctl.calc {")), qPrintable(introspected));
    QVERIFY2(introspected.contains(QLatin1String("add(in  i a,")), qPrintable(introspected));
    QVERIFY2(introspected.contains(QLatin1String("readwrite i volume")), qPrintable(introspected));
    // Properties.Get returns a variant, which gdbus prints as <5>.
    QCOMPARE(run({QStringLiteral("call"), QStringLiteral("--object-path"), QStringLiteral("/kabus/ctl/calc"),
                  QStringLiteral("--method"), QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                  QStringLiteral("org.kabus.ctl.calc"), QStringLiteral("volume")}),
             QStringLiteral("(<5>,)\n"));

    // Ctrl+C ends it as SIGTERM does.
    QCOMPARE(peer.stop(&why, true), QString());
    QVERIFY2(why.isEmpty(), qPrintable(why));
#endif
}

// A serve whose bus goes away ends, and says so.
void tst_Kabusctl::serveEndsWithTheBus()
{
#ifndef KABUSCTL_DBUS
    QSKIP("kabusctl is built without D-Bus support");
#else
    // A bus of its own, because stopping the shared test bus would take it away from other tests.
    TestBusDaemon bus;
    QVERIFY2(bus.start(), qPrintable(bus.errorString()));
    QProcess serve;
    serve.setProcessEnvironment(toolEnvironment());
    serve.start(QStringLiteral(KABUSCTL_PATH), {QStringLiteral("--bus"), bus.address(), QStringLiteral("--module=ctl=") + modulePath,
                                                QStringLiteral("serve"), peerName});
    // Waits for the serve's first output, which means it is connected and serving.
    QVERIFY(serve.waitForReadyRead(20000));
    bus.stop();
    QVERIFY2(serve.waitForFinished(20000), "kabusctl serve kept running without its bus");
    QCOMPARE(QString::fromUtf8(serve.readAllStandardError()), QStringLiteral("kabusctl: the bus went away\n"));
    // Exit code 5 is kabusctl's code for bus failures, as in the run() rows.
    QCOMPARE(serve.exitCode(), 5);
#endif
}

// The tests need only QtCore, so the test runs under a QCoreApplication without a GUI.
QTEST_GUILESS_MAIN(tst_Kabusctl)

#include "tst_kabusctl.moc"
