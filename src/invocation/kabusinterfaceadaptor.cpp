// Method invocation: KaBusInterfaceAdaptor, calling a target's methods with variant arguments.
#include <kabusinterfaceadaptor.h>

#include "kabuscallerror_p.h"
#include "kabusmetatype_p.h"
#include "kabusinvoke_p.h"
#include "kabusmethodlookup_p.h"

#include <QtCore/QDebug>
#include <QtCore/QVarLengthArray>

namespace {

// The storage to hand to the method for one parameter, or null when the argument does not hold
// the parameter's type. The meta-call casts these pointers blindly, so this check is what keeps
// a wrong argument from becoming a read of the wrong storage.
void *argumentStorage(int expected, const QVariant &arg)
{
    // A QVariant parameter takes the argument variant itself.
    if (expected == QMetaType::QVariant)
        return const_cast<QVariant *>(&arg);
    if (expected == QMetaType::UnknownType)
        return nullptr;

    const int actual = arg.userType();
    if (actual == expected)
        return const_cast<void *>(arg.constData());
    if (actual == QMetaType::UnknownType)
        return nullptr;

    const QMetaType::TypeFlags expectedFlags = KaBus::typeFlags(expected);

    // An int stands in for an enumeration of the same size: that is how enums travel in variants.
    // Only a value that the enumeration can hold, though.
    if (actual == QMetaType::Int && (expectedFlags & QMetaType::IsEnumeration)
        && KaBus::typeSize(expected) == int(sizeof(int))
        && KaBus::enumHolds(expected, *static_cast<const int *>(arg.constData())))
        return const_cast<void *>(arg.constData());

    // A QObject pointer whose object is of the parameter's class (or null) is a valid
    // argument; moc classes have QObject as their first base, so the pointer value is the same.
    if ((expectedFlags & QMetaType::PointerToQObject) && (KaBus::typeFlags(actual) & QMetaType::PointerToQObject)) {
        const QObject *object = *static_cast<QObject *const *>(arg.constData());
        const QMetaObject *parameterClass = KaBus::metaObjectForType(expected);
        if (!object || (parameterClass && object->metaObject()->inherits(parameterClass)))
            return const_cast<void *>(arg.constData());
    }
    return nullptr;
}

} // namespace

namespace KaBus {

QVariant invokeMethod(QObject *object, const QMetaMethod &method, const QList<QVariant> &args)
{
    if (!object)
        return KaBus::failTargetDestroyed(method);
    if (method.methodIndex() < 0)
        return KaBus::failForeignMethod(object, method);

    // The index goes to the target's meta-call unchanged, so it must mean the same method
    // there: the method has to come from the target's own class chain.
    const QMetaObject *targetClass = object->metaObject();
    const QMetaObject *methodClass = method.enclosingMetaObject();
    if (methodClass != targetClass && !targetClass->inherits(methodClass))
        return KaBus::failForeignMethod(object, method);

    const int parameterCount = method.parameterCount();
    if (parameterCount > args.size())
        return KaBus::failTooFewArguments(method, args.size());

    // argv[0] is the return slot, argv[1..n] the arguments; ten fit without touching the heap.
    QVarLengthArray<void *, 10> argv(parameterCount + 1);
    for (int i = 0; i < parameterCount; ++i) {
        int type = method.parameterType(i);
        if (type == QMetaType::UnknownType)
            type = KaBus::referencedTypeId(method, i); // rare: only reference parameters get here
        argv[i + 1] = argumentStorage(type, args.at(i));
        if (!argv[i + 1])
            return KaBus::failArgumentType(method, i, args.at(i));
    }

    QVariant result;
    argv[0] = nullptr;
    const int returnType = method.returnType();
    if (returnType == QMetaType::QVariant) {
        argv[0] = &result;
    } else if (returnType != QMetaType::Void && returnType != QMetaType::UnknownType) {
        result = KaBus::defaultReturnValue(method, returnType);
        if (result.isValid())
            argv[0] = result.data();
    }

    object->qt_metacall(QMetaObject::InvokeMetaMethod, method.methodIndex(), argv.data());
    // After the call, not before: calls that the method itself made must not outlive it here.
    KaBus::callSucceeded();
    return result;
}

} // namespace KaBus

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
    if (method.methodIndex() < 0) {
        qCritical() << "KaBusInterfaceAdaptor::invoke" << " no such slot: " << (name ? name : "");
        return KaBus::failNoSuchMethod(target.data(), name); // re-read: keeps object out of the hot path's registers
    }
    return invoke(method, args);
}

QObject *KaBusInterfaceAdaptor::targetObject() const
{
    return target.data();
}
