// A well-behaved module: registers its service during initialize() and reports success.
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusserviceplugin.h>
#include <kabustestrecords.h>

#include <QtCore/QPointer>

class GoodModule : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    GoodModule() = default;
    ~GoodModule() override
    {
        // The bus must destroy the service, which still points at this object, before unloading.
        if (m_service)
            KaBusTest::record(KaBusTest::GoodModule, KaBusTest::DestroyedBeforeService);
    }

    bool initialize() override
    {
        KaBusTest::record(KaBusTest::GoodModule, KaBusTest::Initialized);
        m_service = kaBus()->addService(KaBusTest::serviceName(KaBusTest::GoodModule));
        m_service->registerInterface(KaBusTest::echoInterface(), this);
        return true;
    }

    Q_INVOKABLE QString echo(const QString &text) const
    {
        return QString(QLatin1String("goodmodule:")) + text;
    }

private:
    KaBusTest::LifeRecorder m_recorder{KaBusTest::GoodModule};
    QPointer<KaBusService> m_service;
};

#include "goodmodule.moc"
