// Declares kabustest.alpha as well, which the alpha module (first by file name) provides.
#include "dirmodule.h"

DIRMODULE_MARK_LOAD("shadow");

class ShadowModule : public DirModule
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid FILE "kabustest_dir_shadow.json")
    Q_INTERFACES(KaBusServicePlugin)

public:
    ShadowModule()
        : DirModule("shadow", {QStringLiteral("kabustest.alpha"), QStringLiteral("kabustest.shadow")})
    {
    }
};

#include "shadow.moc"
