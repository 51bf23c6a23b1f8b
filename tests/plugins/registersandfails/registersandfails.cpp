// A module that registers its service but still reports failure from initialize().
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusserviceplugin.h>
#include <kabustestrecords.h>

class RegistersAndFails : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    bool initialize() override
    {
        KaBusTest::record(KaBusTest::RegistersAndFails, KaBusTest::Initialized);
        // Registers the service with this root object behind "echo" before reporting failure,
        // leaving a live service from a module whose initialize() returns false.
        kaBus()->addService(KaBusTest::serviceName(KaBusTest::RegistersAndFails))
            ->registerInterface(KaBusTest::echoInterface(), this);
        return false;
    }

    Q_INVOKABLE QString echo(const QString &text) const
    {
        return QString(QLatin1String("registersandfails:")) + text;
    }

private:
    // Counts the root object's construction and destruction under "registersandfails", so a test
    // can see whether the bus destroyed it.
    KaBusTest::LifeRecorder m_recorder{KaBusTest::RegistersAndFails};
};

#include "registersandfails.moc"
