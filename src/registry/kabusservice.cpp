// Service registry: KaBusService, a named table of interfaces.
#include <kabusservice.h>

#include <kabusinterfaceadaptor.h>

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
    return true;
}

bool KaBusService::registerAdaptor(const QString &name, KaBusInterfaceAdaptor *adaptor)
{
    if (!adaptor)
        return false;
    adaptor->setParent(this);
    interfaces.insert(name, adaptor);
    return true;
}

KaBusInterfaceAdaptor *KaBusService::interfaceOf(const QString &name)
{
    return interfaces.value(name, nullptr);
}
