#ifndef KABUSDBUSVALUES_P_H
#define KABUSDBUSVALUES_P_H

// What crosses the wire: which Qt types have a D-Bus signature, and how values that arrive from
// D-Bus are turned back into the plain Qt values that a local call would carry.

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QVariant>

namespace KaBusDBus {

// The D-Bus signature of the Qt type \a typeId, empty when D-Bus cannot carry it. QtDBus is the
// only source, with one addition: a QVariant parameter, which takes any value, travels as "v".
QByteArray signatureOf(int typeId);

// The Qt type name to show for a D-Bus signature, given the Qt type QtDBus would pick for it and
// the one that the method really declares: empty when they are the same (no annotation needed).
QByteArray annotatedTypeName(const QByteArray &signature, int typeId);

// \a value as a local call would carry it: a{sv} becomes QVariantMap, av QVariantList and v the
// value inside, at any depth. Other containers stay QDBusArgument.
QVariant normalised(const QVariant &value);

// normalised(), then a container that is still a QDBusArgument is read into \a typeId when its
// signature is that type's (a QList<int> parameter takes "ai"). Anything else is left for the
// exact-type rule of the call to refuse.
QVariant normalisedAs(const QVariant &value, int typeId);

// What in \a value D-Bus cannot carry, as its type and its place inside lists and maps ("QUrl
// at [\"link\"]"); empty when all of it travels. \a typeId is the type declared where the value
// travels (a parameter or a result); QVariant where none is (a variant, a signal message's
// argument), which carries only what arrives as itself with no declared type to read it into.
// With \a place, the place is written there instead (empty for \a value itself).
QString uncarried(const QVariant &value, int typeId = QMetaType::QVariant, QString *place = nullptr);

// \a value as a signal message carries it: a float, which D-Bus lacks, as a double, at any depth.
QVariant asMessageArgument(const QVariant &value);

} // namespace KaBusDBus

#endif // KABUSDBUSVALUES_P_H
