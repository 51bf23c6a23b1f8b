// The audio mixer module: provides the service "audio" with the interface "mixer".
//
// The host never sees these classes. It loads this plug-in through the bus on the first call
// for "audio", and reaches the mixer by names: service, interface and method.
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusserviceplugin.h>

#include <QtCore/QStringList>

#include <cstdio>

namespace {

void say(const QString &text)
{
    std::printf("    [audiomixer] %s\n", qPrintable(text));
    std::fflush(stdout);
}

} // namespace

class Mixer : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    int volume() const { return level; }

    // Announces every change as the signal message audio/volumeChanged.
    int setVolume(int volume)
    {
        level = qBound(0, volume, 100);
        say(QStringLiteral("volume set to %1").arg(level));
        kaBus()->emitSignalMessage(QStringLiteral("audio"), QStringLiteral("volumeChanged"), {level});
        return level;
    }

    QStringList channels() const { return {QStringLiteral("left"), QStringLiteral("right")}; }

    // Subscribed to player/trackChanged: every new track starts at a moderate level.
    void onTrackChanged(const QString &title)
    {
        say(QStringLiteral("heard player/trackChanged(\"%1\"), going back to 50").arg(title));
        setVolume(50);
    }

private:
    int level = 30;
};

class AudioMixerModule : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid FILE "audiomixer.json")
    Q_INTERFACES(KaBusServicePlugin)

public:
    bool initialize() override
    {
        say(QStringLiteral("loaded: registering service \"audio\" with interface \"mixer\""));
        KaBusServer *bus = kaBus();
        bus->addService(QStringLiteral("audio"))->registerInterface(QStringLiteral("mixer"), &mixer);
        bus->connectSignal(QStringLiteral("player"), QStringLiteral("trackChanged"), &mixer, "onTrackChanged");
        return true;
    }

    ~AudioMixerModule() override { say(QStringLiteral("unloaded")); }

private:
    Mixer mixer;
};

#include "audiomixer.moc"
