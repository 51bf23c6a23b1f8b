// kabusctl: command-line text to call arguments, and results to text or JSON.
#include "values.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMetaType>

namespace Values {

QByteArray typeName(int typeId)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QByteArray(QMetaType(typeId).name());
#else
    return QByteArray(QMetaType::typeName(typeId));
#endif
}

int typeId(const QByteArray &name)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QMetaType::fromName(name).id();
#else
    return QMetaType::type(name.constData());
#endif
}

namespace {

bool convert(QVariant *value, int typeId)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return value->convert(QMetaType(typeId));
#else
    return value->convert(typeId);
#endif
}

QString cannotConvert(const QString &text, int typeId)
{
    return QStringLiteral("\"%1\" cannot be converted to %2").arg(text, QString::fromLatin1(typeName(typeId)));
}

// QVariant turns any text but "", "0" and "false" into true; a tool should not guess.
bool toBool(const QString &text, QVariant *value)
{
    const QString lower = text.toLower();
    if (lower == QLatin1String("true") || lower == QLatin1String("1"))
        *value = true;
    else if (lower == QLatin1String("false") || lower == QLatin1String("0"))
        *value = false;
    else
        return false;
    return true;
}

bool fromText(const QString &text, int typeId, QVariant *value, QString *error)
{
    if (typeId == QMetaType::QString || typeId == QMetaType::QVariant) {
        *value = text;
        return true;
    }
    bool ok = false;
    if (typeId == QMetaType::Bool) {
        ok = toBool(text, value);
    } else {
        *value = text;
        ok = convert(value, typeId);
    }
    if (!ok)
        *error = cannotConvert(text, typeId);
    return ok;
}

bool fromJson(const QString &text, int parameterType, QVariant *value, QString *error)
{
    // Checked before parsing: whether a bare scalar parses differs between Qt versions.
    const QString trimmed = text.trimmed();
    if (!trimmed.startsWith(QLatin1Char('[')) && !trimmed.startsWith(QLatin1Char('{'))) {
        *error = QStringLiteral("\"json:%1\" is neither a list [...] nor an object {...}").arg(text);
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("\"json:%1\" is not valid JSON: %2 at offset %3")
                     .arg(text, parseError.errorString())
                     .arg(parseError.offset);
        return false;
    }
    *value = document.isArray() ? QVariant(document.array().toVariantList()) : QVariant(document.object().toVariantMap());
    if (parameterType == 0 || parameterType == QMetaType::QVariant || value->userType() == parameterType)
        return true;
    if (!convert(value, parameterType)) {
        *error = cannotConvert(QStringLiteral("json:") + text, parameterType);
        return false;
    }
    return true;
}

} // namespace

bool fromArgument(const QString &text, int parameterType, QVariant *value, QString *error)
{
    if (text.startsWith(QLatin1String("json:")))
        return fromJson(text.mid(5), parameterType, value, error);

    // A prefix that names no Qt type ("http://...") leaves the whole text alone.
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon > 0) {
        const int forced = typeId(text.left(colon).toLatin1());
        if (forced != QMetaType::UnknownType)
            return fromText(text.mid(colon + 1), forced, value, error);
    }
    if (parameterType == 0) {
        *value = text;
        return true;
    }
    return fromText(text, parameterType, value, error);
}

QJsonValue toJson(const QVariant &value)
{
    return QJsonValue::fromVariant(value);
}

QString toText(const QVariant &value)
{
    if (!value.isValid())
        return QString();
    const QJsonValue json = toJson(value);
    if (json.isArray())
        return QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact));
    if (json.isObject())
        return QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
    if (value.canConvert<QString>())
        return value.toString();
    return QStringLiteral("(a value of type %1)").arg(QString::fromLatin1(value.typeName()));
}

} // namespace Values
