// A module that destroys an object it has just exposed: initialize() registers two objects under
// its service, deletes the one behind "gone", and reports success. "echo" is the root itself.
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusserviceplugin.h>
#include <kabusfaultyrecords.h>

class Exposed : public QObject
{
    Q_OBJECT

public:
    Q_INVOKABLE QString echo(const QString &text) const { return QStringLiteral("gone:") + text; }
};

class DestroysExposed : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    bool initialize() override
    {
        KaBusTest::record(KaBusTest::DestroysExposed, KaBusTest::Initialized);
        KaBusService *service = kaBus()->addService(KaBusTest::serviceName(KaBusTest::DestroysExposed));
        auto *gone = new Exposed;
        service->registerInterface(KaBusTest::goneInterface(), gone);
        service->registerInterface(KaBusTest::echoInterface(), this);
        delete gone;
        return true;
    }

    Q_INVOKABLE QString echo(const QString &text) const { return QStringLiteral("destroysexposed:") + text; }

private:
    KaBusTest::LifeRecorder m_recorder{KaBusTest::DestroysExposed};
};

#include "destroysexposed.moc"
