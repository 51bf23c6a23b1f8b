#ifndef KABUSQMLVALUES_P_H
#define KABUSQMLVALUES_P_H

// JavaScript values to call arguments and results back, for the QML types.

#include <QtCore/QList>
#include <QtCore/QMetaMethod>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtQml/QJSValue>

class QJSEngine;

namespace KaBusQml {

// Converts value to the meta-type typeId as QML converts the arguments of a C++ slot: numbers
// to the numeric types (refusing those the type cannot hold, with its range in *reason),
// strings, booleans, arrays to QVariantList or QStringList, objects to QVariantMap, anything to
// QVariant. typeId 0 means "no type to follow", as for QVariant. Returns false with the reason
// (naming the value, not the argument) when the value does not convert.
bool fromScript(const QJSValue &value, int typeId, QVariant *out, QString *reason);

// The elements of the array args, each converted to the type of method's parameter at its place
// (as they come when method is invalid, or beyond its parameters). Undefined or null args is no
// argument. Returns false with "argument N of Class::method(...): ..." in *reason.
bool toArguments(const QJSValue &args, const QMetaMethod &method, QList<QVariant> *out, QString *reason);

// A property's value as QML assigned it, converted to the property's type typeId the same way.
bool fromAssigned(QJSEngine *engine, const QVariant &value, int typeId, QVariant *out, QString *reason);

// A result as a JavaScript value: lists as arrays, maps as objects, invalid as undefined.
QJSValue toScript(QJSEngine *engine, const QVariant &value);

} // namespace KaBusQml

#endif // KABUSQMLVALUES_P_H
