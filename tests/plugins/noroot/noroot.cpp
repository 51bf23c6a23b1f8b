// A plug-in file that carries a service module's metadata but yields no root object.
#include <kabusserviceplugin.h>
#include <kabustestrecords.h>

class NoRoot : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    bool initialize() override
    {
        KaBusTest::record(KaBusTest::NoRoot, KaBusTest::Initialized);
        return true;
    }
};

// moc's plug-in instance function makes the root object through this macro: let it record the
// request and hand out nothing.
#undef Q_PLUGIN_INSTANCE
#define Q_PLUGIN_INSTANCE(IMPLEMENTATION)                                                          \
    {                                                                                              \
        KaBusTest::record(KaBusTest::NoRoot, KaBusTest::RootRequested);                            \
        return nullptr;                                                                            \
    }

#include "noroot.moc"
