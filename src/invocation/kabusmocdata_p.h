#ifndef KABUSMOCDATA_P_H
#define KABUSMOCDATA_P_H

// Reads method names and declared types straight from the tables that moc generates, which
// QMetaObject publishes as d.data and d.stringdata. Going through QMetaObject::method() and
// QMetaMethod costs a walk of the class chain per method (methodOffset()) and, with Qt 6, a
// meta-type look-up per type; the by-name scan and the call need neither. A call whose arguments
// hold exactly the recorded types is checked here too (exactArguments()).
//
// The tables' layout is Qt's private business, so every reader here is guarded by isReadable(),
// which accepts only the revisions (data[0]) that tst_lookup has checked, field by field, against
// QMetaObject/QMetaMethod on a Qt that emits them. Any other revision, older or newer, is read
// through the public API instead, with the same results. Building with KABUS_USE_MOC_TABLES=OFF
// makes isReadable() constantly false, so that nothing here is used.
//   Qt 5.15 (revision 8): a method record is 5 uints, strings are QByteArrayData headers.
//   Qt 6 (revisions 10, 12 and 13, from Qt 6.4, 6.8 and 6.11): a method record is 6 uints,
//   strings are (offset, length) pairs.
// All: data[4] is the class's own method count, data[5] the index of its first method record; a
// record holds the name's string index, the parameter count and the index of its types (the
// return type, then one per parameter). A type is a QMetaType id, or UnresolvedType with a string
// index for types that moc could not name by id.

#include <QtCore/QList>
#include <QtCore/QMetaObject>
#include <QtCore/QMetaType>
#include <QtCore/QVariant>
#include <QtCore/QtGlobal>

#include <cstring>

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

// A class's strings: the scan reads them through one pointer it loads once.
using Strings = decltype(QMetaObject::d.stringdata);

inline qsizetype stringLength(Strings strings, uint index)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return qsizetype(strings[2 * index + 1]);
#else
    return qsizetype(strings[index].size);
#endif
}

inline const char *stringData(Strings strings, uint index)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return reinterpret_cast<const char *>(strings) + strings[2 * index];
#else
    return static_cast<const char *>(strings[index].data());
#endif
}

inline qsizetype stringLength(const QMetaObject *mo, uint index)
{
    return stringLength(mo->d.stringdata, index);
}

inline const char *stringData(const QMetaObject *mo, uint index)
{
    return stringData(mo->d.stringdata, index);
}

// A name looked for, with its first four bytes as one word. A name of at least three characters
// has four bytes to read, its NUL included.
struct Name
{
    Name(const char *text, qsizetype length)
        : data(text)
        , length(length)
    {
        if (length >= 3)
            std::memcpy(&head, text, sizeof head);
    }
    explicit Name(const char *text)
        : Name(text, qsizetype(std::strlen(text)))
    {
    }
    const char *data;
    qsizetype length;
    quint32 head = 0;
};

// Whether candidate, a string of name's length, is name. It is rejected on its first word, which
// costs what a first byte would and lets far fewer through: names of one length often share
// their first letter (get/set families), rarely four. Every string in moc's tables ends in a NUL
// (className() and the type names are handed out as C strings), so the word is readable there.
inline bool sameLengthNameEquals(const char *candidate, const Name &name)
{
    if (name.length >= 3) {
        quint32 head;
        std::memcpy(&head, candidate, sizeof head);
        return head == name.head
            && (name.length <= 4 || std::memcmp(candidate + 4, name.data + 4, size_t(name.length - 4)) == 0);
    }
    return name.length == 0 || (candidate[0] == name.data[0] && (name.length == 1 || candidate[1] == name.data[1]));
}

// Whether the method record's name is name[0..length), rejecting on length before any byte.
inline bool nameEquals(const QMetaObject *mo, const uint *record, const char *name, qsizetype length)
{
    return stringLength(mo, record[0]) == length && sameLengthNameEquals(stringData(mo, record[0]), Name(name, length));
}

// The index within its class of the class's own method called name with the highest index, or -1:
// the downward scan over one class's method records, by far the most of a call's lookup.
inline int lastMethodNamed(const QMetaObject *mo, const Name &name)
{
    const Strings strings = mo->d.stringdata;
    const qsizetype length = name.length;
    const uint *const first = methodRecord(mo, 0);
    for (const uint *record = methodRecord(mo, methodCount(mo)); record != first;) {
        record -= MethodRecordSize;
        if (stringLength(strings, record[0]) == length && sameLengthNameEquals(stringData(strings, record[0]), name))
            return int(record - first) / MethodRecordSize;
    }
    return -1;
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

// Fills arguments[0..count) with the storage of args when each holds exactly the type that
// types[1 + i] (moc's types of a method) names, and says whether all did: all that a call with
// the usual arguments needs, the general check per argument being for conversions and failures.
inline bool exactArguments(const uint *types, int count, const QList<QVariant> &args, void **arguments)
{
    for (int i = 0; i < count; ++i) {
        // moc's types are ids, or UnresolvedType (the sign bit) with a name: no variant has those.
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

} // namespace MocData
} // namespace KaBus

#endif // KABUSMOCDATA_P_H
