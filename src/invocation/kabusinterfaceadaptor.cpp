// Method invocation: KaBusInterfaceAdaptor, calling a target's methods with variant arguments.
#include <kabusinterfaceadaptor.h>

#include "kabuscallerror_p.h"
#include "kabusinvoke_p.h"
#include "kabusmethodlookup_p.h"

#include <QtCore/QDebug>

KaBusInterfaceAdaptor::KaBusInterfaceAdaptor(QObject *object)
    : target(object)
{
}

KaBusInterfaceAdaptor::~KaBusInterfaceAdaptor() = default;

QVariant KaBusInterfaceAdaptor::invoke(const QMetaMethod &method, const QList<QVariant> &args)
{
    return KaBus::invokeMethod(target.data(), method, args);
}

QVariant KaBusInterfaceAdaptor::invoke(const char *name, const QList<QVariant> &args)
{
    const QObject *object = target.data();
    if (!object)
        return KaBus::failTargetDestroyed(name);

    const QMetaMethod method = KaBus::findMethodByName(object, name);
    if (!method.isValid()) {
        qCritical() << "KaBusInterfaceAdaptor::invoke" << " no such slot: " << (name ? name : "");
        return KaBus::failNoSuchMethod(target.data(), name); // re-read: keeps object out of the hot path's registers
    }
    return invoke(method, args);
}

void KaBusInterfaceAdaptor::setLastCallError(KaBusServer::CallError code, const QString &message)
{
    KaBus::failVerbatim(KaBus::CallError(code), message);
}

QObject *KaBusInterfaceAdaptor::targetObject() const
{
    return target.data();
}
