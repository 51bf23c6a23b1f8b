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

// Fills arguments[0..count) with the storage of args when each holds exactly the type that
// types[1 + i] names, and says whether all did: all that a delivery with the usual arguments
// needs, the general check per argument being for conversions and failures. A type is a meta-type id;
// moc's unresolved types (the sign bit) and UnknownType match no variant.
inline bool exactArguments(const uint *types, int count, const QList<QVariant> &args, void **arguments)
{
    for (int i = 0; i < count; ++i) {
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
                    const QList<QVariant> &args)
{
    constexpr int MaxInlineParameters = 9;
    if (types && parameterCount <= MaxInlineParameters && parameterCount <= args.size()
        && receiver->metaObject() == receiverClass) {
        void *argv[MaxInlineParameters + 1];
        argv[0] = nullptr; // the result is dropped
        if (exactArguments(types, parameterCount, args, argv + 1)) {
            receiver->qt_metacall(QMetaObject::InvokeMetaMethod, methodIndex, argv);
            return true;
        }
    }
    return invokeMethodDiscardingResult(receiver, method, methodIndex, args);
}

} // namespace KaBus

#endif // KABUSINVOKE_P_H
