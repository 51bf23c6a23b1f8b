// A module with two services.
#include "dirmodule.h"

DIRMODULE_MARK_LOAD("pair");

class PairModule : public DirModule
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid FILE "kabustest_dir_pair.json")
    Q_INTERFACES(KaBusServicePlugin)

public:
    // Each of the two services registers this same root object under "echo", so a call through
    // either answers "pair:<text>".
    PairModule()
        : DirModule("pair", {QStringLiteral("kabustest.pair.one"), QStringLiteral("kabustest.pair.two")})
    {
    }
};

#include "pair.moc"
