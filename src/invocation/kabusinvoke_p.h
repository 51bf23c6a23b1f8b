#ifndef KABUSINVOKE_P_H
#define KABUSINVOKE_P_H

#include "kabuscallerror_p.h"
#include "kabusmetatype_p.h"
#include "kabusmocdata_p.h"

#include <QtCore/QList>
#include <QtCore/QMetaMethod>
#include <QtCore/QObject>
#include <QtCore/QVariant>

#include <memory>
#include <new>

namespace KaBus {

// Calls method on object through its meta-call entry with args and returns the result; the
// body of KaBusInterfaceAdaptor::invoke(), shared with signal delivery so that a delivery
// needs no adaptor object. Fails (invalid result, nothing called) on a null object, a method
// foreign to the object's class, too few arguments or an argument of the wrong type.
QVariant invokeMethod(QObject *object, const QMetaMethod &method, const QList<QVariant> &args);

// The index of method among the methods of its own class (enclosingMetaObject()), that is
// methodIndex() less the methods of the base classes; -1 for an invalid method.
int classMethodIndex(const QMetaMethod &method);

// The pieces of a call. They are inline so that a loop of calls (signal delivery) compiles
// them in rather than paying a function call per receiver.
namespace Invocation {

// The storage for parameter index of method whose type the argument does not hold exactly: an
// int for an enumeration, a QObject pointer for a pointer to one of its base classes, or the
// referenced type of a reference parameter ("int&"), for which the meta-object has no type id.
// Null when the argument does not fit. Out of line: the common call never gets here.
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
inline bool prepare(QObject *object, const QMetaMethod &method, int classMethodIndex, const QList<QVariant> &args,
                    Signature &signature, ArgumentVector &argv)
{
    // The callers have made sure that object is not null and method is valid. Failures are
    // recorded for lastCallError() by cold, out-of-line functions, so that the success path
    // keeps its frame.
    // The index goes to the target's meta-call unchanged, so it must mean the same method
    // there: the method has to come from the target's own class chain.
    const QMetaObject *targetClass = object->metaObject();
    const QMetaObject *methodClass = method.enclosingMetaObject();
    if ((methodClass != targetClass && !targetClass->inherits(methodClass))
        || !signature.resolve(method, classMethodIndex)) {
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

} // namespace Invocation

// The same call for a caller that drops the result (signal delivery) and knows both indexes of
// the method already: nothing is built for the return value. Returns whether the method was called.
inline bool invokeMethodDiscardingResult(QObject *object, const QMetaMethod &method, int methodIndex,
                                         int classMethodIndex, const QList<QVariant> &args)
{
    // A subscription's receiver was live and its method valid when the walk took the record.
    Invocation::Signature signature;
    Invocation::ArgumentVector argv;
    if (!Invocation::prepare(object, method, classMethodIndex, args, signature, argv))
        return false;
    // Every meta-call takes a null return slot: the method runs and its value is dropped.
    argv[0] = nullptr;
    object->qt_metacall(QMetaObject::InvokeMetaMethod, methodIndex, argv.data());
    return true;
}

} // namespace KaBus

#endif // KABUSINVOKE_P_H
