// A plug-in shaped like a service module whose root object answers another interface id: the bus
// must not take it for one, whatever its virtual table looks like.
#include <kabustestrecords.h>

#include <QtCore/QObject>
#include <QtCore/QtPlugin>

class OtherServicePlugin
{
public:
    virtual ~OtherServicePlugin() = default;
    virtual bool initialize() = 0;
};

#define OtherServicePlugin_iid "org.kabus.OtherService/1.0"
Q_DECLARE_INTERFACE(OtherServicePlugin, OtherServicePlugin_iid)

class OtherInterface : public QObject, public OtherServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID OtherServicePlugin_iid)
    Q_INTERFACES(OtherServicePlugin)

public:
    bool initialize() override
    {
        KaBusTest::record(KaBusTest::OtherInterface, KaBusTest::Initialized);
        return true;
    }

private:
    KaBusTest::LifeRecorder m_recorder{KaBusTest::OtherInterface};
};

#include "otherinterface.moc"
