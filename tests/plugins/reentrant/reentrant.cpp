// A module that needs its own service while setting itself up: initialize() calls it through the
// bus before registering it, then registers it and reports success.
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusserviceplugin.h>
#include <kabustestrecords.h>

class Reentrant : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    bool initialize() override
    {
        KaBusTest::record(KaBusTest::Reentrant, KaBusTest::Initialized);
        // A bus that loaded the module again would come back here; stop instead of recursing.
        if (m_initializing) {
            KaBusTest::record(KaBusTest::Reentrant, KaBusTest::Reentered);
            return false;
        }
        m_initializing = true;
        const QString service = KaBusTest::serviceName(KaBusTest::Reentrant);
        const QVariant inner = kaBus()->directCall(service, KaBusTest::echoInterface(), "echo",
                                                   {QStringLiteral("inner")});
        KaBusTest::record(KaBusTest::Reentrant, KaBusTest::InnerCall);
        KaBusTest::setValue(KaBusTest::Reentrant, KaBusTest::InnerResult, inner);
        kaBus()->addService(service)->registerInterface(KaBusTest::echoInterface(), this);
        m_initializing = false;
        return true;
    }

    Q_INVOKABLE QString echo(const QString &text) const
    {
        return QString(QLatin1String("reentrant:")) + text;
    }

private:
    KaBusTest::LifeRecorder m_recorder{KaBusTest::Reentrant};
    bool m_initializing = false;
};

#include "reentrant.moc"
