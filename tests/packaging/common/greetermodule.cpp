// The service module of the consumer projects: provides service "greeter" with interface "greeter".
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusserviceplugin.h>

#include <QtCore/QObject>
#include <QtCore/QString>

class Greeter : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    // For example, greet("world") returns "hello, world", with no separator added beyond the
    // literal.
    QString greet(const QString &name) { return QStringLiteral("hello, ") + name; }
    int twice(int value) { return 2 * value; }
};

class GreeterModule : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    // Success depends only on registering the interface; the service that addService returns is
    // not checked on its own.
    bool initialize() override
    {
        KaBusService *service = kaBus()->addService(QStringLiteral("greeter"));
        return service->registerInterface(QStringLiteral("greeter"), &greeter);
    }

private:
    // Held by value, so the pointer passed to registerInterface stays valid only as long as this
    // module object exists.
    Greeter greeter;
};

#include "greetermodule.moc"
