// Method invocation: KaBusInterfaceAdaptor, which finds a target's method by its bare name and
// calls it through the target's meta-call entry with variant arguments. The whole road of a call
// by name is in this file; kabusmocdata_p.h reads moc's tables for it.
#include <kabusinterfaceadaptor.h>

#include "kabuscallerror_p.h"
#include "kabusinvoke_p.h"
#include "kabusmetatype_p.h"
#include "kabusmocdata_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QDebug>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>

#include <cstring>
#include <memory>
#include <new>
#include <typeinfo>

namespace KaBus {

namespace {

// A method that the by-name lookup found, with both of its indexes and, from readable tables, its
// types: the meta-method form, which the lookup hands it to through the vtable, would otherwise
// find them again from the QMetaMethod, which costs two walks of the class chain on Qt 5.
struct FoundMethod
{
    const QObject *object = nullptr; // the target whose class chain was searched
    const QMetaObject *methodClass = nullptr;
    int methodIndex = -1;
    int classMethodIndex = -1;
    // moc's types of the method and its parameter count, when its class's tables are readable.
    const uint *types = nullptr;
    int parameterCount = 0;

    // Made only when asked for: an adaptor that is no subclass calls without it.
    const QMetaMethod &metaMethod()
    {
        if (!method.isValid())
            method = methodClass->method(methodIndex);
        return method;
    }
    QMetaMethod method;
};

// The lookup itself: false when nothing matches.
inline bool findMethod(const QObject *object, const MocData::Name &name, FoundMethod &found)
{
    const QMetaObject *const floor = &QObject::staticMetaObject;
    found.object = object;

    // Walk each class of the chain once, top class first and each class's methods from the
    // highest index down: that is the global downward scan, and a subclass's method hides a
    // base method of the same name. QObject's own methods are never candidates.
    for (const QMetaObject *mo = object->metaObject(); mo && mo != floor; mo = mo->superClass()) {
        if (MocData::isReadable(mo)) {
            const int local = MocData::lastMethodNamed(mo, name);
            if (local < 0)
                continue;
            const uint *record = MocData::methodRecord(mo, local);
            found.methodClass = mo;
            found.classMethodIndex = local;
            found.methodIndex = mo->methodOffset() + local;
            found.types = MocData::types(mo, record);
            found.parameterCount = MocData::parameterCount(record);
            return true;
        }
        const int offset = mo->methodOffset();
        for (int index = mo->methodCount() - 1; index >= offset; --index) {
            const QMetaMethod method = mo->method(index);
            const QByteArray methodName = method.name(); // raw view of the meta-object's strings, no copy
            if (methodName.size() == name.length && std::memcmp(methodName.constData(), name.data, size_t(name.length)) == 0) {
                found.method = method;
                found.methodClass = mo;
                found.methodIndex = index;
                found.classMethodIndex = index - offset;
                return true;
            }
        }
    }
    return false;
}

// The method that invoke(const char *) found, while it calls the meta-method form with it; null
// otherwise. A plain pointer with a constant initializer, read without a TLS guard.
#if defined(__GNUC__) && defined(__ELF__)
thread_local const FoundMethod *handedOver __attribute__((tls_model("initial-exec"))) = nullptr;
#else
thread_local const FoundMethod *handedOver = nullptr;
#endif

// Hands found over for its lifetime; an override may call the lookup again meanwhile.
class HandOver
{
public:
    explicit HandOver(const FoundMethod &found)
        : previous(handedOver)
    {
        handedOver = &found;
    }
    ~HandOver() { handedOver = previous; }
    HandOver(const HandOver &) = delete;
    HandOver &operator=(const HandOver &) = delete;

private:
    const FoundMethod *previous;
};

// Set on an adaptor made without an object, so that a call tells "none was given" from "it was
// destroyed": the guard reads null in both cases. Only such adaptors pay for it.
constexpr char noObjectProperty[] = "_kabus_noObject";

template <typename Method>
Q_DECL_COLD_FUNCTION QVariant failWithoutTarget(const QObject *adaptor, const Method &method)
{
    if (adaptor->property(noObjectProperty).toBool())
        return failNoObject(method);
    return failTargetDestroyed(method);
}

} // namespace

QMetaMethod findMethodByName(const QObject *object, const char *name)
{
    FoundMethod found;
    if (!object || !name || !findMethod(object, MocData::Name(name), found))
        return QMetaMethod();
    return found.metaMethod();
}

namespace {

void *convertibleArgumentStorage(int expected, int actual, const QVariant &arg, const QMetaMethod &method, int index);

// The storage to hand to the method for one parameter, or null when the argument does not hold
// the parameter's type. The meta-call casts these pointers blindly, so this check is what keeps
// a wrong argument from becoming a read of the wrong storage.
inline void *argumentStorage(int expected, const QVariant &arg, const QMetaMethod &method, int index)
{
    // A QVariant parameter takes the argument variant itself.
    if (expected == QMetaType::QVariant)
        return const_cast<QVariant *>(&arg);
    // Public accessors only, never the variant's own layout: that changes between Qt releases.
    const int actual = arg.userType();
    if (actual == expected && expected != QMetaType::UnknownType)
        return const_cast<void *>(arg.constData());
    return convertibleArgumentStorage(expected, actual, arg, method, index);
}

// What a call needs to know of a method: its parameter count and declared types, read from
// moc's tables when their layout is known and through QMetaMethod otherwise.
class Signature
{
public:
    // False for anything that is not a method of its class (a constructor).
    bool resolve(const QMetaMethod &method, int classMethodIndex)
    {
        const QMetaObject *methodClass = method.enclosingMetaObject();
        if (KaBus::MocData::isReadable(methodClass)) {
            if (classMethodIndex < 0 || classMethodIndex >= KaBus::MocData::methodCount(methodClass))
                return false;
            const uint *record = KaBus::MocData::methodRecord(methodClass, classMethodIndex);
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

    // For a method found in readable tables, when no QMetaMethod is at hand: method stands in,
    // and is read only for types that moc could not name by id.
    void resolve(const QMetaMethod &method, const uint *types, int count)
    {
        this->method = &method;
        this->types = types;
        parameterCount = count;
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

    // Whether the return type is one that moc named by its id.
    bool returnTypeIsBuiltIn() const { return types && !(types[0] & KaBus::MocData::UnresolvedType); }
    const QMetaMethod &metaMethod() const { return *method; }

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
// classChecked: the method was found in the target's own class chain a moment ago.
inline bool prepare(QObject *object, const QMetaMethod &method, int classMethodIndex, const QList<QVariant> &args,
                    Signature &signature, ArgumentVector &argv, bool classChecked = false)
{
    // The callers have made sure that object is not null and method is valid. Failures are
    // recorded for lastCallError() by cold, out-of-line functions, so that the success path
    // keeps its frame.
    // The index goes to the target's meta-call unchanged, so it must mean the same method
    // there: the method has to come from the target's own class chain.
    if (!classChecked) {
        const QMetaObject *targetClass = object->metaObject();
        const QMetaObject *methodClass = method.enclosingMetaObject();
        if (methodClass != targetClass && !targetClass->inherits(methodClass)) {
            KaBus::failForeignMethod(object, method);
            return false;
        }
    }
    if (!signature.resolve(method, classMethodIndex)) {
        KaBus::failForeignMethod(object, method);
        return false;
    }
    const int parameterCount = signature.parameterCount;
    if (parameterCount > args.size()) {
        KaBus::failTooFewArguments(method, int(args.size()));
        return false;
    }

    if (!argv.allocate(parameterCount + 1))
        return false;
    void **const arguments = argv.data() + 1;
    auto value = args.cbegin();
    for (int i = 0; i < parameterCount; ++i, ++value) {
        void *const storage = argumentStorage(signature.parameterType(i), *value, method, i);
        if (!storage) {
            KaBus::failArgumentType(method, i, *value);
            return false;
        }
        arguments[i] = storage;
    }
    return true;
}

// The storage for parameter index of method whose type the argument does not hold exactly: an
// int for an enumeration, a QObject pointer for a pointer to one of its base classes, or the
// referenced type of a reference parameter ("int&"), for which the meta-object has no type id.
// Null when the argument does not fit. Out of line: the common call never gets here.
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

// prepare() for a found method with readable tables, a return type that moc named by its id and
// arguments of exactly the parameters' types; false for anything else, which takes prepare().
inline bool prepareExact(FoundMethod &found, const QList<QVariant> &args, Signature &signature, ArgumentVector &argv)
{
    if (!found.types || found.parameterCount > args.size() || (found.types[0] & MocData::UnresolvedType)
        || !argv.allocate(found.parameterCount + 1))
        return false;
    signature.resolve(found.method, found.types, found.parameterCount);
    return MocData::exactArguments(found.types, found.parameterCount, args, argv.data() + 1);
}

} // namespace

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

bool invokeMethodDiscardingResult(QObject *object, const QMetaMethod &method, int methodIndex,
                                  int classMethodIndex, const QList<QVariant> &args)
{
    // A subscription's receiver was live and its method valid when the walk took the record.
    Signature signature;
    ArgumentVector argv;
    if (!prepare(object, method, classMethodIndex, args, signature, argv))
        return false;
    // Every meta-call takes a null return slot: the method runs and its value is dropped.
    argv[0] = nullptr;
    object->qt_metacall(QMetaObject::InvokeMetaMethod, methodIndex, argv.data());
    return true;
}

const uint *methodTypes(const QMetaMethod &method, int classMethodIndex, int *parameterCount)
{
    const QMetaObject *methodClass = method.enclosingMetaObject();
    if (!methodClass || !MocData::isReadable(methodClass) || classMethodIndex < 0
        || classMethodIndex >= MocData::methodCount(methodClass))
        return nullptr;
    const uint *record = MocData::methodRecord(methodClass, classMethodIndex);
    *parameterCount = MocData::parameterCount(record);
    return MocData::types(methodClass, record);
}


} // namespace KaBus

KaBusInterfaceAdaptor::KaBusInterfaceAdaptor(QObject *object)
    : target(object)
{
    if (!object)
        setProperty(KaBus::noObjectProperty, true);
}

KaBusInterfaceAdaptor::~KaBusInterfaceAdaptor() = default;

QVariant KaBusInterfaceAdaptor::invoke(const QMetaMethod &method, const QList<QVariant> &args)
{
    QObject *object = target.data();
    if (!object)
        return KaBus::failWithoutTarget(this, method);
    // Called by invoke(const char *) with what it found, the indexes are known and the class
    // checked: that saves a tenth of a call on Qt 5, where finding them costs three walks of
    // the class chain.
    int methodIndex;
    int local;
    bool classChecked = false;
    const KaBus::FoundMethod *found = KaBus::handedOver;
    if (found && found->object == object && found->method == method) {
        methodIndex = found->methodIndex;
        local = found->classMethodIndex;
        classChecked = true;
    } else {
        if (!method.isValid())
            return KaBus::failForeignMethod(object, method);
        // Both indexes with one walk of the class chain (methodIndex() takes one of its own).
        const int offset = method.enclosingMetaObject()->methodOffset();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        local = method.relativeMethodIndex();
#else
        local = method.methodIndex() - offset;
#endif
        methodIndex = offset + local;
    }
    KaBus::Signature signature;
    KaBus::ArgumentVector argv;
    if (!KaBus::prepare(object, method, local, args, signature, argv, classChecked))
        return QVariant();
    return KaBus::callForResult(object, methodIndex, signature, argv);
}

QVariant KaBusInterfaceAdaptor::invoke(const char *name, const QList<QVariant> &args)
{
    const QObject *object = target.data();
    if (!object)
        return KaBus::failWithoutTarget(this, name);

    KaBus::FoundMethod found;
    if (!name || !KaBus::findMethod(object, KaBus::MocData::Name(name), found)) {
        qCritical() << "KaBusInterfaceAdaptor::invoke" << " no such slot: " << (name ? name : "");
        return KaBus::failNoSuchMethod(target.data(), name); // re-read: keeps object out of the hot path's registers
    }
    // An adaptor that is no subclass has no override of the meta-method form: the call is made
    // as that form would make it, without the QMetaMethod it takes (a seventh of a call on Qt 5).
    if (typeid(*this) == typeid(KaBusInterfaceAdaptor)) {
        KaBus::Signature signature;
        KaBus::ArgumentVector argv;
        if (KaBus::prepareExact(found, args, signature, argv))
            return KaBus::callForResult(target.data(), found.methodIndex, signature, argv);
    }
    const KaBus::HandOver handOver(found);
    return invoke(found.metaMethod(), args);
}

void KaBusInterfaceAdaptor::setLastCallError(KaBusServer::CallError code, const QString &message)
{
    KaBus::failVerbatim(KaBus::CallError(code), message);
}

QObject *KaBusInterfaceAdaptor::targetObject() const
{
    return target.data();
}
