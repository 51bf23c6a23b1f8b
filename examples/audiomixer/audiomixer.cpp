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
    // A property of its own, so that a client binds to it by name (the QML face's slider does).
    Q_PROPERTY(int volume READ volume WRITE setVolume NOTIFY volumeChanged)

public Q_SLOTS:
    int volume() const { return level; }

    // Announces every setting as the signal message audio/volumeChanged, and a change of the
    // level as the property's own signal.
    int setVolume(int volume)
    {
        const int previous = level;
        level = qBound(0, volume, 100);
        say(QStringLiteral("volume set to %1").arg(level));
        if (level != previous)
            Q_EMIT volumeChanged(level);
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

Q_SIGNALS:
    void volumeChanged(int volume);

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
