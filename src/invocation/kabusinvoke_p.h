#ifndef KABUSINVOKE_P_H
#define KABUSINVOKE_P_H

#include <QtCore/QList>
#include <QtCore/QMetaMethod>
#include <QtCore/QVariant>

class QObject;

namespace KaBus {

// Calls method on object through its meta-call entry with args and returns the result; the
// body of KaBusInterfaceAdaptor::invoke(), shared with signal delivery so that a delivery
// needs no adaptor object. Fails (invalid result, nothing called) on a null object, a method
// foreign to the object's class, too few arguments or an argument of the wrong type.
QVariant invokeMethod(QObject *object, const QMetaMethod &method, const QList<QVariant> &args);

// The index of method among the methods of its own class (enclosingMetaObject()), that is
// methodIndex() less the methods of the base classes; -1 for an invalid method.
int classMethodIndex(const QMetaMethod &method);

// The same call for a caller that drops the result (signal delivery) and knows both indexes of
// the method already: nothing is built for the return value. Returns whether the method was called.
bool invokeMethodDiscardingResult(QObject *object, const QMetaMethod &method, int methodIndex, int classMethodIndex,
                                  const QList<QVariant> &args);

} // namespace KaBus

#endif // KABUSINVOKE_P_H
