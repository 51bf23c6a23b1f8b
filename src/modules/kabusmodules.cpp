// Service modules: loading the plug-in that provides a service on first demand.
#include <kabusserver.h>

#include <kabusserviceplugin.h>

#include "invocation/kabuscallerror_p.h"
#include "modules/kabusmodulemetadata_p.h"
#include "registry/kabusactivity_p.h"

#include <QtCore/QLibrary>
#include <QtCore/QPluginLoader>

#include <algorithm>
#include <memory>

namespace {

// A module that registers other services than it declares still works, but a folder scan finds it
// under the wrong names; say so, for the developer who wrote the declaration.
void compareDeclaration(const QString &fileName, QStringList declared, QStringList registered)
{
    std::sort(declared.begin(), declared.end());
    declared.erase(std::unique(declared.begin(), declared.end()), declared.end());
    std::sort(registered.begin(), registered.end());
    if (declared == registered)
        return;
    qCWarning(KaBus::lcCalls).noquote()
        << QStringLiteral("module %1 declares the services [%2] but registered [%3]")
               .arg(fileName, declared.join(QLatin1String(", ")), registered.join(QLatin1String(", ")));
}

} // namespace

bool KaBusServer::loadService(const QString &name)
{
    using KaBus::CallError;
    using KaBus::CallErrorDetail;
    // initialize() is plug-in code on the stack, as a called method is.
    const KaBus::ActiveScope active;

    const int index = findModule(name);
    if (index < 0) {
        KaBus::failNoService(CallErrorDetail::NoModule, name);
        return false;
    }
    const QString fileName = modules.at(index).fileName;
    if (modules.at(index).loader || fileLoadedForOtherName(index)) {
        KaBus::failModule(CallError::ModuleAlreadyLoaded, CallErrorDetail::None, name, fileName);
        return false;
    }

    // A fresh loader per attempt: QPluginLoader remembers a failed load(), and a file that was
    // fixed meanwhile must get its chance on the next demand.
    auto loader = std::make_unique<QPluginLoader>(fileName);
    // Bind every symbol at load time: a file that cannot be fully linked is refused here, instead
    // of ending the process at its first call into a missing function.
    loader->setLoadHints(loader->loadHints() | QLibrary::ResolveAllSymbolsHint);
    if (!loader->load()) {
        KaBus::failModuleLoad(name, fileName, loader->errorString());
        return false;
    }

    QObject *root = loader->instance();
    KaBusServicePlugin *plugin = root ? qobject_cast<KaBusServicePlugin *>(root) : nullptr;
    if (!plugin) {
        KaBus::failModule(CallError::ModuleLacksInterface, root ? CallErrorDetail::None : CallErrorDetail::NoRootObject,
                          name, fileName);
        KaBus::unloadPlugin(loader.release());
        return false;
    }

    // Constructing the root object ran plug-in code, which may have changed the module table:
    // look the entry up again rather than trusting the old index.
    const int entry = findModule(name);
    if (entry < 0 || modules.at(entry).loader) {
        if (entry < 0)
            KaBus::failNoService(CallErrorDetail::NoModule, name);
        else
            KaBus::failModule(CallError::ModuleAlreadyLoaded, CallErrorDetail::None, name, fileName);
        KaBus::unloadPlugin(loader.release());
        return false;
    }

    // A module registered by its file alone may still declare its services; the check is the same.
    QStringList declared = modules.at(entry).declared;
    KaBus::ModuleDeclaration declaration;
    QString notDeclared;
    if (declared.isEmpty() && KaBus::readModuleDeclaration(loader->metaData(), &declaration, &notDeclared))
        declared = declaration.services;
    // The loader is stored before initialize(), so that a demand for this module from inside
    // initialize() finds it loaded and fails instead of loading it a second time.
    modules[entry].loader = loader.release();
    // Shares the table; the copy is made only if initialize() changes it.
    const QHash<QString, KaBusService *> before = services;
    const bool initialized = plugin->initialize();
    if (!declared.isEmpty()) {
        QStringList registered;
        for (auto it = services.cbegin(); it != services.cend(); ++it) {
            if (before.value(it.key()) != it.value())
                registered.append(it.key());
        }
        compareDeclaration(fileName, declared, registered);
    }
    if (initialized)
        return true;
    KaBus::failModule(CallError::ModuleInitializeFailed, CallErrorDetail::None, name, fileName);
    return false;
}

// A folder scan registers a file once per service it declares. Loading it for one of them loads
// it for all: its initialize() ran, and a second loader would only run it again on the same root.
bool KaBusServer::fileLoadedForOtherName(int index) const
{
    const ModuleEntry &module = modules.at(index);
    if (module.declared.isEmpty())
        return false;
    return std::any_of(modules.cbegin(), modules.cend(), [&module](const ModuleEntry &other) {
        return other.loader && other.fileName == module.fileName && !other.declared.isEmpty();
    });
}

KaBusService *KaBusServer::provideService(const QString &name)
{
    if (KaBusService *service = serviceOf(name))
        return service;
    if (!loadService(name))
        return nullptr; // loadService() recorded why
    if (KaBusService *service = serviceOf(name))
        return service;
    const int module = findModule(name);
    KaBus::failNoService(KaBus::CallErrorDetail::NothingProvided, name,
                         module < 0 ? nullptr : &modules.at(module).fileName);
    return nullptr;
}

bool KaBusServer::loadModule(const QString &name)
{
    if (provideService(name)) {
        KaBus::callSucceeded();
        return true;
    }
    // A module may create its service and still report failure: a call fails then, with that
    // reason, but the service is there.
    return serviceOf(name) != nullptr;
}
