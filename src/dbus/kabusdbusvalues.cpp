// D-Bus bridge: Qt types and D-Bus signatures, and the values that arrive from D-Bus.
#include "kabusdbusvalues_p.h"

#include <QtCore/QMetaType>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusSignature>
#include <QtDBus/QDBusUnixFileDescriptor>
#include <QtDBus/QDBusVariant>

namespace KaBusDBus {

namespace {

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
const char *qtSignature(int typeId)
{
    return QDBusMetaType::typeToSignature(QMetaType(typeId));
}
int qtTypeForSignature(const char *signature)
{
    return QDBusMetaType::signatureToMetaType(signature).id();
}
QVariant demarshalled(const QDBusArgument &argument, int typeId)
{
    // The QVariant starts out holding a default value of typeId, so data() points at storage that
    // demarshall can fill; on failure an invalid QVariant is returned, which normalisedAs takes as
    // a sign to keep the QDBusArgument.
    QVariant result{QMetaType(typeId)};
    if (!QDBusMetaType::demarshall(argument, QMetaType(typeId), result.data()))
        return QVariant();
    return result;
}
#else
const char *qtSignature(int typeId)
{
    return QDBusMetaType::typeToSignature(typeId);
}
int qtTypeForSignature(const char *signature)
{
    return QDBusMetaType::signatureToType(signature);
}
QVariant demarshalled(const QDBusArgument &argument, int typeId)
{
    QVariant result(typeId, nullptr);
    if (!QDBusMetaType::demarshall(argument, typeId, result.data()))
        return QVariant();
    return result;
}
#endif

// Containers nest as deep as a sender makes them; D-Bus itself stops at 64 levels.
constexpr int MaxDepth = 64;
// The bus daemon drops the connection of a sender whose message nests variants deeper.
constexpr int MaxVariantDepth = 32;

// Unwraps QDBusVariant, recurses into maps and lists, and turns a QDBusArgument with signature
// a{sv} or av into a QVariantMap or QVariantList. Each container or variant level adds one to
// depth.
QVariant normalisedAt(const QVariant &value, int depth)
{
    const int type = value.userType();
    if (type == qMetaTypeId<QDBusVariant>())
        return depth < MaxDepth ? normalisedAt(qvariant_cast<QDBusVariant>(value).variant(), depth + 1) : QVariant();
    if (type == QMetaType::QVariantMap) {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            *it = normalisedAt(*it, depth + 1);
        return map;
    }
    if (type == QMetaType::QVariantList) {
        QVariantList list = value.toList();
        for (QVariant &element : list)
            element = normalisedAt(element, depth + 1);
        return list;
    }
    // Values that are not a QDBusArgument come back unchanged, and so does a QDBusArgument at the
    // depth limit.
    if (type != qMetaTypeId<QDBusArgument>() || depth >= MaxDepth)
        return value;

    const QDBusArgument argument = qvariant_cast<QDBusArgument>(value);
    const QString signature = argument.currentSignature();
    // Only these two signatures are read here; any other structure stays a QDBusArgument, for
    // normalisedAs to read into a declared type.
    if (signature == QLatin1String("a{sv}")) {
        QVariantMap map;
        argument >> map;  // each value comes out of its "v" already
        for (auto it = map.begin(); it != map.end(); ++it)
            *it = normalisedAt(*it, depth + 1);
        return map;
    }
    if (signature == QLatin1String("av")) {
        QVariantList list;
        argument >> list;
        for (QVariant &element : list)
            element = normalisedAt(element, depth + 1);
        return list;
    }
    return value;
}

// Gives text for error messages. A QDBusArgument is named by its signature, because its typeName
// alone says nothing about the contents.
QString describe(const QVariant &value)
{
    const int type = value.userType();
    if (type == qMetaTypeId<QDBusArgument>())
        return QStringLiteral("D-Bus type '%1'").arg(qvariant_cast<QDBusArgument>(value).currentSignature());
    if (type == qMetaTypeId<QDBusUnixFileDescriptor>())
        return QStringLiteral("a unix file descriptor");
    if (!value.isValid())
        return QStringLiteral("an invalid QVariant");
    return QString::fromLatin1(value.typeName());
}

// What arrives as itself with no declared type to read it into: D-Bus's basic types (a file
// descriptor is no value: it cannot cross every connection), and the arrays that QtDBus reads
// back as Qt types. QDate, QPoint and the like arrive as structures, QList<int> as a QDBusArgument.
bool selfDescribing(int type)
{
    switch (type) {
    case QMetaType::Bool:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QStringList:
        return true;
    default:
        return type == qMetaTypeId<QDBusObjectPath>() || type == qMetaTypeId<QDBusSignature>();
    }
}

// depth: the variants that value travels in. The place is written from the inside out, only for
// what fails.
bool carriedAt(const QVariant &value, int typeId, int depth, QString *what, QString *place)
{
    // Each variant a value sits in adds one to depth, so more than 32 nested variants fail.
    if (depth > MaxVariantDepth) {
        *what = QStringLiteral("a value nested in more than %1 variants").arg(MaxVariantDepth);
        return false;
    }
    const int type = value.userType();
    // With a declared type, the value must have exactly that type, and the type must have a D-Bus
    // signature. For example, an int given where a QString is declared fails with what set to
    // "int".
    const bool declared = typeId != QMetaType::QVariant;
    if (declared && (type != typeId || signatureOf(typeId).isEmpty())) {
        *what = describe(value);
        return false;
    }
    // Each list element travels as a variant one level deeper. On failure, the index is prepended
    // to place. If element 2 is a map whose key "a" holds a bad value, the map adds ["a"] first
    // and the list then adds [2], giving [2]["a"].
    if (type == QMetaType::QVariantList) {
        const QVariantList list = value.toList();
        for (int i = 0; i < list.size(); ++i) {
            if (!carriedAt(list.at(i), QMetaType::QVariant, depth + 1, what, place)) {
                place->prepend(QStringLiteral("[%1]").arg(i));
                return false;
            }
        }
        return true;
    }
    // A QVariantHash travels as a{sv} too, and so arrives as a QVariantMap.
    if (type == QMetaType::QVariantMap || (declared && type == QMetaType::QVariantHash)) {
        const auto check = [&](const auto &map) {
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                if (!carriedAt(it.value(), QMetaType::QVariant, depth + 1, what, place)) {
                    place->prepend(QStringLiteral("[\"%1\"]").arg(it.key()));
                    return false;
                }
            }
            return true;
        };
        return type == QMetaType::QVariantMap ? check(value.toMap()) : check(value.toHash());
    }
    // The contents of a QDBusVariant are checked as one more variant level.
    if (type == qMetaTypeId<QDBusVariant>())
        return carriedAt(qvariant_cast<QDBusVariant>(value).variant(), QMetaType::QVariant, depth + 1, what, place);
    // A declared value that matched its type above is accepted without looking inside; an
    // undeclared one must be of a self-describing type.
    if (declared || selfDescribing(type))
        return true;
    *what = describe(value);
    return false;
}

// Replaces every Float with a double through nested lists and maps. The Float check comes before
// the depth check, so a Float is still converted at the limit, while containers at the limit are
// left unchanged.
QVariant withDoubles(const QVariant &value, int depth, bool *changed)
{
    const int type = value.userType();
    if (type == QMetaType::Float) {
        *changed = true;
        return double(value.toFloat());
    }
    if (depth >= MaxDepth)
        return value;
    if (type == QMetaType::QVariantList) {
        bool inner = false;
        QVariantList list = value.toList();
        for (QVariant &element : list)
            element = withDoubles(element, depth + 1, &inner);
        *changed = *changed || inner;
        // A container is rebuilt only if something inside it changed; otherwise the original
        // QVariant is returned. The inner flag is ORed into *changed, so one conversion anywhere
        // marks every enclosing level as changed.
        return inner ? QVariant(list) : value;
    }
    if (type == QMetaType::QVariantMap) {
        bool inner = false;
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            *it = withDoubles(*it, depth + 1, &inner);
        *changed = *changed || inner;
        return inner ? QVariant(map) : value;
    }
    return value;
}

} // namespace

// QVariant maps to "v", and UnknownType and Void map to an empty signature. Any other type gets
// whatever QtDBus reports for it, and an empty result means the type cannot be sent.
QByteArray signatureOf(int typeId)
{
    if (typeId == QMetaType::QVariant)
        return QByteArrayLiteral("v");
    if (typeId == QMetaType::UnknownType || typeId == QMetaType::Void)
        return QByteArray();
    return QByteArray(qtSignature(typeId));
}

// Returns empty when QtDBus maps the signature back to this same type. Otherwise it returns the Qt
// type name, since the signature alone does not identify the type.
QByteArray annotatedTypeName(const QByteArray &signature, int typeId)
{
    if (qtTypeForSignature(signature.constData()) == typeId)
        return QByteArray();
    return QByteArray(QMetaType(typeId).name());
}

QVariant normalised(const QVariant &value)
{
    return normalisedAt(value, 0);
}

// A value that already has the wanted type is returned as it is. Otherwise, a QDBusArgument left
// after normalising is read into typeId, but only when its current signature equals the one
// declared for typeId. Any mismatch or failed read returns the normalised value instead.
QVariant normalisedAs(const QVariant &value, int typeId)
{
    if (value.userType() == typeId)
        return value;
    QVariant result = normalisedAt(value, 0);
    if (result.userType() != qMetaTypeId<QDBusArgument>() || typeId == QMetaType::QVariant)
        return result;
    const QDBusArgument argument = qvariant_cast<QDBusArgument>(result);
    const QByteArray wanted = signatureOf(typeId);
    if (wanted.isEmpty() || argument.currentSignature() != QLatin1String(wanted))
        return result;
    const QVariant read = demarshalled(argument, typeId);
    return read.isValid() ? read : result;
}

QString uncarried(const QVariant &value, int typeId, QString *place)
{
    QString what;
    QString where;
    // A value declared as QVariant already travels inside one variant, so the count starts at 1.
    if (carriedAt(value, typeId, typeId == QMetaType::QVariant ? 1 : 0, &what, &where))
        return QString();
    // When the caller passes place, the description and the location are returned separately.
    // Otherwise they are joined, for example "a unix file descriptor at ["fd"]".
    if (place) {
        *place = where;
        return what;
    }
    return where.isEmpty() ? what : QStringLiteral("%1 at %2").arg(what, where);
}

QVariant asMessageArgument(const QVariant &value)
{
    // The original QVariant is returned unless some Float was actually converted.
    bool changed = false;
    const QVariant result = withDoubles(value, 0, &changed);
    return changed ? result : value;
}

} // namespace KaBusDBus
