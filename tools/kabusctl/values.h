#ifndef KABUSCTL_VALUES_H
#define KABUSCTL_VALUES_H

// Text from the command line to QVariant arguments, and QVariant results to text or JSON.

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace Values {

// Turns one command-line argument into a call argument. parameterType is the meta-type id of
// the parameter it goes to, or 0 when there is none to follow (an extra argument, a signal
// message). The forms, in the order they are tried:
//   json:[...] / json:{...}   a QVariantList / QVariantMap (then converted to the parameter's type)
//   TYPE:VALUE                VALUE converted to the Qt type TYPE, whatever the parameter is
//   anything else             converted to the parameter's type; kept as QString without one
// A number that the type cannot hold is an error, never wrapped. Returns false, with the reason
// in *error, when the text does not convert.
bool fromArgument(const QString &text, int parameterType, QVariant *value, QString *error);

// The result as one line of text: lists and maps as compact JSON, the rest as QVariant's text.
QString toText(const QVariant &value);

QJsonValue toJson(const QVariant &value);

// The type id of a Qt type name, 0 when the name is unknown or the type cannot be made in this
// process. Asks Qt quietly: Qt 6 warns about a QtGui type that QtGui is not loaded for.
int typeId(const QByteArray &name);

// text in double quotes, so that an empty name or a trailing space shows, with quotes,
// backslashes and control characters escaped; cut after a few hundred characters.
QString quoted(const QString &text);

} // namespace Values

#endif // KABUSCTL_VALUES_H
