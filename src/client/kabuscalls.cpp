// Client calls: the server's call entry points.
#include <kabusserver.h>

#include <kabusinterface.h>

QVariant KaBusServer::directCall(const QString &serviceName, const QString &interfaceName, const char *name,
                                 const QList<QVariant> &args)
{
    // Resolution goes through kaBus(), whichever server this is called on, exactly as a
    // proxy's would.
    KaBusInterface proxy(serviceName, interfaceName);
    return proxy.call(name, args);
}

QVariant KaBusServer::asyncCall(const QString &serviceName, const QString &interfaceName, const char *name,
                                const QList<QVariant> &args)
{
    Q_UNUSED(serviceName);
    Q_UNUSED(interfaceName);
    Q_UNUSED(name);
    Q_UNUSED(args);
    return QVariant();
}
