#ifndef KABUSINVOKE_P_H
#define KABUSINVOKE_P_H

// What the rest of the bus uses of the invocation path in kabusinterfaceadaptor.cpp: signal
// delivery finds and calls its subscribers' methods with it, without adaptor objects.

#include "kabusmocdata_p.h"

#include <QtCore/QList>
#include <QtCore/QMetaObject>
#include <QtCore/QMetaType>
#include <QtCore/QMetaMethod>
#include <QtCore/QMetaProperty>
#include <QtCore/QObject>
#include <QtCore/QVariant>

namespace KaBus {

// Finds the method of object's class called name (a bare name, no parameter list): the one with
// the highest method index among every method of the class and its bases, except the methods
// that QObject itself declares. Returns an invalid QMetaMethod when nothing matches, or when
// object or name is null.
QMetaMethod findMethodByName(const QObject *object, const char *name);

// The property of object's class called name that a read or write by name reaches: one that the
// class or a base class other than QObject declares. Invalid when there is none.
QMetaProperty findPropertyByName(const QObject *object, const char *name);

// The index of method among the methods of its own class (enclosingMetaObject()), that is
// methodIndex() less the methods of the base classes; -1 for an invalid method.
int classMethodIndex(const QMetaMethod &method);

// The call for a caller that drops the result (signal delivery) and knows the method's index
// already: nothing is built for the return value. Returns whether the method was called.
bool invokeMethodDiscardingResult(QObject *object, const QMetaMethod &method, int methodIndex,
                                  const QList<QVariant> &args);

// A message's arguments as the subscribers' exact check reads them. The check asks each variant
// for its type and storage, on Qt 5 two calls into QtCore per argument; from the second subscriber
// on, the answers are kept, once per message instead of once per subscriber (a fifth of a delivery
// to 10 subscribers). They are read from a copy of the list, which keeps the storage they point to
// alive; should a slot change the emitter's list (which then no longer shares the copy's data), the
// later subscribers read the list as it is now, as they did before anything was kept.
class MessageArguments
{
public:
    static constexpr int MaxKept = 9;

    explicit MessageArguments(const QList<QVariant> &args) : given(args) { }
    ~MessageArguments()
    {
        if (isKept)
            release();
    }
    MessageArguments(const MessageArguments &) = delete;
    MessageArguments &operator=(const MessageArguments &) = delete;

    // The list as the emitter passed it, for the general road (conversions and failures).
    const QList<QVariant> &list() const { return given; }

    // Fills arguments[0..parameterCount) with the storage of the arguments when each holds exactly
    // the type that types[1 + i] names (a QVariant parameter takes the variant itself), and says
    // whether all did. A type is a meta-type id; moc's unresolved types (the sign bit) and
    // UnknownType match no argument.
    bool fill(const uint *types, int parameterCount, void **arguments)
    {
        if (++readers == 2)
            keep();
        if (!isKept || parameterCount > MaxKept || !given.isSharedWith(kept))
            return fill(given, types, parameterCount, arguments);
        if (parameterCount > int(kept.size()))
            return false;
        for (int i = 0; i < parameterCount; ++i) {
            const int type = int(types[i + 1]);
            if (type == typeOf[i] && type != QMetaType::UnknownType)
                arguments[i] = storage[i];
            else if (type == QMetaType::QVariant)
                arguments[i] = const_cast<QVariant *>(&kept.at(i));
            else
                return false;
        }
        return true;
    }

    // The same check made on args themselves, for a caller that has one subscriber to serve.
    static bool fill(const QList<QVariant> &args, const uint *types, int parameterCount, void **arguments)
    {
        if (parameterCount > int(args.size()))
            return false;
        for (int i = 0; i < parameterCount; ++i) {
            const int type = int(types[i + 1]);
            const QVariant &value = args.at(i);
            if (type == QMetaType::QVariant)
                arguments[i] = const_cast<QVariant *>(&value);
            else if (type == value.userType() && type != QMetaType::UnknownType)
                arguments[i] = const_cast<void *>(value.constData());
            else
                return false;
        }
        return true;
    }

private:
    // Out of line, once per message at most; also keeps GCC from taking the copy, which only a
    // second subscriber makes, for one read uninitialized.
    void keep();
    void release();

    const QList<QVariant> &given;
    // Made for a second subscriber only: a message to one makes no copy and destroys none.
    union {
        QList<QVariant> kept;
    };
    bool isKept = false;
    int readers = 0;
    int typeOf[MaxKept];
    void *storage[MaxKept];
};

// The types that moc recorded for method (the return type, then one per parameter) and its
// parameter count, when its class's tables are readable; null otherwise. A subscription keeps
// them, so that a delivery does not look them up per message.
const uint *methodTypes(const QMetaMethod &method, int classMethodIndex, int *parameterCount);

// invokeMethodDiscardingResult() for a subscriber, straight to its meta-call when the receiver
// still has the class it subscribed with (receiverClass) and every argument holds its parameter's
// type: what the subscription kept (types and parameterCount, from methodTypes()) spares the class
// check and the look-up of the types. Anything else takes the whole road, which also records why
// a subscriber is skipped. Inline, as a delivery calls it once per subscriber.
inline bool deliver(QObject *receiver, const QMetaMethod &method, int methodIndex,
                    const QMetaObject *receiverClass, const uint *types, int parameterCount,
                    MessageArguments &args)
{
    if (types && parameterCount <= MessageArguments::MaxKept && receiver->metaObject() == receiverClass) {
        void *argv[MessageArguments::MaxKept + 1];
        argv[0] = nullptr; // the result is dropped
        if (args.fill(types, parameterCount, argv + 1)) {
            receiver->qt_metacall(QMetaObject::InvokeMetaMethod, methodIndex, argv);
            return true;
        }
    }
    return invokeMethodDiscardingResult(receiver, method, methodIndex, args.list());
}

} // namespace KaBus

#endif // KABUSINVOKE_P_H
