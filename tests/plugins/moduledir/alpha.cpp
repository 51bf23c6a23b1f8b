// A module with one service, a version and a description.
#include "dirmodule.h"

DIRMODULE_MARK_LOAD("alpha");

class AlphaModule : public DirModule
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid FILE "kabustest_dir_alpha.json")
    Q_INTERFACES(KaBusServicePlugin)

public:
    AlphaModule()
        : DirModule("alpha", {QStringLiteral("kabustest.alpha")})
    {
    }
};

#include "alpha.moc"
