// A media player host: it knows the audio mixer only by the names the bus gives it.
//
// usage: mediaplayer [MODULE-FOLDER] [--export BUSNAME]
//
// With --export, it then exports its service "audio" on the session bus under BUSNAME and runs
// until it is terminated, so that other processes (kabusctl --attach BUSNAME) can call it.
#ifdef MEDIAPLAYER_DBUS
#include <kabusdbusbridge.h>

#include <QtDBus/QDBusError>
#endif
#include <kabusinterface.h>
#include <kabusserver.h>
#include <kabusservice.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaMethod>
#include <QtCore/QStringList>

#include <cstdio>

namespace {

// Flushes after every line so that, when stdout is piped and buffered, the host's lines stay in
// order with the "[audiomixer]" lines that the loaded module prints and flushes itself.
void say(const QString &text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

// Prints a numbered heading after a blank line: step(3, "Call …") gives "\n3. Call …".
void step(int number, const QString &what)
{
    say(QStringLiteral("\n%1. %2").arg(number).arg(what));
}

// Called once after the folder is registered and again after the first call, so the two listings
// can be compared to see whether the module became loaded.
void showModules()
{
    for (const KaBusModuleInfo &module : kaBus()->registeredModules()) {
        say(QStringLiteral("   module %1: %2, version %3 (%4)")
                .arg(module.name, module.fileName, module.version,
                     module.loaded ? QStringLiteral("loaded") : QStringLiteral("not loaded")));
    }
}

} // namespace

// The slot is named to connectSignal() as a string, so it must stay a public slot called
// onVolumeChanged that takes an int.
class Player : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    void onVolumeChanged(int level) { say(QStringLiteral("    [mediaplayer] heard audio/volumeChanged(%1)").arg(level)); }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // mid(1) drops the program name. For "mediaplayer mods --export org.x", exportAt is 1,
    // exportName is "org.x", and erasing [1, 3) leaves ["mods"]. When --export is last, value()
    // gives an empty name and qMin limits the erase to that one element.
    QStringList args = QCoreApplication::arguments().mid(1);
    QString exportName;
    const int exportAt = args.indexOf(QStringLiteral("--export"));
    if (exportAt >= 0) {
        exportName = args.value(exportAt + 1);
        args.erase(args.begin() + exportAt, args.begin() + qMin(exportAt + 2, int(args.size())));
    }
    // QPluginLoader looks a relative file name up in the library paths, not in the working
    // directory; a folder typed by a user is made absolute first, so that its files are too.
    const QString moduleDir = !args.isEmpty() ? QFileInfo(args.first()).absoluteFilePath() : QStringLiteral(MODULE_DIR);
    KaBusServer *bus = kaBus();
    Player player;
    say(QStringLiteral("mediaplayer: a host that uses the audio mixer module only through the bus"));

    step(1, QStringLiteral("Register the module folder. Its modules say which services they provide; nothing is loaded yet."));
    const QStringList provided = bus->registerModuleDirectory(moduleDir);
    say(QStringLiteral("   %1 provides: %2").arg(moduleDir, provided.join(QStringLiteral(", "))));
    showModules();

    step(2, QStringLiteral("Subscribe to the signal message audio/volumeChanged."));
    // Subscribing before step 3 means the announcements from steps 4 and 5 reach the player.
    bus->connectSignal(QStringLiteral("audio"), QStringLiteral("volumeChanged"), &player, "onVolumeChanged");

    step(3, QStringLiteral("Call audio/mixer volume(). There is no service \"audio\" yet, so the bus loads the module."));
    // An invalid variant is the only failure signal; the bus is closed before returning so
    // whatever was loaded is let go.
    const QVariant volume = bus->directCall(QStringLiteral("audio"), QStringLiteral("mixer"), "volume", {});
    if (!volume.isValid()) {
        say(QStringLiteral("   the call failed: %1").arg(KaBusServer::lastCallErrorString()));
        bus->close();
        return 1;
    }
    say(QStringLiteral("   volume() returned %1").arg(volume.toInt()));
    showModules();

    step(4, QStringLiteral("Call setVolume(80) through a KaBusInterface proxy. The mixer announces the change."));
    // The proxy resolves nothing until its first call, and it reuses the resolved interface
    // afterwards.
    KaBusInterface mixer(QStringLiteral("audio"), QStringLiteral("mixer"));
    say(QStringLiteral("   setVolume(80) returned %1").arg(mixer.call("setVolume", {80}).toInt()));

    step(5, QStringLiteral("Emit player/trackChanged(\"Blue in Green\"), which the module subscribed to."));
    // The module's initialize() subscribed Mixer::onTrackChanged to this message, so the mixer
    // goes back to 50 and announces audio/volumeChanged(50), which Player prints.
    bus->emitSignalMessage(QStringLiteral("player"), QStringLiteral("trackChanged"), {QStringLiteral("Blue in Green")});

    step(6, QStringLiteral("Look at what is on the bus."));
    say(QStringLiteral("   services: %1").arg(bus->serviceNames().join(QStringLiteral(", "))));
    const KaBusService *audio = bus->service(QStringLiteral("audio"));
    for (const QString &name : audio->interfaceNames()) {
        const QMetaObject *mo = audio->interfaceObject(name)->metaObject();
        QStringList methods;
        // Starting at QObject's method count skips the inherited QObject methods, so only the
        // methods of the interface object's own class are listed.
        for (int i = QObject::staticMetaObject.methodCount(); i < mo->methodCount(); ++i)
            methods << QString::fromLatin1(mo->method(i).methodSignature());
        say(QStringLiteral("   interface %1 (class %2): %3").arg(name, QString::fromLatin1(mo->className()),
                                                                  methods.join(QStringLiteral(", "))));
    }

    step(7, QStringLiteral("Call setVolume(\"loud\"): arguments are never converted, so this fails."));
    // A QString where setVolume takes an int is not converted, so the result is invalid and
    // lastCallError() is expected to be ArgumentTypeMismatch.
    const QVariant failed = mixer.call("setVolume", {QStringLiteral("loud")});
    const bool mismatch = KaBusServer::lastCallError() == KaBusServer::ArgumentTypeMismatch;
    say(QStringLiteral("   result is %1, lastCallError() is %2ArgumentTypeMismatch")
            .arg(failed.isValid() ? QStringLiteral("valid") : QStringLiteral("invalid"),
                 mismatch ? QString() : QStringLiteral("not ")));
    say(QStringLiteral("   lastCallErrorString(): %1").arg(KaBusServer::lastCallErrorString()));
    // The module registers only "mixer" on "audio", so this call fails, and only its error string
    // is printed.
    bus->directCall(QStringLiteral("audio"), QStringLiteral("equalizer"), "bands", {});
    say(QStringLiteral("   a call of audio/equalizer bands(): %1").arg(KaBusServer::lastCallErrorString()));

    // The export step runs whenever --export was given, even when no name followed it.
    if (exportAt >= 0) {
        step(8, QStringLiteral("Export \"audio\" on the session bus as %1, until terminated.").arg(exportName));
#ifdef MEDIAPLAYER_DBUS
        KaBusDBusBridge bridge;
        // Both the export and the claim on the bus name must succeed, and the connection's
        // lastError() explains either failure.
        if (!bridge.exportService(QStringLiteral("audio")) || !bridge.connection().registerService(exportName)) {
            say(QStringLiteral("   cannot export: %1").arg(bridge.connection().lastError().message()));
            bus->close();
            return 1;
        }
        say(QStringLiteral("   exported: kabusctl --attach %1 ... reaches it").arg(exportName));
        // Runs the event loop so that other processes' calls and signal messages are served until
        // the process is terminated.
        return app.exec();
#else
        say(QStringLiteral("   cannot export: this example was built without D-Bus support"));
        bus->close();
        return 1;
#endif
    }

    step(8, QStringLiteral("Close the bus: services go first, then the plug-in is unloaded."));
    // After close(), the counts of services and modules are printed to show what close() left
    // behind.
    bus->close();
    say(QStringLiteral("   services left: %1, modules left: %2")
            .arg(bus->serviceNames().size())
            .arg(bus->registeredModules().size()));
    return 0;
}

#include "main.moc"
