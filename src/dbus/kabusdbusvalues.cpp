// D-Bus bridge: Qt types and D-Bus signatures, and the values that arrive from D-Bus.
#include "kabusdbusvalues_p.h"

#include <QtCore/QMetaType>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusVariant>

#include <algorithm>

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
    if (type != qMetaTypeId<QDBusArgument>() || depth >= MaxDepth)
        return value;

    const QDBusArgument argument = qvariant_cast<QDBusArgument>(value);
    const QString signature = argument.currentSignature();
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

} // namespace

QByteArray signatureOf(int typeId)
{
    if (typeId == QMetaType::QVariant)
        return QByteArrayLiteral("v");
    if (typeId == QMetaType::UnknownType || typeId == QMetaType::Void)
        return QByteArray();
    return QByteArray(qtSignature(typeId));
}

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

bool isWireable(const QVariant &value)
{
    const int type = value.userType();
    if (type == QMetaType::QVariantList) {
        const QVariantList list = value.toList();
        return std::all_of(list.cbegin(), list.cend(), isWireable);
    }
    if (type == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        return std::all_of(map.cbegin(), map.cend(), isWireable);
    }
    if (type == qMetaTypeId<QDBusVariant>())
        return isWireable(qvariant_cast<QDBusVariant>(value).variant());
    return type != QMetaType::QVariant && !signatureOf(type).isEmpty();
}

} // namespace KaBusDBus
