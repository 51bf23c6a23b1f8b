// A module that closes the bus from its own code, as a "quit" command would: from a method called
// through the bus (quit), from a slot receiving the signal message "quit" of its service (onQuit),
// and from initialize() when the test sets kabustest.closer.closeInInitialize. Each time it goes
// on to use its own members after close() returned, and records what it found. Its method
// emitMessage() is the work of a module that broadcasts while it is called, for a host's
// subscriber to close the bus from.
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusserviceplugin.h>
#include <kabustestrecords.h>

class Closer : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    bool initialize() override
    {
        KaBusTest::record(KaBusTest::Closer, KaBusTest::Initialized);
        const QString service = KaBusTest::serviceName(KaBusTest::Closer);
        kaBus()->addService(service)->registerInterface(KaBusTest::echoInterface(), this);
        kaBus()->connectSignal(service, KaBusTest::quitSignal(), this, "onQuit");
        if (KaBusTest::value(KaBusTest::Closer, KaBusTest::CloseInInitialize).toBool())
            closeBus();
        return true;
    }

    Q_INVOKABLE QString echo(const QString &text) const { return m_name + QLatin1Char(':') + text; }
    Q_INVOKABLE QString emitMessage(const QString &service, const QString &signal)
    {
        kaBus()->emitSignalMessage(service, signal, {});
        return echo(signal);
    }
    Q_INVOKABLE QString quit(const QString &text)
    {
        closeBus();
        return echo(text);
    }

public Q_SLOTS:
    void onQuit() { closeBus(); }

private:
    void closeBus()
    {
        kaBus()->close();
        KaBusTest::record(KaBusTest::Closer, KaBusTest::Closed);
        KaBusTest::setValue(KaBusTest::Closer, KaBusTest::DestroyedAtClose,
                            KaBusTest::count(KaBusTest::Closer, KaBusTest::Destroyed));
        if (m_name == QLatin1String("closer"))
            KaBusTest::record(KaBusTest::Closer, KaBusTest::IntactAfterClose);
    }

    QString m_name = QStringLiteral("closer");
    KaBusTest::LifeRecorder m_recorder{KaBusTest::Closer};
};

#include "closer.moc"
