// A module that calls a function which nothing defines. Bound lazily, the call would end the
// process from inside initialize(); the bus must refuse the file when it loads it instead.
#include <kabusserviceplugin.h>
#include <kabusfaultyrecords.h>

extern "C" int kabustest_function_nobody_defines();

class UnresolvedCode : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    bool initialize() override
    {
        KaBusTest::record(KaBusTest::UnresolvedCode, KaBusTest::Initialized);
        return kabustest_function_nobody_defines() != 0;
    }

private:
    KaBusTest::LifeRecorder m_recorder{KaBusTest::UnresolvedCode};
};

#include "unresolvedcode.moc"
