// A module that reads a variable which nothing defines. The dynamic loader has to bind data
// references when the file is loaded, so the load itself fails.
#include <kabusserviceplugin.h>
#include <kabusfaultyrecords.h>

extern "C" int kabustest_variable_nobody_defines;

class UnresolvedData : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    bool initialize() override
    {
        KaBusTest::record(KaBusTest::UnresolvedData, KaBusTest::Initialized);
        return kabustest_variable_nobody_defines != 0;
    }

private:
    KaBusTest::LifeRecorder m_recorder{KaBusTest::UnresolvedData};
};

#include "unresolveddata.moc"
