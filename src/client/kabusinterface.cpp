// Client calls: KaBusInterface, the proxy that resolves (service, interface) names to an adaptor.
#include <kabusinterface.h>

#include <kabusinterfaceadaptor.h>
#include <kabusserver.h>
#include <kabusservice.h>

#include "invocation/kabuscallerror_p.h"
#include "registry/kabusactivity_p.h"

KaBusInterface::KaBusInterface(const QString &serviceName, const QString &interfaceName)
    : serviceName(serviceName)
    , interfaceName(interfaceName)
{
}

KaBusInterface::~KaBusInterface() = default;

KaBusInterfaceAdaptor *KaBusInterface::adaptor()
{
    if (KaBusInterfaceAdaptor *cached = cachedAdaptor.data()) {
        // A service that close() or removeService() took out during the running call lives on
        // until that call returns, but is no longer on the bus: its interfaces are not called.
        if (!KaBus::unloadsPending() || !KaBus::isRetired(cached->parent()))
            return cached;
    }
    cachedAdaptor = resolve(serviceName, interfaceName);
    return cachedAdaptor.data();
}

KaBusInterfaceAdaptor *KaBusInterface::resolve(const QString &serviceName, const QString &interfaceName)
{
    // After the exit-time destruction there is no server at all.
    KaBusServer *server = kaBus();
    if (!server) {
        KaBus::failNoService(KaBus::CallErrorDetail::BusDestroyed, serviceName);
        return nullptr;
    }
    KaBusService *service = server->serviceOf(serviceName);
    if (!service && !(service = server->provideService(serviceName)))
        return nullptr; // provideService() recorded why
    KaBusInterfaceAdaptor *adaptor = service->interfaceOf(interfaceName);
    if (!adaptor)
        KaBus::failNoInterface(serviceName, interfaceName);
    return adaptor;
}

QVariant KaBusInterface::call(const char *name, const QList<QVariant> &args)
{
    const KaBus::ActiveScope active;
    KaBusInterfaceAdaptor *resolved = cachedAdaptor.data();
    if (Q_UNLIKELY(!resolved || KaBus::unloadsPending()) && !(resolved = adaptor()))
        return QVariant();
    return resolved->invoke(name, args); // through the vtable: adaptor subclasses take calls over
}

KaBusInterfaceAdaptor *KaBusInterface::liveAdaptor()
{
    KaBusInterfaceAdaptor *resolved = cachedAdaptor.data();
    if (Q_UNLIKELY(KaBus::unloadsPending()) && resolved && KaBus::isRetired(resolved->parent())) {
        cachedAdaptor.clear();
        resolved = nullptr;
    }
    return resolved ? resolved : adaptor();
}

QVariant KaBusInterface::readProperty(const char *name)
{
    const KaBus::ActiveScope active;
    KaBusInterfaceAdaptor *resolved = liveAdaptor();
    return resolved ? resolved->readProperty(name) : QVariant();
}

bool KaBusInterface::writeProperty(const char *name, const QVariant &value)
{
    const KaBus::ActiveScope active;
    KaBusInterfaceAdaptor *resolved = liveAdaptor();
    return resolved && resolved->writeProperty(name, value);
}
