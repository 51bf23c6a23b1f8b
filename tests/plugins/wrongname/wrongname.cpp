// A module that registers its service under another name than the one it was registered for,
// and reports success.
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusserviceplugin.h>
#include <kabusfaultyrecords.h>

#include <QtCore/QPointer>

class WrongName : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    // The destructor records DestroyedBeforeService only while m_service is non-null. QPointer
    // clears itself once the KaBusService is destroyed, so a host that tears its services down
    // before unloading the plug-in records nothing here.
    ~WrongName() override
    {
        if (m_service)
            KaBusTest::record(KaBusTest::WrongName, KaBusTest::DestroyedBeforeService);
    }

    bool initialize() override
    {
        KaBusTest::record(KaBusTest::WrongName, KaBusTest::Initialized);
        // The service is created under KaBusTest::elsewhereService(), and initialize() still
        // returns true below. A host therefore sees a successful initialization but finds no
        // service under the module's own name.
        m_service = kaBus()->addService(KaBusTest::elsewhereService());
        m_service->registerInterface(KaBusTest::echoInterface(), this);
        return true;
    }

    Q_INVOKABLE QString echo(const QString &text) const { return QStringLiteral("wrongname:") + text; }

private:
    KaBusTest::LifeRecorder m_recorder{KaBusTest::WrongName};
    // A QPointer, so the destructor can tell whether the bus has already destroyed the service.
    QPointer<KaBusService> m_service;
};

#include "wrongname.moc"
