// Method invocation: calling a meta-method of an object with variant arguments.
#include "kabusinvoke_p.h"

#include <QtCore/QMetaObject>
#include <QtCore/QObject>

namespace KaBus {
namespace Invocation {

// See the declaration: the slow half of the argument check.
void *convertibleArgumentStorage(int expected, int actual, const QVariant &arg, const QMetaMethod &method, int index)
{
    if (expected == QMetaType::UnknownType) {
        const int referenced = KaBus::referencedTypeId(method, index);
        return referenced == QMetaType::UnknownType ? nullptr : argumentStorage(referenced, arg, method, index);
    }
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

} // namespace Invocation
} // namespace KaBus

namespace {

using KaBus::Invocation::ArgumentVector;
using KaBus::Invocation::Signature;

// The variant that the meta-call writes a non-scalar result into: a default value of returnType,
// or an invalid variant when the type cannot be constructed.
QVariant resultHolder(const Signature &signature, int returnType)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    if (signature.returnTypeIsBuiltIn())
        return QVariant(QMetaType(returnType));
#endif
    return KaBus::defaultReturnValue(signature.metaMethod(), returnType);
}

void call(QObject *object, int methodIndex, ArgumentVector &argv)
{
    object->qt_metacall(QMetaObject::InvokeMetaMethod, methodIndex, argv.data());
    // After the call, not before: calls that the method itself made must not outlive it here.
    KaBus::callSucceeded();
}

// The common scalars come back in a plain local, wrapped once the method has returned: the same
// variant as a default-constructed holder gives, without asking that holder for its storage
// (an out-of-line call on Qt 5).
template <typename T>
QVariant callForScalar(QObject *object, int methodIndex, ArgumentVector &argv)
{
    T value = T();
    argv[0] = &value;
    call(object, methodIndex, argv);
    return QVariant(value);
}

QVariant callForResult(QObject *object, int methodIndex, const Signature &signature, ArgumentVector &argv)
{
    const int returnType = signature.returnType();
    switch (returnType) {
    case QMetaType::Bool:
        return callForScalar<bool>(object, methodIndex, argv);
    case QMetaType::Int:
        return callForScalar<int>(object, methodIndex, argv);
    case QMetaType::UInt:
        return callForScalar<uint>(object, methodIndex, argv);
    case QMetaType::LongLong:
        return callForScalar<qlonglong>(object, methodIndex, argv);
    case QMetaType::ULongLong:
        return callForScalar<qulonglong>(object, methodIndex, argv);
    case QMetaType::Double:
        return callForScalar<double>(object, methodIndex, argv);
    case QMetaType::Float:
        return callForScalar<float>(object, methodIndex, argv);
    default:
        break;
    }

    const bool returnsValue = returnType != QMetaType::Void && returnType != QMetaType::UnknownType
        && returnType != QMetaType::QVariant;
    QVariant result = returnsValue ? resultHolder(signature, returnType) : QVariant();
    if (returnType == QMetaType::QVariant)
        argv[0] = &result;
    else if (result.isValid())
        argv[0] = result.data();
    else
        argv[0] = nullptr;
    call(object, methodIndex, argv);
    return result;
}

} // namespace

namespace KaBus {

int classMethodIndex(const QMetaMethod &method)
{
    if (!method.isValid())
        return -1;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return method.relativeMethodIndex();
#else
    return method.methodIndex() - method.enclosingMetaObject()->methodOffset();
#endif
}

QVariant invokeMethod(QObject *object, const QMetaMethod &method, const QList<QVariant> &args)
{
    if (!object)
        return KaBus::failTargetDestroyed(method);
    if (!method.isValid())
        return KaBus::failForeignMethod(object, method);
    // Both indexes with one walk of the class chain (methodIndex() takes one of its own).
    const int offset = method.enclosingMetaObject()->methodOffset();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const int local = method.relativeMethodIndex();
#else
    const int local = method.methodIndex() - offset;
#endif
    Signature signature;
    ArgumentVector argv;
    if (!Invocation::prepare(object, method, local, args, signature, argv))
        return QVariant();
    return callForResult(object, offset + local, signature, argv);
}

} // namespace KaBus
