// kabusctl: a host for service modules that lists, introspects and calls them from the shell.
#include "kabusctl.h"
#include "quietmessages.h"
#include "values.h"

#include <kabusserver.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QPluginLoader>

#include <cstdio>
#include <memory>
#include <utility>

#ifdef KABUSCTL_DBUS
#include "remote.h"
#endif

namespace {

// Printed after a usage error by KaBusCtl::fail(). --help prints the parser's own text instead.
const char usageLine[] = "kabusctl [--module NAME=FILE]... [--module-dir DIR]... [--load NAME]... [--load-all] "
                         "[--attach BUSNAME] [--bus ADDRESS] [--timeout MS] [--json] COMMAND [ARG...]";

// Appended after the parser's help text. The exit codes listed at its end follow
// KaBusCtl::ExitCode and exitCodeFor().
const char commandsHelp[] =
    "\n"
    "Commands:\n"
    "  list                                  services and registered modules, with their\n"
    "                                        versions, loaded or not (loads nothing)\n"
    "  introspect SERVICE [INTERFACE]        a service's interfaces, or an interface's methods,\n"
    "                                        signals and properties (loads the module when needed)\n"
    "  call SERVICE INTERFACE METHOD [ARG...]\n"
    "                                        calls METHOD and prints its result\n"
    "  get SERVICE INTERFACE PROPERTY        prints the value of a property\n"
    "  set SERVICE INTERFACE PROPERTY VALUE  sets a property, VALUE converted as an argument\n"
    "  emit SERVICE SIGNAL [ARG...]          broadcasts a signal message (loads the module\n"
    "                                        named SERVICE, if any; --load the others that\n"
    "                                        subscribed to it)\n"
    "  serve BUSNAME [SERVICE...]            owns BUSNAME on D-Bus and exports the services\n"
    "                                        (default: every registered module) until SIGINT\n"
    "                                        or SIGTERM; loads each module on its first call\n"
    "  monitor [SERVICE [SIGNAL]]            prints each signal message as it passes (one line:\n"
    "                                        service, signal, arguments) until SIGINT or\n"
    "                                        SIGTERM: those of the attached bus, or those that\n"
    "                                        the modules loaded here (--load) emit\n"
    "\n"
    "With --attach BUSNAME, list, introspect, call, get, set, emit and monitor run against the bus\n"
    "of the process that owns BUSNAME (such as a kabusctl serve): list loads nothing there,\n"
    "introspect, call, get and set load the service's module there as a call would; a call waits --timeout MS for\n"
    "its answer (default 5000). --bus ADDRESS uses that D-Bus bus instead of the session bus,\n"
    "for serve and --attach.\n"
    "\n"
    "Arguments: text is converted to the method's parameter type; TYPE:VALUE forces a Qt type\n"
    "(int:5, QString:x, bool:true, double:2.5); json:[...] and json:{...} give a QVariantList\n"
    "and a QVariantMap. A number must fit its type. Options may come before or after the\n"
    "command; a negative number is an argument, and after -- everything is an argument.\n"
    "\n"
    "Exit codes: 0 success, 1 usage error, 2 unknown service or a module that failed to load\n"
    "or to initialise (even one that created its service first), 3 unknown interface, method or\n"
    "property, a read-only property, or an argument that does not convert, 4 no result where the method declares one,\n"
    "5 D-Bus: no bus, a bus name that nobody owns or that serve cannot own, a peer that is no\n"
    "kabus bus, is gone or did not answer in time, or that went away while monitored.\n"
    "With --json a failure is one line of JSON on stderr.\n";

// Every usage error exits with code 1 and carries the usage line.
int usageError(bool json, const QString &problem)
{
    return KaBusCtl::fail(json, KaBusCtl::UsageError, problem, QString::fromLatin1(usageLine));
}

// "-5" and "-2.5e3" are numbers that a call takes, never options.
bool isNegativeNumber(const QString &argument)
{
    bool number = false;
    argument.toDouble(&number);
    return number && argument.startsWith(QLatin1Char('-'));
}

// The arguments with every option ahead of the command, as the parser takes them: options may
// follow the command (as with gdbus and busctl), a negative number stays an argument, and "--"
// makes everything after it an argument. Values of options that take one stay with them.
QStringList optionsFirst(const QStringList &arguments, const QList<QCommandLineOption> &options)
{
    // The spellings of options that take a value: one dash for a one-letter name, two for longer
    // ones, giving "-m", "--module", "--module-dir", and so on.
    QStringList takesValue;
    for (const QCommandLineOption &option : options) {
        if (option.valueName().isEmpty())
            continue;
        for (const QString &name : option.names())
            takesValue << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    }
    // The program name stays first, because the parser skips the first argument.
    QStringList front{arguments.value(0)};
    QStringList rest;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("--")) {
            rest += arguments.mid(i + 1);
            break;
        }
        // A lone "-" counts as an argument too, as does anything not starting with a dash.
        if (!argument.startsWith(QLatin1Char('-')) || argument.size() == 1 || isNegativeNumber(argument)) {
            rest << argument;
            continue;
        }
        front << argument;
        // A value-taking option moves together with the next argument as its value. "--module=x=y"
        // is not in takesValue, so it moves alone with its value inside it.
        if (takesValue.contains(argument) && i + 1 < arguments.size())
            front << arguments.at(++i);
    }
    // Without arguments there is no "--" either: it would stand as the value of a last option.
    return rest.isEmpty() ? front : front + QStringList{QStringLiteral("--")} + rest;
}

// A folder that gave no module says how many files it passed over and why, in one line: the
// folder of modules built with another Qt looks empty otherwise. Only Qt's own plug-in metadata
// is read; the bus logs each file's reason on "kabus.calls" (info).
void notePassedOver(bool json, const QString &dir)
{
    // Hidden and system entries are included, so sockets, fifos and similar entries are counted
    // below rather than left out unseen.
    const QFileInfoList files =
        QDir(dir).entryInfoList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    if (files.isEmpty())
        return;
    int unreadable = 0;
    int notFiles = 0;
    int otherModules = 0;
    QMap<int, int> otherQt; // major version: files built against it
    for (const QFileInfo &file : files) {
        if (!file.isFile()) {
            ++notFiles;
            continue;
        }
        const QJsonObject metaData = QPluginLoader(file.absoluteFilePath()).metaData();
        // The plug-in metadata's "version" holds the Qt version the plug-in was built with;
        // shifting it right by 16 gives the major version, for example 0x060502 >> 16 = 6.
        const int major = metaData.value(QLatin1String("version")).toInt() >> 16;
        // A file with no metadata is counted as unreadable. One built for this Qt major version
        // that still registered nothing is counted as no kabus module.
        if (metaData.isEmpty())
            ++unreadable;
        else if (major != QT_VERSION_MAJOR)
            ++otherQt[major];
        else
            ++otherModules;
    }
    QStringList why;
    for (auto it = otherQt.cbegin(); it != otherQt.cend(); ++it)
        why << QStringLiteral("%1 built against Qt %2").arg(it.value()).arg(it.key());
    if (unreadable)
        why << QStringLiteral("%1 no plug-in that Qt %2 can read (a module built with another Qt is one)")
                   .arg(unreadable)
                   .arg(QT_VERSION_MAJOR);
    if (otherModules)
        why << QStringLiteral("%1 no kabus module").arg(otherModules);
    if (notFiles)
        why << QStringLiteral("%1 no regular file").arg(notFiles);
    // For example: "no module in "mods" for Qt 6: 3 files passed over (2 built against Qt 5, 1 no
    // regular file)".
    const QString count = files.size() == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(files.size());
    const QString note = QStringLiteral("no module in %1 for Qt %2: %3 passed over (%4)")
                             .arg(Values::quoted(dir))
                             .arg(QT_VERSION_MAJOR)
                             .arg(count, why.join(QStringLiteral(", ")));
    // Only a warning, written to stderr as one JSON object or one prefixed line; the run goes on.
    const QByteArray line = json ? QJsonDocument(QJsonObject{{QStringLiteral("warning"), note}}).toJson(QJsonDocument::Compact)
                                 : (QStringLiteral("kabusctl: ") + note).toUtf8();
    std::fputs((line + '\n').constData(), stderr);
}

// Returns the process exit code. Each check runs before any module is loaded, and the command runs
// only after every check has passed.
int run(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Hosts kabus service modules and lists, introspects and calls them."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption moduleOption(
        QStringList{QStringLiteral("m"), QStringLiteral("module")},
        QStringLiteral("Registers the plug-in FILE as the module that provides the service NAME. May be repeated."),
        QStringLiteral("NAME=FILE"));
    const QCommandLineOption moduleDirOption(
        QStringLiteral("module-dir"),
        QStringLiteral("Registers every module in the folder DIR under the services that its metadata declares, "
                       "after the modules given with --module. May be repeated."),
        QStringLiteral("DIR"));
    const QCommandLineOption loadOption(
        QStringLiteral("load"),
        QStringLiteral("Loads the module registered as NAME before the command runs, such as one that "
                       "subscribes to the signal messages of another service. May be repeated."),
        QStringLiteral("NAME"));
    const QCommandLineOption loadAllOption(
        QStringLiteral("load-all"),
        QStringLiteral("Loads every registered module, those of --module-dir too, before the command runs."));
    const QCommandLineOption attachOption(
        QStringLiteral("attach"),
        QStringLiteral("Runs list, introspect, call, get, set, emit or monitor against the bus of the process that owns "
                       "BUSNAME on D-Bus."),
        QStringLiteral("BUSNAME"));
    const QCommandLineOption busOption(
        QStringLiteral("bus"),
        QStringLiteral("The D-Bus bus at ADDRESS, for serve and --attach, instead of the session bus."),
        QStringLiteral("ADDRESS"));
    const QCommandLineOption timeoutOption(
        QStringLiteral("timeout"),
        QStringLiteral("With --attach: how long a call waits for its answer, in milliseconds (default 5000)."),
        QStringLiteral("MS"));
    const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("Prints results as JSON."));
    const QList<QCommandLineOption> options{moduleOption, moduleDirOption, loadOption,    loadAllOption,
                                            attachOption, busOption,       timeoutOption, jsonOption};
    for (const QCommandLineOption &option : options)
        parser.addOption(option);
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("list, introspect, call, get, set, emit, serve or monitor."),
                                 QStringLiteral("COMMAND [ARG...]"));

    // Read even when parsing fails: the options before the faulty one are known by then.
    const bool parsed = parser.parse(optionsFirst(arguments, options));
    // Read before the parse result is checked, so even a parse error honours a --json given before
    // the faulty option.
    const bool json = parser.isSet(jsonOption);
    if (!parsed)
        return usageError(json, parser.errorText());
    bool helpAll = false;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6's addHelpOption() also adds --help-all, which is treated the same as --help here.
    helpAll = parser.isSet(QStringLiteral("help-all")); // added by addHelpOption() since Qt 6
#endif
    if (parser.isSet(helpOption) || helpAll) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        std::fputs(commandsHelp, stdout);
        return KaBusCtl::Success;
    }
    if (parser.isSet(versionOption)) {
        std::printf("kabusctl %s (built with Qt %s)\n", KABUSCTL_VERSION, QT_VERSION_STR);
        return KaBusCtl::Success;
    }

    const QStringList args = parser.positionalArguments();
    const QString command = args.value(0);
    const bool attach = parser.isSet(attachOption);
    const bool serve = command == QLatin1String("serve");
#ifndef KABUSCTL_DBUS
    // Without D-Bus support these options are refused before anything is registered.
    if (attach || serve || parser.isSet(busOption)) {
        return KaBusCtl::fail(json, KaBusCtl::UsageError,
                              QStringLiteral("this kabusctl was built without D-Bus support: serve, --attach and --bus "
                                             "are not available"));
    }
#endif
    // Modules registered or loaded here would live in this process, not in the attached one.
    if (attach && (parser.isSet(moduleOption) || parser.isSet(moduleDirOption) || parser.isSet(loadOption)
                   || parser.isSet(loadAllOption))) {
        return usageError(json, QStringLiteral("--attach runs the command in another process: --module, --module-dir, "
                                               "--load and --load-all do not go with it"));
    }
    if (parser.isSet(busOption) && !attach && !serve)
        return usageError(json, QStringLiteral("--bus goes with --attach or serve"));
    int timeout = 0;
    if (parser.isSet(timeoutOption)) {
        bool number = false;
        // The value is checked before whether --attach is set, so "--timeout x" reports the bad
        // number first.
        timeout = parser.value(timeoutOption).toInt(&number);
        if (!number || timeout < 1) {
            return usageError(json, QStringLiteral("--timeout takes a number of milliseconds above 0, not %1")
                                        .arg(Values::quoted(parser.value(timeoutOption))));
        }
        if (!attach)
            return usageError(json, QStringLiteral("--timeout goes with --attach"));
    }

    for (const QString &module : parser.values(moduleOption)) {
        const int equals = module.indexOf(QLatin1Char('='));
        // -1 (no '='), 0 ("=lib.so": empty name) and the last position ("echo=": empty file) are
        // all refused.
        if (equals <= 0 || equals == module.size() - 1)
            return usageError(json, QStringLiteral("--module takes NAME=FILE, not %1").arg(Values::quoted(module)));
        // QPluginLoader would look a relative name up in the library paths; the shell user means
        // the working directory.
        const QFileInfo file(module.mid(equals + 1));
        // A path that does not exist is kept as given, so the loader handles it as it would any
        // name.
        kaBus()->registerModule(module.left(equals), file.exists() ? file.absoluteFilePath() : file.filePath());
    }

    for (const QString &dir : parser.values(moduleDirOption)) {
        if (!QFileInfo(dir).isDir())
            return usageError(json, QStringLiteral("--module-dir: no folder %1").arg(Values::quoted(dir)));
        // Qt warns about some of the files that the scan passes over (a plug-in of another Qt);
        // passing over them is what the scan is for. The bus's own reasons get through.
        const QuietMessages quiet;
        // An empty result means the folder gave no module, and only then is the per-file note
        // written.
        if (kaBus()->registerModuleDirectory(dir).isEmpty())
            notePassedOver(json, dir);
    }

    if (args.isEmpty())
        return usageError(json, QStringLiteral("no command given"));
    // The command itself is not counted, so "call s i m" has a count of 3.
    const int count = args.size() - 1;
    // A usage error is reported before any module is loaded.
    if (command == QLatin1String("list")) {
        if (count != 0)
            return usageError(json, QStringLiteral("list takes no arguments"));
    } else if (command == QLatin1String("introspect")) {
        if (count < 1 || count > 2)
            return usageError(json, QStringLiteral("introspect takes SERVICE [INTERFACE]"));
    } else if (command == QLatin1String("call")) {
        if (count < 3)
            return usageError(json, QStringLiteral("call takes SERVICE INTERFACE METHOD [ARG...]"));
    } else if (command == QLatin1String("get")) {
        if (count != 3)
            return usageError(json, QStringLiteral("get takes SERVICE INTERFACE PROPERTY"));
    } else if (command == QLatin1String("set")) {
        if (count != 4)
            return usageError(json, QStringLiteral("set takes SERVICE INTERFACE PROPERTY VALUE"));
    } else if (command == QLatin1String("emit")) {
        if (count < 2)
            return usageError(json, QStringLiteral("emit takes SERVICE SIGNAL [ARG...]"));
    } else if (command == QLatin1String("monitor")) {
        if (count > 2)
            return usageError(json, QStringLiteral("monitor takes [SERVICE [SIGNAL]]"));
    } else if (serve) {
        if (count < 1)
            return usageError(json, QStringLiteral("serve takes BUSNAME [SERVICE...]"));
        if (attach)
            return usageError(json, QStringLiteral("serve does not go with --attach"));
        // An empty name has no object path on the bus.
        if (args.mid(2).contains(QString()))
            return usageError(json, QStringLiteral("serve cannot export a service with an empty name"));
    } else {
        return usageError(json, QStringLiteral("unknown command %1").arg(Values::quoted(command)));
    }

#ifdef KABUSCTL_DBUS
    // For serve the bus name is the first argument; otherwise it is the value of --attach, empty
    // when --attach is absent and then not checked.
    const QString busName = serve ? args.at(1) : parser.value(attachOption);
    if ((serve || attach) && !Remote::isBusName(busName, !serve)) {
        return usageError(json, QStringLiteral("%1 is not a D-Bus bus name%2")
                                    .arg(Values::quoted(busName), serve ? QStringLiteral(" that can be owned") : QString()));
    }
    // Stays unconnected unless serve or --attach needs D-Bus.
    QDBusConnection connection(QString{});
    if (serve || attach) {
        QString error;
        connection = Remote::connect(parser.value(busOption), &error);
        if (!connection.isConnected())
            return KaBusCtl::fail(json, KaBusCtl::NoPeer, error);
    }
    // With --attach every command goes to KaBusRemoteCtl; otherwise the local KaBusCtl runs it
    // against this process's bus.
    std::unique_ptr<KaBusCtl> ctl = attach ? std::make_unique<KaBusRemoteCtl>(json, connection, busName, timeout)
                                           : std::make_unique<KaBusCtl>(json);
#else
    const auto ctl = std::make_unique<KaBusCtl>(json);
#endif
    // --load-all appends every registered module's name, including those found by --module-dir,
    // after the names given with --load.
    QStringList loads = parser.values(loadOption);
    if (parser.isSet(loadAllOption)) {
        for (const KaBusModuleInfo &module : kaBus()->registeredModules())
            loads << module.name;
    }
    // --module may give a name twice; the bus only ever loads its first registration.
    loads.removeDuplicates();
    // Loads run before the command, in order; the first failure ends the run with its exit code.
    // Under --attach the list is empty, because those options were refused.
    for (const QString &name : std::as_const(loads)) {
        if (const int code = ctl->load(name))
            return code;
    }

#ifdef KABUSCTL_DBUS
    if (serve) {
        // Every registered module by default, and what --load brought that is not one.
        QStringList services = args.mid(2);
        // With no services named, every registered module name is exported, plus any service that
        // loading created under another name; removeDuplicates() keeps the first of each.
        if (services.isEmpty()) {
            for (const KaBusModuleInfo &module : kaBus()->registeredModules())
                services << module.name;
            services << kaBus()->serviceNames();
            services.removeDuplicates();
        }
        if (services.isEmpty())
            return usageError(json, QStringLiteral("serve has nothing to export: name services, or register modules"));
        return Remote::serve(json, connection, busName, services);
    }
#endif
    // Every command was validated above, so once monitor is ruled out only emit remains for the
    // last line.
    if (command == QLatin1String("list"))
        return ctl->list();
    if (command == QLatin1String("introspect"))
        return ctl->introspect(args.at(1), count == 2 ? args.at(2) : QString());
    if (command == QLatin1String("call"))
        return ctl->call(args.at(1), args.at(2), args.at(3), args.mid(4));
    if (command == QLatin1String("get"))
        return ctl->getProperty(args.at(1), args.at(2), args.at(3));
    if (command == QLatin1String("set"))
        return ctl->setProperty(args.at(1), args.at(2), args.at(3), args.at(4));
    if (command == QLatin1String("monitor"))
        return ctl->monitor(count > 0 ? args.at(1) : QString(), count > 1 ? args.at(2) : QString());
    return ctl->emitSignal(args.at(1), args.at(2), args.mid(3));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kabusctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KABUSCTL_VERSION));

    // QCoreApplication::arguments() gives the arguments as QStrings, after Qt has taken its own
    // options from argv.
    const int code = run(QCoreApplication::arguments());
    // Services go before their plug-ins are unloaded, as every host must do it.
    if (KaBusServer *bus = kaBus())
        bus->close();
    // The command's exit code becomes the process's, after the bus has been closed.
    return code;
}
