// Registers a service that it does not declare, besides its declared one.
#include "dirmodule.h"

DIRMODULE_MARK_LOAD("liar");

class LiarModule : public DirModule
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid FILE "kabustest_dir_liar.json")
    Q_INTERFACES(KaBusServicePlugin)

public:
    LiarModule()
        : DirModule("liar", {QStringLiteral("kabustest.liar"), QStringLiteral("kabustest.undeclared")})
    {
    }
};

#include "liar.moc"
