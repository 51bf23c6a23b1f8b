// A kabus module without "KaBus" metadata: a folder scan cannot know its services.
#include "dirmodule.h"

DIRMODULE_MARK_LOAD("nokabus");

class NoKaBusModule : public DirModule
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    NoKaBusModule()
        : DirModule("nokabus", {QStringLiteral("kabustest.nokabus")})
    {
    }
};

#include "nokabus.moc"
