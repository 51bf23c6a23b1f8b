// Hand-written metadata whose "Services" list holds a number besides its one name; registered by
// its file, outside the folder.
#include "dirmodule.h"

DIRMODULE_MARK_LOAD("oddlist");

class OddListModule : public DirModule
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid FILE "kabustest_oddlist.json")
    Q_INTERFACES(KaBusServicePlugin)

public:
    OddListModule()
        : DirModule("oddlist", {QStringLiteral("kabustest.oddlist")})
    {
    }
};

#include "oddlist.moc"
