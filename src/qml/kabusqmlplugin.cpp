// The QML module: the plug-in that QML's engine loads for "import KaBus", registering its types.
#include "kabusqmlinterface_p.h"
#include "kabusqmltypes_p.h"

#include <QtQml/QQmlExtensionPlugin>
#include <QtQml/qqml.h>

// QQmlExtensionPlugin on Qt 6 as on Qt 5: Qt 6's engine plug-in has no registerTypes(), and the
// module registers its types by hand on both.
class KaBusQmlPlugin : public QQmlExtensionPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)
public:
    void registerTypes(const char *uri) override
    {
        qmlRegisterType<KaBusQmlInterface>(uri, 1, 0, "BusInterface");
        qmlRegisterType<KaBusQmlSubscription>(uri, 1, 0, "BusSubscription");
        qmlRegisterType<KaBusQmlServiceWatcher>(uri, 1, 0, "BusServiceWatcher");
        qmlRegisterSingletonType<KaBusQmlBus>(uri, 1, 0, "Bus",
                                              [](QQmlEngine *, QJSEngine *) -> QObject * { return new KaBusQmlBus; });
    }
};

#include "kabusqmlplugin.moc"
