// A service module built against the other Qt major version. It links no kabus library (that
// would be the other Qt's build as well); the bus must refuse it before any of its code runs.
#include <kabusserviceplugin.h>

#include <cstdlib>

class OtherQt : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    OtherQt() { std::abort(); }
    bool initialize() override { std::abort(); }
};

#include "otherqt.moc"
