#ifndef KABUSMOCDATA_P_H
#define KABUSMOCDATA_P_H

// Reads method names and declared types straight from the tables that moc generates, which
// QMetaObject publishes as d.data and d.stringdata. Going through QMetaObject::method() and
// QMetaMethod costs a walk of the class chain per method (methodOffset()) and, with Qt 6, a
// meta-type look-up per type; the by-name scan and the call need neither.
//
// The tables' layout is Qt's private business and differs between Qt 5 and Qt 6, so every
// reader here is guarded by isReadable(): a meta-object of a table revision that is not known
// here must be read through the QMetaObject/QMetaMethod API instead.
//   Qt 5 (revisions 7 and 8): a method record is 5 uints, strings are QByteArrayData headers.
//   Qt 6 (revisions 9 to 12): a method record is 6 uints, strings are (offset, length) pairs.
// Both: data[0] is the revision, data[4] the class's own method count, data[5] the index of
// its first method record; a record holds the name's string index, the parameter count and the
// index of its types (the return type, then one per parameter). A type is a QMetaType id, or
// UnresolvedType with a string index for types that moc could not name by id.

#include <QtCore/QMetaObject>
#include <QtCore/QtGlobal>

#include <cstring>

namespace KaBus {
namespace MocData {

constexpr uint UnresolvedType = 0x80000000;

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
constexpr int MethodRecordSize = 6;
constexpr uint FirstRevision = 9;
constexpr uint LastRevision = 12;
#else
constexpr int MethodRecordSize = 5;
constexpr uint FirstRevision = 7;
constexpr uint LastRevision = 8;
#endif

inline bool isReadable(const QMetaObject *mo)
{
    return mo->d.data[0] - FirstRevision <= LastRevision - FirstRevision;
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

inline qsizetype stringLength(const QMetaObject *mo, uint index)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return qsizetype(mo->d.stringdata[2 * index + 1]);
#else
    return qsizetype(mo->d.stringdata[index].size);
#endif
}

inline const char *stringData(const QMetaObject *mo, uint index)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return reinterpret_cast<const char *>(mo->d.stringdata) + mo->d.stringdata[2 * index];
#else
    return static_cast<const char *>(mo->d.stringdata[index].data());
#endif
}

// Whether the method record's name is name[0..length), rejecting on length before any byte.
inline bool nameEquals(const QMetaObject *mo, const uint *record, const char *name, qsizetype length)
{
    if (stringLength(mo, record[0]) != length)
        return false;
    const char *candidate = stringData(mo, record[0]);
    if (length > 8)
        return std::memcmp(candidate, name, size_t(length)) == 0;
    // Most method names are short: a loop costs less than the call.
    for (qsizetype i = 0; i < length; ++i) {
        if (candidate[i] != name[i])
            return false;
    }
    return true;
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
