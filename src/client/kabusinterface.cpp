// Client calls: KaBusInterface, the proxy that resolves (service, interface) names to an adaptor.
#include <kabusinterface.h>

#include <kabusinterfaceadaptor.h>
#include <kabusserver.h>
#include <kabusservice.h>

#include "invocation/kabuscallerror_p.h"

KaBusInterface::KaBusInterface(const QString &serviceName, const QString &interfaceName)
    : serviceName(serviceName)
    , interfaceName(interfaceName)
{
}

KaBusInterface::~KaBusInterface() = default;

KaBusInterfaceAdaptor *KaBusInterface::adaptor()
{
    if (KaBusInterfaceAdaptor *cached = cachedAdaptor.data())
        return cached;
    cachedAdaptor = resolve(serviceName, interfaceName);
    return cachedAdaptor.data();
}

KaBusInterfaceAdaptor *KaBusInterface::resolve(const QString &serviceName, const QString &interfaceName)
{
    // kaBus() is asked afresh for every step: a module's initialize() runs in between, and
    // after the exit-time destruction there is no server at all.
    KaBusServer *server = kaBus();
    if (!server) {
        KaBus::failNoService(KaBus::CallErrorDetail::BusDestroyed, serviceName);
        return nullptr;
    }
    KaBusService *service = server->serviceOf(serviceName);
    if (!service) {
        if (!server->loadService(serviceName))
            return nullptr; // loadService() recorded why
        server = kaBus();
        service = server ? server->serviceOf(serviceName) : nullptr;
        if (!service) {
            const int module = server ? server->findModule(serviceName) : -1;
            KaBus::failNoService(KaBus::CallErrorDetail::NothingProvided, serviceName,
                                 module < 0 ? nullptr : &server->modules.at(module).fileName);
            return nullptr;
        }
    }
    KaBusInterfaceAdaptor *adaptor = service->interfaceOf(interfaceName);
    if (!adaptor)
        KaBus::failNoInterface(serviceName, interfaceName);
    return adaptor;
}

QVariant KaBusInterface::call(const char *name, const QList<QVariant> &args)
{
    if (KaBusInterfaceAdaptor *resolved = adaptor())
        return resolved->invoke(name, args);
    return QVariant();
}
