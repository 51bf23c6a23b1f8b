#ifndef KABUSINVOKE_P_H
#define KABUSINVOKE_P_H

// What the rest of the bus uses of the invocation path in kabusinterfaceadaptor.cpp: signal
// delivery finds and calls its subscribers' methods with it, without adaptor objects.

#include <QtCore/QList>
#include <QtCore/QMetaMethod>
#include <QtCore/QVariant>

class QObject;

namespace KaBus {

// Finds the method of object's class called name (a bare name, no parameter list): the one with
// the highest method index among every method of the class and its bases, except the methods
// that QObject itself declares. Returns an invalid QMetaMethod when nothing matches, or when
// object or name is null.
QMetaMethod findMethodByName(const QObject *object, const char *name);

// The index of method among the methods of its own class (enclosingMetaObject()), that is
// methodIndex() less the methods of the base classes; -1 for an invalid method.
int classMethodIndex(const QMetaMethod &method);

// The same call for a caller that drops the result (signal delivery) and knows both indexes of
// the method already: nothing is built for the return value. Returns whether the method was called.
bool invokeMethodDiscardingResult(QObject *object, const QMetaMethod &method, int methodIndex,
                                  int classMethodIndex, const QList<QVariant> &args);

} // namespace KaBus

#endif // KABUSINVOKE_P_H
