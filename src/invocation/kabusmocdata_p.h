#ifndef KABUSMOCDATA_P_H
#define KABUSMOCDATA_P_H

// Reads a method's declared types straight from the tables that moc generates, which QMetaObject
// publishes as d.data: a subscription keeps them, so that a delivery asks
// QMetaMethod for nothing per message.
//
// The tables' layout is Qt's private business, so every reader here is guarded by isReadable(),
// which accepts only the revisions (data[0]) that tst_lookup has checked, field by field, against
// QMetaObject/QMetaMethod on a Qt that emits them. Any other revision, older or newer, is read
// through the public API instead, with the same results. Building with KABUS_USE_MOC_TABLES=OFF
// makes isReadable() constantly false, so that nothing here is used.
//   Qt 5.15 (revision 8): a method record is 5 uints.
//   Qt 6 (revisions 10, 12 and 13, from Qt 6.4, 6.8 and 6.11): a method record is 6 uints.
// All: data[4] is the class's own method count, data[5] the index of its first method record; a
// record holds the name's string index, the parameter count and the index of its types (the
// return type, then one per parameter). A type is a QMetaType id, or UnresolvedType with a string
// index for types that moc could not name by id.

#include <QtCore/QList>
#include <QtCore/QMetaObject>
#include <QtCore/QMetaType>
#include <QtCore/QVariant>
#include <QtCore/QtGlobal>


#ifndef KABUS_USE_MOC_TABLES
#error "KABUS_USE_MOC_TABLES must be defined to 0 or 1 (the CMake option of the same name)"
#endif

namespace KaBus {
namespace MocData {

constexpr uint UnresolvedType = 0x80000000;

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
constexpr int MethodRecordSize = 6;
#else
constexpr int MethodRecordSize = 5;
#endif

// The revisions whose layout has been checked; the test reads this list too.
constexpr uint KnownRevisions[] = {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    10, 12, 13,
#else
    8,
#endif
};

inline bool isReadable(const QMetaObject *mo)
{
#if KABUS_USE_MOC_TABLES
    const uint revision = mo->d.data[0];
    for (const uint known : KnownRevisions) {
        if (revision == known)
            return true;
    }
    return false;
#else
    Q_UNUSED(mo);
    return false;
#endif
}

// The class's own methods, without those of its bases.
inline int methodCount(const QMetaObject *mo)
{
    return int(mo->d.data[4]);
}

inline const uint *methodRecord(const QMetaObject *mo, int localIndex)
{
    return mo->d.data + mo->d.data[5] + localIndex * MethodRecordSize;
}

inline int parameterCount(const uint *record)
{
    return int(record[1]);
}

// The method's types: [0] is the return type, [1 + i] the type of parameter i.
inline const uint *types(const QMetaObject *mo, const uint *record)
{
    return mo->d.data + record[2];
}

} // namespace MocData
} // namespace KaBus

#endif // KABUSMOCDATA_P_H
