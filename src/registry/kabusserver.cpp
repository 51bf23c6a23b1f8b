// Service registry: the process-wide server, its service table and its module table.
#include <kabusserver.h>

#include <kabusservice.h>

#include "invocation/kabuscallerror_p.h"
#include "invocation/kabusmethodindex_p.h"
#include "registry/kabusactivity_p.h"
#include "registry/kabusqueuedcalls_p.h"
#include "registry/kabuswatchers_p.h"

#include <QtCore/QPluginLoader>
#include <QtCore/QPointer>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

namespace {

std::atomic<KaBusServer *> instance{nullptr};
std::atomic<bool> instanceDestroyed{false};

// Runs from the exit list of the library: at process exit, or when the library is unloaded.
void destroyInstance()
{
    // Mark first, so that nothing running from the server's destruction can build a new one.
    instanceDestroyed.store(true);
    KaBusServer *server = instance.exchange(nullptr);
    const QStringList names = server && KaBusWatchers::first ? server->serviceNames() : QStringList();
    delete server;
    if (!names.isEmpty())
        KaBusWatchers::removed(names);
}

// Whether a change of this server's table concerns the watchers, which watch the process-wide bus.
inline bool watched(const KaBusServer *server)
{
    return Q_UNLIKELY(KaBusWatchers::first != nullptr) && server == instance.load(std::memory_order_relaxed);
}

// The services and plug-ins whose destruction and unload wait for this thread's outermost piece
// of work to end. Services are guarded: a host may have destroyed one itself meanwhile.
thread_local std::vector<QPointer<QObject>> pendingServices;
thread_local std::vector<QPluginLoader *> pendingUnloads;

void markPending()
{
    if (!KaBus::unloadsPending())
        KaBus::activity -= KaBus::Pending;
}

} // namespace

namespace KaBus {

void unloadPlugin(QPluginLoader *loader)
{
    if (activeDepth() > 0) {
        pendingUnloads.push_back(loader);
        markPending();
        return;
    }
    loader->unload();
    delete loader;
    // The plug-in's classes may be gone, and other classes may come to their addresses.
    MethodIndex::forgetAll();
}

void retireService(QObject *service)
{
    if (!service)
        return;
    if (activeDepth() > 0) {
        pendingServices.emplace_back(service);
        markPending();
        return;
    }
    delete service;
}

bool isRetired(const QObject *object)
{
    return object
        && std::any_of(pendingServices.cbegin(), pendingServices.cend(),
                       [object](const QPointer<QObject> &service) { return service.data() == object; });
}

void finishPendingUnloads()
{
    if (activity != -Pending || std::uncaught_exceptions() > 0)
        return;
    // Destroying a root object runs plug-in code, which may use the bus again: it finds the list
    // empty, and the calls it makes leave what the caller's own last call recorded alone.
    const CallErrorKeeper keepCallError;
    const std::vector<QPointer<QObject>> services = std::exchange(pendingServices, {});
    const std::vector<QPluginLoader *> loaders = std::exchange(pendingUnloads, {});
    activity = 0;
    for (const QPointer<QObject> &service : services)
        delete service.data();
    for (QPluginLoader *loader : loaders)
        unloadPlugin(loader);
}

} // namespace KaBus

KaBusServer *kaBus()
{
    KaBusServer *server = instance.load(std::memory_order_acquire);
    if (server || instanceDestroyed.load(std::memory_order_acquire))
        return server;

    auto *created = new KaBusServer;
    KaBusServer *expected = nullptr;
    if (!instance.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
        // Another thread's server won the race; ours was never visible to anybody.
        delete created;
        return expected;
    }
    // Only the single winner of the swap gets here, so the deleter is registered once.
    std::atexit(destroyInstance);
    return created;
}

KaBusServer::KaBusServer() = default;

// Releases the tables as containers only: the services and loaders they point to are left
// alone, since they may belong to plug-ins whose code is already gone at exit time. Displaced
// services are reachable by nobody but the server, so it destroys those.
KaBusServer::~KaBusServer()
{
    const QList<QPointer<KaBusService>> displaced = std::exchange(displacedServices, {});
    for (KaBusService *service : displaced)
        delete service;
}

bool KaBusServer::registerModule(const QString &name, const QString &fileName)
{
    modules.append(ModuleEntry{name, fileName, nullptr, QString(), QString(), QStringList()});
    return true;
}

KaBusService *KaBusServer::addService(const QString &name)
{
    auto *service = new KaBusService(name);
    service->server = this;
    KaBusService *&entry = services[name];
    const bool replaced = entry != nullptr;
    if (replaced)
        displace(entry);
    entry = service;
    if (watched(this))
        KaBusWatchers::added(name, replaced);
    return service;
}

void KaBusServer::displace(KaBusService *service)
{
    service->server = nullptr;
    // Guarded: a host may still destroy a service it displaced itself.
    displacedServices.erase(std::remove_if(displacedServices.begin(), displacedServices.end(),
                                           [](const QPointer<KaBusService> &old) { return old.isNull(); }),
                            displacedServices.end());
    displacedServices.append(service);
}

void KaBusServer::close()
{
    // Take the tables out of the server before destroying anything: code that runs while a
    // service or a plug-in's root object is destroyed may come back to the bus, and must find
    // neither a destroyed service nor a loader that is being unloaded.
    const QHash<QString, KaBusService *> oldServices = std::exchange(services, {});
    // Asked before anything is destroyed: a watcher made from a service's destructor hears nothing.
    QStringList watchedNames;
    if (watched(this)) {
        watchedNames = oldServices.keys();
        std::sort(watchedNames.begin(), watchedNames.end());
    }
    // From inside a call or a delivery, the services (and what they own, which may be the
    // running slot's object) are destroyed when the outermost one returns; the tables are
    // empty at once all the same.
    const QList<QPointer<KaBusService>> displaced = std::exchange(displacedServices, {});
    // Calls queued for a service end before it goes; those running in other threads are waited for.
    for (KaBusService *service : oldServices) {
        service->server = nullptr;
        KaBus::cancelQueuedCalls(service, service->name());
    }
    for (KaBusService *service : displaced) {
        if (service)
            KaBus::cancelQueuedCalls(service, service->name());
    }
    for (KaBusService *service : oldServices)
        KaBus::retireService(service);
    for (KaBusService *service : displaced)
        KaBus::retireService(service);

    // Plug-ins are unloaded only after every service (and adaptor) is gone: their code may
    // still be needed to destroy what they exposed.
    const QList<ModuleEntry> oldModules = std::exchange(modules, {});
    for (const ModuleEntry &module : oldModules) {
        if (module.loader)
            KaBus::unloadPlugin(module.loader);
    }
    if (KaBus::unloadsPending())
        KaBus::finishPendingUnloads(); // left behind by an exception, if nothing runs now
    // Told when the bus is empty: a watcher's slot finds it as close() leaves it.
    if (!watchedNames.isEmpty())
        KaBusWatchers::removed(watchedNames);
}

int KaBusServer::findModule(const QString &name) const
{
    for (int i = 0; i < modules.size(); ++i) {
        if (modules.at(i).name == name)
            return i;
    }
    return -1;
}

KaBusService *KaBusServer::serviceOf(const QString &name)
{
    return services.value(name, nullptr);
}

bool KaBusServer::removeService(const QString &name)
{
    KaBusService *service = serviceOf(name);
    removeService(service);
    return service != nullptr;
}

void KaBusServer::removeService(KaBusService *service)
{
    if (!service)
        return;

    const QString name = service->name();
    // The entry may hold another service, displaced by this removal: the server keeps that one.
    KaBusService *entry = services.take(name);
    if (entry && entry != service)
        displace(entry);
    service->server = nullptr;
    KaBus::cancelQueuedCalls(service, name);
    KaBus::retireService(service);
    if (entry && watched(this))
        KaBusWatchers::removed({name});

    const int index = findModule(name);
    if (index < 0)
        return;
    if (QPluginLoader *loader = std::exchange(modules[index].loader, nullptr))
        KaBus::unloadPlugin(loader);
}
