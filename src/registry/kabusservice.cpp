// Service registry: KaBusService, a named table of interfaces.
#include <kabusservice.h>

#include <kabusinterfaceadaptor.h>

#include "registry/kabussignalrelay_p.h"

KaBusService::KaBusService(const QString &name)
    : serviceName(name)
{
}

// The adaptors are QObject children, so QObject's destructor takes every adaptor this service
// ever created, including those that a later registerInterface() displaced from the table.
KaBusService::~KaBusService() = default;

QString KaBusService::name() const
{
    return serviceName;
}

bool KaBusService::registerInterface(const QString &name, QObject *object)
{
    auto *adaptor = new KaBusInterfaceAdaptor(object);
    adaptor->setParent(this);
    interfaces.insert(name, adaptor);
    endRelay(name);
    return true;
}

bool KaBusService::registerAdaptor(const QString &name, KaBusInterfaceAdaptor *adaptor)
{
    if (!adaptor)
        return false;
    adaptor->setParent(this);
    interfaces.insert(name, adaptor);
    endRelay(name);
    return true;
}

bool KaBusService::relaySignals(const QString &interfaceName)
{
    const KaBusInterfaceAdaptor *adaptor = interfaces.value(interfaceName, nullptr);
    QObject *object = adaptor ? adaptor->targetObject() : nullptr;
    if (!object)
        return false;
    if (relaysSignals(interfaceName))
        return true;
    endRelay(interfaceName);
    relays.insert(interfaceName, new KaBus::SignalRelay(this, interfaceName, object));
    return true;
}

bool KaBusService::relaysSignals(const QString &interfaceName) const
{
    const KaBus::SignalRelay *relay = relays.value(interfaceName, nullptr);
    return relay && relay->relays() && relay->target() == interfaceObject(interfaceName);
}

// The relay stays a child until the service goes: it may be the one running now.
void KaBusService::endRelay(const QString &interfaceName)
{
    if (KaBus::SignalRelay *relay = relays.take(interfaceName))
        relay->end();
}

KaBusInterfaceAdaptor *KaBusService::interfaceOf(const QString &name)
{
    return interfaces.value(name, nullptr);
}
