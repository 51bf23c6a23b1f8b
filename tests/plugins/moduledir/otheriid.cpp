// Declares a service, but as a plug-in of another interface id.
#include "dirmodule.h"

DIRMODULE_MARK_LOAD("otheriid");

class OtherIidModule : public DirModule
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.example.Other/1.0" FILE "kabustest_dir_otheriid.json")
    Q_INTERFACES(KaBusServicePlugin)

public:
    OtherIidModule()
        : DirModule("otheriid", {QStringLiteral("kabustest.otheriid")})
    {
    }
};

#include "otheriid.moc"
