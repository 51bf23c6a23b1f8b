// Service registry: read-only views of the tables, and the reason why the last call failed.
#include <kabusserver.h>

#include <kabusinterfaceadaptor.h>
#include <kabusservice.h>

#include "invocation/kabuscallerror_p.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <utility>

// The record below the bus keeps its own copy of the codes; they must stay the same numbers.
#define KABUS_SAME_CODE(code) \
    static_assert(int(KaBusServer::code) == int(KaBus::CallError::code), "KaBusServer::" #code " is out of step")
// Each assertion fails the build if a KaBusServer::CallError code and its KaBus::CallError twin
// differ in number. lastCallError() and callErrorName() cast between the two directly.
KABUS_SAME_CODE(NoError);
KABUS_SAME_CODE(NoSuchService);
KABUS_SAME_CODE(ModuleLoadFailed);
KABUS_SAME_CODE(ModuleLacksInterface);
KABUS_SAME_CODE(ModuleInitializeFailed);
KABUS_SAME_CODE(ModuleAlreadyLoaded);
KABUS_SAME_CODE(NoSuchInterface);
KABUS_SAME_CODE(NoSuchMethod);
KABUS_SAME_CODE(TooFewArguments);
KABUS_SAME_CODE(ArgumentTypeMismatch);
KABUS_SAME_CODE(TargetDestroyed);
KABUS_SAME_CODE(RemoteCallFailed);
KABUS_SAME_CODE(NoSuchProperty);
KABUS_SAME_CODE(PropertyNotWritable);
#undef KABUS_SAME_CODE

QStringList KaBusServer::serviceNames() const
{
    // The names are sorted so callers get them in string order, whatever order the table keeps.
    QStringList names = services.keys();
    std::sort(names.begin(), names.end());
    return names;
}

QList<KaBusModuleInfo> KaBusServer::registeredModules() const
{
    QList<KaBusModuleInfo> result;
    result.reserve(modules.size());
    for (int i = 0; i < modules.size(); ++i) {
        const ModuleEntry &module = modules.at(i);
        // A module counts as loaded when it holds its own loader, or when fileLoadedForOtherName()
        // reports its file loaded under another name.
        result.append(KaBusModuleInfo{module.name, module.fileName, module.loader || fileLoadedForOtherName(i),
                                      module.version, module.description});
    }
    return result;
}

const KaBusService *KaBusServer::service(const QString &name) const
{
    // Gives null for an unknown name.
    return services.value(name, nullptr);
}

KaBusServer::CallError KaBusServer::lastCallError()
{
    // Reads KaBus::lastCallError, the invocation code's record of the last call's outcome, and
    // casts it to the public enum; the assertions above keep the numbers equal.
    return CallError(KaBus::lastCallError);
}

QString KaBusServer::lastCallErrorString()
{
    return KaBus::callErrorString();
}

KaBusCallFailure KaBusServer::lastCallFailure()
{
    // The module and remote-error fields are moved out of the returned record; error and message
    // come from the two functions above.
    KaBus::CallErrorFields fields = KaBus::callErrorFields();
    KaBusCallFailure failure;
    failure.error = lastCallError();
    failure.message = lastCallErrorString();
    failure.moduleName = std::move(fields.moduleName);
    failure.moduleFile = std::move(fields.moduleFile);
    failure.moduleError = std::move(fields.moduleError);
    failure.remoteErrorName = std::move(fields.remoteErrorName);
    return failure;
}

QLatin1String KaBusServer::callErrorName(CallError error)
{
    return QLatin1String(KaBus::callErrorName(KaBus::CallError(error)));
}

QDebug operator<<(QDebug debug, KaBusServer::CallError error)
{
    const QDebugStateSaver saver(debug);
    const QLatin1String name = KaBusServer::callErrorName(error);
    // A code with no name prints as KaBusServer::CallError(n). A named one prints unquoted, as
    // KaBusServer::NoSuchService. The state saver restores the stream's spacing and quoting
    // afterwards.
    if (name.isEmpty())
        debug.nospace() << "KaBusServer::CallError(" << int(error) << ')';
    else
        debug.nospace().noquote() << "KaBusServer::" << name;
    return debug;
}

QStringList KaBusService::interfaceNames() const
{
    QStringList names = interfaces.keys();
    std::sort(names.begin(), names.end());
    return names;
}

QObject *KaBusService::interfaceObject(const QString &name) const
{
    const KaBusInterfaceAdaptor *adaptor = interfaces.value(name, nullptr);
    // Returns the adaptor's target object rather than the adaptor, and null when the interface
    // name is unknown.
    return adaptor ? adaptor->targetObject() : nullptr;
}
