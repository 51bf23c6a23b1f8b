// Hand-written metadata whose "Services" is no list of names.
#include "dirmodule.h"

DIRMODULE_MARK_LOAD("malformed");

class MalformedModule : public DirModule
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid FILE "kabustest_dir_malformed.json")
    Q_INTERFACES(KaBusServicePlugin)

public:
    MalformedModule()
        : DirModule("malformed", {QStringLiteral("kabustest.malformed")})
    {
    }
};

#include "malformed.moc"
