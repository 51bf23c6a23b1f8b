// Drives the bridge's name escaping and argument normalisation from fuzz bytes (fuzz_kabus_dbus,
// and tst_fuzzreplay over the kept inputs).
#include "kabusdbusfuzzdriver.h"

#include "kabusdbusvalues_p.h"

#include <kabusdbusbridge.h>

#include <QtCore/QVariantMap>
#include <QtDBus/QDBusVariant>

namespace {

class Bytes
{
public:
    Bytes(const uint8_t *data, size_t size) : data(data), size(size) {}
    bool atEnd() const { return at >= size; }
    uint8_t next() { return at < size ? data[at++] : 0; }

private:
    const uint8_t *data;
    size_t size;
    size_t at = 0;
};

QString checkNames(const QByteArray &bytes)
{
    // Any text escapes to a name of letters, digits and "_", never led by a digit, and comes back.
    const QString text = QString::fromUtf8(bytes);
    const QString escaped = KaBusDBusBridge::escapeName(text);
    for (int i = 0; i < escaped.size(); ++i) {
        const ushort c = escaped.at(i).unicode();
        const bool digit = c >= '0' && c <= '9';
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || digit;
        if (!allowed || (i == 0 && digit))
            return QStringLiteral("escapeName wrote '%1'").arg(escaped);
    }
    if (KaBusDBusBridge::unescapeName(escaped) != text)
        return QStringLiteral("unescapeName(escapeName(x)) is not x for '%1'").arg(escaped);
    // Any text that unescapes is the one spelling escapeName() gives.
    const QString raw = QString::fromLatin1(bytes);
    const QString name = KaBusDBusBridge::unescapeName(raw);
    if (!name.isNull() && KaBusDBusBridge::escapeName(name) != raw)
        return QStringLiteral("unescapeName accepted '%1', which escapeName does not write").arg(raw);
    return QString();
}

QVariant build(Bytes &in, int depth)
{
    const uint8_t kind = in.next();
    // Past the depth where normalisation stops, only leaves: the tree stays comparable.
    switch (depth >= 40 ? kind % 2 : kind % 8) {
    case 0:
        return int(in.next()) - 128;
    case 1:
        return QString(QLatin1Char(char('a' + in.next() % 26)));
    case 2:
        return QVariant::fromValue(QDBusVariant(build(in, depth + 1)));
    case 3: {
        QVariantList list;
        for (int n = in.next() % 4; n > 0 && !in.atEnd(); --n)
            list << build(in, depth + 1);
        return list;
    }
    case 4: {
        QVariantMap map;
        for (int n = in.next() % 4; n > 0 && !in.atEnd(); --n) {
            const QString key = QString::number(in.next());
            map.insert(key, build(in, depth + 1));
        }
        return map;
    }
    case 5:
        return qlonglong(in.next()) << 33;
    case 6:
        return bool(in.next() & 1);
    default:
        return QByteArray(1, char(in.next()));
    }
}

// What normalisation must give: the tree without its D-Bus variants.
QVariant unwrapped(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        return unwrapped(qvariant_cast<QDBusVariant>(value).variant());
    if (value.userType() == QMetaType::QVariantList) {
        QVariantList list = value.toList();
        for (QVariant &element : list)
            element = unwrapped(element);
        return list;
    }
    if (value.userType() == QMetaType::QVariantMap) {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            *it = unwrapped(*it);
        return map;
    }
    return value;
}

// How many variants deep the tree's deepest value sits, below the one the tree travels in.
int nestedVariants(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        return 1 + nestedVariants(qvariant_cast<QDBusVariant>(value).variant());
    int deepest = 0;
    if (value.userType() == QMetaType::QVariantList) {
        for (const QVariant &element : value.toList())
            deepest = qMax(deepest, 1 + nestedVariants(element));
    } else if (value.userType() == QMetaType::QVariantMap) {
        for (const QVariant &element : value.toMap())
            deepest = qMax(deepest, 1 + nestedVariants(element));
    }
    return deepest;
}

QString checkValues(Bytes &in)
{
    const QVariant tree = build(in, 0);
    // A tree of D-Bus types travels as far as D-Bus nests variants: 32 deep.
    if (KaBusDBus::uncarried(tree).isEmpty() != (1 + nestedVariants(tree) <= 32))
        return QStringLiteral("a tree of D-Bus types %1 carried: %2")
            .arg(1 + nestedVariants(tree) <= 32 ? QStringLiteral("is not") : QStringLiteral("is"), KaBusDBus::uncarried(tree));
    const QVariant normal = KaBusDBus::normalised(tree);
    const QVariant expected = unwrapped(tree);
    if (normal != expected)
        return QStringLiteral("normalised %1 differs from the tree without its variants").arg(QLatin1String(tree.typeName()));
    if (KaBusDBus::normalised(normal) != normal)
        return QStringLiteral("normalising twice changes the value");
    // A value already of its parameter's type is taken as it is.
    if (KaBusDBus::normalisedAs(tree, tree.userType()) != tree && tree.userType() != qMetaTypeId<QDBusVariant>())
        return QStringLiteral("normalisedAs changed a value of the parameter's own type");
    return QString();
}

} // namespace

namespace KaBusFuzz {

QString runDBus(const uint8_t *data, size_t size)
{
    if (size == 0)
        return QString();
    if (data[0] & 1) {
        Bytes in(data + 1, size - 1);
        return checkValues(in);
    }
    return checkNames(QByteArray(reinterpret_cast<const char *>(data + 1), int(size - 1)));
}

} // namespace KaBusFuzz
