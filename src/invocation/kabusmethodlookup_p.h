#ifndef KABUSMETHODLOOKUP_P_H
#define KABUSMETHODLOOKUP_P_H

#include <QtCore/QMetaMethod>

class QObject;

namespace KaBus {

// Finds the method of object's class called name (a bare name, no parameter list): the one with
// the highest method index among every method of the class and its bases, except the methods
// that QObject itself declares. Returns an invalid QMetaMethod when nothing matches, or when
// object or name is null.
QMetaMethod findMethodByName(const QObject *object, const char *name);

} // namespace KaBus

#endif // KABUSMETHODLOOKUP_P_H
