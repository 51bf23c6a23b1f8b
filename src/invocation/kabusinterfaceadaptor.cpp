// Method invocation: KaBusInterfaceAdaptor, which calls a target's method by its bare name with
// variant arguments. invoke(name) finds the method in the class's index (kabusmethodindex.cpp)
// and hands it to invoke(method) through the vtable; invoke(method) checks the arguments against
// the method's types and calls the target's meta-call entry.
#include <kabusinterfaceadaptor.h>

#include "kabuscallerror_p.h"
#include "kabusinvoke_p.h"
#include "kabusmetatype_p.h"
#include "kabusmethodindex_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QDebug>
#include <QtCore/QMetaObject>
#include <QtCore/QMetaProperty>
#include <QtCore/QObject>

#include <memory>
#include <new>
#include <typeinfo>

namespace KaBus {

namespace {

// The lookup without an index, for a thread that is ending: every method from the highest index
// down to QObject's own, which are never candidates.
QMetaMethod scanForMethod(const QMetaObject *mo, const char *name)
{
    const QByteArray wanted = QByteArray::fromRawData(name, int(qstrlen(name)));
    for (int index = mo->methodCount() - 1; index >= QObject::staticMetaObject.methodCount(); --index) {
        const QMetaMethod method = mo->method(index);
        if (method.name() == wanted)
            return method;
    }
    return QMetaMethod();
}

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

void *convertibleArgumentStorage(int expected, int actual, const QVariant &arg, const QMetaMethod &method, int index);

// The storage to hand to the method for one parameter, or null when the argument does not hold
// the parameter's type. The meta-call casts these pointers blindly, so this check is what keeps
// a wrong argument from becoming a read of the wrong storage.
void *argumentStorage(int expected, const QVariant &arg, const QMetaMethod &method, int index)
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

// The storage for parameter index of method whose type the argument does not hold exactly: an
// int for an enumeration, a QObject pointer for a pointer to one of its base classes, or the
// referenced type of a reference parameter ("int&"), for which the meta-object has no type id.
// Null when the argument does not fit.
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

    // A private copy of argument i of count for a reference parameter to write into, kept as long
    // as this vector.
    QVariant &ownCopy(int i, int count, const QVariant &arg)
    {
        if (!copies)
            copies.reset(new QVariant[size_t(count)]);
        copies[i] = arg;
        copies[i].detach();
        return copies[i];
    }

    static constexpr int InlineSize = 10;

private:
    void **pointers = nullptr;
    std::unique_ptr<void *[]> heapPointers;
    std::unique_ptr<QVariant[]> copies;
    void *inlinePointers[InlineSize];
};

// Checks that method can be called on object with args, converting what may be converted, and
// fills argv[1..n]; records why not and returns false otherwise. The road of every call that
// the index does not carry: conversions, failures, methods of foreign classes.
bool prepare(QObject *object, const QMetaMethod &method, const QList<QVariant> &args, ArgumentVector &argv)
{
    // The index goes to the target's meta-call unchanged, so it must mean the same method
    // there: the method has to come from the target's own class chain.
    const QMetaObject *targetClass = object->metaObject();
    const QMetaObject *methodClass = method.enclosingMetaObject();
    if (!method.isValid() || method.methodType() == QMetaMethod::Constructor
        || (methodClass != targetClass && !targetClass->inherits(methodClass))) {
        KaBus::failForeignMethod(object, method);
        return false;
    }
    const int parameterCount = method.parameterCount();
    if (parameterCount > args.size()) {
        KaBus::failTooFewArguments(method, int(args.size()));
        return false;
    }

    if (!argv.allocate(parameterCount + 1))
        return false;
    for (int i = 0; i < parameterCount; ++i) {
        const int expected = method.parameterType(i);
        const QVariant *arg = &args.at(i);
        // A reference parameter writes into the caller's own variant, unless that write would
        // reach another list or variant sharing its storage: then into a copy that is dropped.
        if (expected == QMetaType::UnknownType && !(args.isDetached() && arg->isDetached()))
            arg = &argv.ownCopy(i, parameterCount, *arg);
        void *const storage = argumentStorage(expected, *arg, method, i);
        if (!storage) {
            KaBus::failArgumentType(method, i, args.at(i));
            return false;
        }
        argv[i + 1] = storage;
    }
    return true;
}

void call(QObject *object, int methodIndex, void **argv)
{
    object->qt_metacall(QMetaObject::InvokeMetaMethod, methodIndex, argv);
    // After the call, not before: calls that the method itself made must not outlive it here.
    KaBus::callSucceeded();
}

// The common scalars come back in a plain local, wrapped once the method has returned: the same
// variant as a default-constructed holder gives, without constructing one through the meta-type.
template <typename T>
QVariant callForScalar(QObject *object, int methodIndex, void **argv)
{
    T value = T();
    argv[0] = &value;
    call(object, methodIndex, argv);
    return QVariant(value);
}

// Fills the return slot argv[0] for returnType, calls, and gives the method's result.
Q_ALWAYS_INLINE QVariant callForResult(QObject *object, const QMetaMethod &method, int methodIndex, int returnType,
                                       void **argv)
{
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
    case QMetaType::QVariant: {
        QVariant result;
        argv[0] = &result;
        call(object, methodIndex, argv);
        return result;
    }
    default:
        break;
    }

    // A default value of the return type for the method to assign to; with none (a type the
    // meta-type system cannot construct, or no result at all) the value is dropped.
    QVariant result;
    if (returnType != QMetaType::Void && returnType != QMetaType::UnknownType)
        result = KaBus::defaultReturnValue(method, returnType);
    argv[0] = result.isValid() ? result.data() : nullptr;
    call(object, methodIndex, argv);
    return result;
}


// invoke(method) for a method that the index does not carry, or arguments that need converting:
// every check through QMetaMethod, and every failure recorded.
QVariant invokeChecked(QObject *object, const QMetaMethod &method, const QList<QVariant> &args)
{
    ArgumentVector argv;
    if (!prepare(object, method, args, argv))
        return QVariant();
    return callForResult(object, method, method.methodIndex(), method.returnType(), argv.data());
}

// invoke(method) for a method of the target's index: arguments of exactly the parameters' types
// go straight to the meta-call, anything else takes invokeChecked().
Q_ALWAYS_INLINE QVariant invokeIndexed(QObject *object, const IndexedMethod &method, const QList<QVariant> &args)
{
    void *argv[IndexedMethod::MaxDirectParameters + 1];
    if (method.takesExactly(args, argv + 1))
        return callForResult(object, method.metaMethod, method.methodIndex, int(method.types[0]), argv);
    const QMetaMethod metaMethod = method.metaMethod;
    return invokeChecked(object, metaMethod, args);
}

} // namespace

QMetaMethod findMethodByName(const QObject *object, const char *name)
{
    if (!object || !name)
        return QMetaMethod();
    const QMetaObject *mo = object->metaObject();
    if (const MethodIndex *index = MethodIndex::of(mo)) {
        const IndexedMethod *found = index->method(name);
        return found ? found->metaMethod : QMetaMethod();
    }
    return scanForMethod(mo, name);
}

QMetaProperty findPropertyByName(const QObject *object, const char *name)
{
    if (!object || !name)
        return QMetaProperty();
    const QMetaObject *mo = object->metaObject();
    // QObject's own properties stay out, as its methods do.
    const int index = mo->indexOfProperty(name);
    return index >= QObject::staticMetaObject.propertyCount() ? mo->property(index) : QMetaProperty();
}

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

bool invokeMethodDiscardingResult(QObject *object, const QMetaMethod &method, int methodIndex, const QList<QVariant> &args)
{
    // A subscription's receiver was live and its method valid when the walk took the record.
    ArgumentVector argv;
    if (!prepare(object, method, args, argv))
        return false;
    // Every meta-call takes a null return slot: the method runs and its value is dropped.
    argv[0] = nullptr;
    object->qt_metacall(QMetaObject::InvokeMetaMethod, methodIndex, argv.data());
    return true;
}

void MessageArguments::keep()
{
    new (&kept) QList<QVariant>(given);
    isKept = true;
    for (int i = 0; i < int(kept.size()) && i < MaxKept; ++i) {
        const QVariant &value = kept.at(i);
        typeOf[i] = value.userType();
        storage[i] = const_cast<void *>(value.constData());
    }
}

void MessageArguments::release()
{
    kept.~QList();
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
    // The index holds the methods of the target's class chain alone: a method found there means
    // the same method to the target's meta-call.
    const KaBus::MethodIndex *index = KaBus::MethodIndex::of(object->metaObject());
    if (const KaBus::IndexedMethod *indexed = index ? index->method(method) : nullptr)
        return KaBus::invokeIndexed(object, *indexed, args);
    return KaBus::invokeChecked(object, method, args);
}

QVariant KaBusInterfaceAdaptor::invoke(const char *name, const QList<QVariant> &args)
{
    QObject *object = target.data();
    if (!object)
        return KaBus::failWithoutTarget(this, name);

    const KaBus::MethodIndex *index = name ? KaBus::MethodIndex::of(object->metaObject()) : nullptr;
    if (const KaBus::IndexedMethod *found = index ? index->method(name) : nullptr) {
        // No subclass, no override of the meta-method form: calling what it would call spares
        // finding the method a second time (a fifth of a call).
        if (typeid(*this) == typeid(KaBusInterfaceAdaptor))
            return KaBus::invokeIndexed(object, *found, args);
        return invoke(QMetaMethod(found->metaMethod), args);
    }
    // Not in the index, or no index at all (the thread is ending): findMethodByName() decides.
    const QMetaMethod method = KaBus::findMethodByName(object, name);
    if (!method.isValid()) {
        qCritical() << "KaBusInterfaceAdaptor::invoke" << " no such slot: " << (name ? name : "");
        return KaBus::failNoSuchMethod(object, name);
    }
    return invoke(method, args);
}

QVariant KaBusInterfaceAdaptor::readProperty(const char *name)
{
    QObject *object = target.data();
    if (!object)
        return KaBus::failWithoutTarget(this, QMetaMethod());
    const QMetaProperty property = KaBus::findPropertyByName(object, name);
    if (!property.isValid()) {
        KaBus::failProperty(KaBus::CallError::NoSuchProperty, KaBus::CallErrorDetail::None, object, name);
        return QVariant();
    }
    QVariant value = property.read(object);
    // Only a property that cannot be read gives nothing, besides a QVariant one that holds nothing:
    // asked after the read, so that a read costs what QObject::property() costs.
    if (Q_UNLIKELY(!value.isValid()) && (!property.isReadable() || property.userType() == QMetaType::UnknownType)) {
        KaBus::failProperty(KaBus::CallError::NoSuchProperty,
                            property.isReadable() ? KaBus::CallErrorDetail::UnknownType : KaBus::CallErrorDetail::None,
                            object, name);
        return QVariant();
    }
    KaBus::callSucceeded();
    return value;
}

bool KaBusInterfaceAdaptor::writeProperty(const char *name, const QVariant &value)
{
    QObject *object = target.data();
    if (!object) {
        KaBus::failWithoutTarget(this, QMetaMethod());
        return false;
    }
    const QMetaProperty property = KaBus::findPropertyByName(object, name);
    const int type = property.isValid() ? property.userType() : int(QMetaType::UnknownType);
    if (!property.isValid() || type == QMetaType::UnknownType) {
        KaBus::failProperty(KaBus::CallError::NoSuchProperty,
                            property.isValid() ? KaBus::CallErrorDetail::UnknownType : KaBus::CallErrorDetail::None,
                            object, name);
        return false;
    }
    if (!property.isWritable()) {
        KaBus::failProperty(KaBus::CallError::PropertyNotWritable, KaBus::CallErrorDetail::None, object, name);
        return false;
    }
    // The rule of a call's argument: the exact type, an int for an enumeration that can hold it.
    const int actual = value.userType();
    const bool fits = type == QMetaType::QVariant || actual == type
        || (actual == QMetaType::Int && (KaBus::typeFlags(type) & QMetaType::IsEnumeration)
            && KaBus::typeSize(type) == int(sizeof(int)) && KaBus::enumHolds(type, value.toInt()));
    if (!fits) {
        KaBus::failPropertyType(object, name, type, value);
        return false;
    }
    if (!property.write(object, value)) {
        KaBus::failProperty(KaBus::CallError::PropertyNotWritable, KaBus::CallErrorDetail::None, object, name);
        return false;
    }
    KaBus::callSucceeded();
    return true;
}

void KaBusInterfaceAdaptor::setLastCallError(KaBusServer::CallError code, const QString &message)
{
    KaBus::failVerbatim(KaBus::CallError(code), message);
}

void KaBusInterfaceAdaptor::setLastCallFailure(const KaBusCallFailure &failure)
{
    KaBus::failVerbatim(KaBus::CallError(failure.error), failure.message,
                        KaBus::CallErrorFields{failure.moduleName, failure.moduleFile, failure.moduleError,
                                               failure.remoteErrorName});
}

QObject *KaBusInterfaceAdaptor::targetObject() const
{
    return target.data();
}
