// Service modules: loading the plug-in that provides a service on first demand.
#include <kabusserver.h>

#include <kabusserviceplugin.h>

#include "invocation/kabuscallerror_p.h"

#include <QtCore/QPluginLoader>

#include <memory>

bool KaBusServer::loadService(const QString &name)
{
    using KaBus::CallError;
    using KaBus::CallErrorDetail;

    const int index = findModule(name);
    if (index < 0) {
        KaBus::failNoService(CallErrorDetail::NoModule, name);
        return false;
    }
    const QString fileName = modules.at(index).fileName;
    if (modules.at(index).loader) {
        KaBus::failModule(CallError::ModuleAlreadyLoaded, CallErrorDetail::None, name, fileName);
        return false;
    }

    // A fresh loader per attempt: QPluginLoader remembers a failed load(), and a file that was
    // fixed meanwhile must get its chance on the next demand.
    auto loader = std::make_unique<QPluginLoader>(fileName);
    if (!loader->load()) {
        KaBus::failModuleLoad(name, fileName, loader->errorString());
        return false;
    }

    QObject *root = loader->instance();
    KaBusServicePlugin *plugin = root ? qobject_cast<KaBusServicePlugin *>(root) : nullptr;
    if (!plugin) {
        KaBus::failModule(CallError::ModuleLacksInterface, root ? CallErrorDetail::None : CallErrorDetail::NoRootObject,
                          name, fileName);
        loader->unload();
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
        loader->unload();
        return false;
    }

    // The loader is stored before initialize(), so that a demand for this module from inside
    // initialize() finds it loaded and fails instead of loading it a second time.
    modules[entry].loader = loader.release();
    if (plugin->initialize())
        return true;
    KaBus::failModule(CallError::ModuleInitializeFailed, CallErrorDetail::None, name, fileName);
    return false;
}
