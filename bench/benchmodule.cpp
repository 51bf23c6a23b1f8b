// The module that the folder scan reads: its metadata only, it is never loaded.
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusserviceplugin.h>

class BenchModule : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid FILE "kabus_benchmodule.json")
    Q_INTERFACES(KaBusServicePlugin)

public:
    bool initialize() override
    {
        kaBus()->addService(QStringLiteral("bench.module"))->registerInterface(QStringLiteral("self"), this);
        return true;
    }
};

#include "benchmodule.moc"
