#ifndef KABUSSERVICEPLUGIN_H
#define KABUSSERVICEPLUGIN_H

#include <QtCore/QObject>
#include <QtCore/QtPlugin>

/*!
    \class KaBusServicePlugin
    \brief The interface that the root object of a service module's plug-in implements.

    A module is a Qt plug-in whose file the host registers with KaBusServer::registerModule().
    The first time a client needs the service and it does not exist, the bus loads the plug-in
    and calls initialize() once. During that call the plug-in creates the service under exactly
    the module's name with kaBus()->addService() and exposes its objects on it.

    \code
    class MixerModule : public QObject, public KaBusServicePlugin
    {
        Q_OBJECT
        Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
        Q_INTERFACES(KaBusServicePlugin)
    public:
        bool initialize() override
        {
            kaBus()->addService(QStringLiteral("audio"))->registerInterface(QStringLiteral("mixer"), &m_mixer);
            return true;
        }
    private:
        Mixer m_mixer;
    };
    \endcode
*/
class KaBusServicePlugin
{
public:
    virtual ~KaBusServicePlugin() = default;

    /*!
        Called once, right after the plug-in was loaded. Returns true when the module has set
        itself up. A module that returns false stays loaded and is not asked again until the
        bus is closed.
    */
    virtual bool initialize() = 0;
};

/*! The interface id that every service module's root object answers. */
#define KaBusServicePlugin_iid "org.kabus.KaBusService/1.0"

Q_DECLARE_INTERFACE(KaBusServicePlugin, KaBusServicePlugin_iid)

#endif // KABUSSERVICEPLUGIN_H
