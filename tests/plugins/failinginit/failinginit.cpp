// A module that cannot set itself up: initialize() registers nothing and reports failure.
#include <kabusserviceplugin.h>
#include <kabustestrecords.h>

class FailingInit : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    bool initialize() override
    {
        KaBusTest::record(KaBusTest::FailingInit, KaBusTest::Initialized);
        return false;
    }

private:
    KaBusTest::LifeRecorder m_recorder{KaBusTest::FailingInit};
};

#include "failinginit.moc"
