// Method invocation: calling a meta-method of an object with variant arguments.
#include "kabusinvoke_p.h"

#include "kabusmetatype_p.h"
#include "kabusmocdata_p.h"

#include <QtCore/QMetaObject>
#include <QtCore/QObject>

#include <memory>
#include <new>

namespace {

// The storage for a parameter whose type the argument does not hold exactly: an int for an
// enumeration, or a QObject pointer for a pointer to one of its base classes. Null when the
// argument does not fit.
Q_NEVER_INLINE void *convertibleArgumentStorage(int expected, int actual, const QVariant &arg)
{
    if (expected == QMetaType::UnknownType || actual == QMetaType::UnknownType)
        return nullptr;

    const QMetaType::TypeFlags expectedFlags = KaBus::typeFlags(expected);

    // An int stands in for an enumeration of the same size: that is how enums travel in variants.
    if (actual == QMetaType::Int && (expectedFlags & QMetaType::IsEnumeration)
        && KaBus::typeSize(expected) == int(sizeof(int)))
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

// The storage to hand to the method for one parameter, or null when the argument does not hold
// the parameter's type. The meta-call casts these pointers blindly, so this check is what keeps
// a wrong argument from becoming a read of the wrong storage.
inline void *argumentStorage(int expected, const QVariant &arg)
{
    // A QVariant parameter takes the argument variant itself.
    if (expected == QMetaType::QVariant)
        return const_cast<QVariant *>(&arg);
    const int actual = KaBus::variantType(arg);
    if (actual == expected && expected != QMetaType::UnknownType)
        return const_cast<void *>(KaBus::variantStorage(arg));
    return convertibleArgumentStorage(expected, actual, arg);
}

bool isScalar(int type)
{
    switch (type) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// What a call needs to know of a method: its parameter count and declared types, read from
// moc's tables when their layout is known and through QMetaMethod otherwise.
class Signature
{
public:
    // False for anything that is not a method of its class (a constructor).
    bool resolve(const QMetaMethod &method, int local)
    {
        const QMetaObject *methodClass = method.enclosingMetaObject();
        if (KaBus::MocData::isReadable(methodClass)) {
            if (local < 0 || local >= KaBus::MocData::methodCount(methodClass))
                return false;
            const uint *record = KaBus::MocData::methodRecord(methodClass, local);
            parameterCount = KaBus::MocData::parameterCount(record);
            types = KaBus::MocData::types(methodClass, record);
        } else {
            if (method.methodType() == QMetaMethod::Constructor)
                return false;
            parameterCount = method.parameterCount();
        }
        this->method = &method;
        return true;
    }

    int parameterType(int i) const
    {
        if (types && !(types[i + 1] & KaBus::MocData::UnresolvedType))
            return int(types[i + 1]);
        return method->parameterType(i);
    }

    int returnType() const
    {
        if (types && !(types[0] & KaBus::MocData::UnresolvedType))
            return int(types[0]);
        return method->returnType();
    }

    // A variant holding a default value of returnType, or an invalid one when the type cannot
    // be constructed.
    QVariant defaultReturnValue(int returnType) const
    {
        // The common scalars are made directly: the same variant as the meta-type registry
        // would make, without the trip through it.
        switch (returnType) {
        case QMetaType::Bool:
            return QVariant(false);
        case QMetaType::Int:
            return QVariant(int(0));
        case QMetaType::UInt:
            return QVariant(uint(0));
        case QMetaType::LongLong:
            return QVariant(qlonglong(0));
        case QMetaType::ULongLong:
            return QVariant(qulonglong(0));
        case QMetaType::Double:
            return QVariant(double(0));
        case QMetaType::Float:
            return QVariant(float(0));
        default:
            break;
        }
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        if (types && !(types[0] & KaBus::MocData::UnresolvedType))
            return QVariant(QMetaType(returnType));
#endif
        return KaBus::defaultReturnValue(*method, returnType);
    }

    int parameterCount = 0;

private:
    const QMetaMethod *method = nullptr;
    const uint *types = nullptr;
};

// The meta-call's argument vector: argv[0] is the return slot, argv[1..n] the arguments. Ten
// pointers fit in the call's own frame; only longer vectors go to the heap.
class ArgumentVector
{
public:
    bool allocate(int size)
    {
        if (size <= InlineSize) {
            pointers = inlinePointers;
            return true;
        }
        heapPointers.reset(new (std::nothrow) void *[size_t(size)]);
        pointers = heapPointers.get();
        return pointers != nullptr;
    }
    void *&operator[](int i) { return pointers[i]; }
    void **data() { return pointers; }

private:
    static constexpr int InlineSize = 10;
    void **pointers = nullptr;
    std::unique_ptr<void *[]> heapPointers;
    void *inlinePointers[InlineSize];
};

// Everything up to the meta-call: checks that the call can be made and fills argv[1..n].
Q_ALWAYS_INLINE bool prepare(QObject *object, const QMetaMethod &method, int classMethodIndex,
                             const QList<QVariant> &args, Signature &signature, ArgumentVector &argv)
{
    if (!object || !method.isValid())
        return false;

    // The index goes to the target's meta-call unchanged, so it must mean the same method
    // there: the method has to come from the target's own class chain.
    const QMetaObject *targetClass = object->metaObject();
    const QMetaObject *methodClass = method.enclosingMetaObject();
    if (methodClass != targetClass && !targetClass->inherits(methodClass))
        return false;

    if (!signature.resolve(method, classMethodIndex))
        return false;
    const int parameterCount = signature.parameterCount;
    if (parameterCount > args.size())
        return false;

    if (!argv.allocate(parameterCount + 1))
        return false;
    for (int i = 0; i < parameterCount; ++i) {
        argv[i + 1] = argumentStorage(signature.parameterType(i), args.at(i));
        if (!argv[i + 1])
            return false;
    }
    return true;
}

QVariant callForResult(QObject *object, int methodIndex, const Signature &signature, ArgumentVector &argv)
{
    const int returnType = signature.returnType();
    const bool returnsValue = returnType != QMetaType::Void && returnType != QMetaType::UnknownType
        && returnType != QMetaType::QVariant;
    QVariant result = returnsValue ? signature.defaultReturnValue(returnType) : QVariant();
    if (returnType == QMetaType::QVariant)
        argv[0] = &result;
    else if (isScalar(returnType))
        argv[0] = const_cast<void *>(result.constData()); // unshared, and not null already
    else if (result.isValid())
        argv[0] = result.data();
    else
        argv[0] = nullptr;

    object->qt_metacall(QMetaObject::InvokeMetaMethod, methodIndex, argv.data());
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
    if (!method.isValid())
        return QVariant();
    // Both indexes with one walk of the class chain (methodIndex() takes one of its own).
    const int offset = method.enclosingMetaObject()->methodOffset();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const int local = method.relativeMethodIndex();
#else
    const int local = method.methodIndex() - offset;
#endif
    Signature signature;
    ArgumentVector argv;
    if (!prepare(object, method, local, args, signature, argv))
        return QVariant();
    return callForResult(object, offset + local, signature, argv);
}

bool invokeMethodDiscardingResult(QObject *object, const QMetaMethod &method, int methodIndex, int classMethodIndex,
                                  const QList<QVariant> &args)
{
    Signature signature;
    ArgumentVector argv;
    if (!prepare(object, method, classMethodIndex, args, signature, argv))
        return false;
    // Every meta-call takes a null return slot: the method runs and its value is dropped.
    argv[0] = nullptr;
    object->qt_metacall(QMetaObject::InvokeMetaMethod, methodIndex, argv.data());
    return true;
}

} // namespace KaBus
