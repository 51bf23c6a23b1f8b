// A module whose initialize() throws, after registering its service when the test asks for it
// (the application property kabustest.throwing.registerFirst). Its fail() throws as well.
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusserviceplugin.h>
#include <kabusfaultyrecords.h>

#include <stdexcept>

class Throwing : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    bool initialize() override
    {
        KaBusTest::record(KaBusTest::Throwing, KaBusTest::Initialized);
        if (KaBusTest::value(KaBusTest::Throwing, KaBusTest::RegisterFirst).toBool()) {
            kaBus()->addService(KaBusTest::serviceName(KaBusTest::Throwing))
                ->registerInterface(KaBusTest::echoInterface(), this);
        }
        throw std::runtime_error("throwing: initialize failed");
    }

    Q_INVOKABLE QString echo(const QString &text) const { return QStringLiteral("throwing:") + text; }
    Q_INVOKABLE void fail() { throw std::runtime_error("throwing: fail"); }

private:
    KaBusTest::LifeRecorder m_recorder{KaBusTest::Throwing};
};

#include "throwing.moc"
