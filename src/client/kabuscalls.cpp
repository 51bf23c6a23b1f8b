// Client calls: the server's call entry points.
#include <kabusserver.h>

#include <kabusinterface.h>
#include <kabusinterfaceadaptor.h>

#include "registry/kabusactivity_p.h"

QVariant KaBusServer::directCall(const QString &serviceName, const QString &interfaceName, const char *name,
                                 const QList<QVariant> &args)
{
    // Exactly what a fresh proxy's call() does, resolution through kaBus() whichever server
    // this is called on included, without making the proxy object.
    const KaBus::ActiveScope active;
    if (KaBusInterfaceAdaptor *adaptor = KaBusInterface::resolve(serviceName, interfaceName))
        return adaptor->invoke(name, args);
    return QVariant();
}

QVariant KaBusServer::directCall(const QString &serviceName, const QString &interfaceName, const QMetaMethod &method,
                                 const QList<QVariant> &args)
{
    const KaBus::ActiveScope active;
    if (KaBusInterfaceAdaptor *adaptor = KaBusInterface::resolve(serviceName, interfaceName))
        return adaptor->invoke(method, args);
    return QVariant();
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
