// kabusctl: command-line text to call arguments, and results to text or JSON.
#include "values.h"

#include "quietmessages.h"

#include <kabusinterfaceadaptor.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMetaType>
#include <QtCore/QRegularExpression>

#include <cmath>

namespace Values {

namespace {

// Qt 6 warns when it is asked about a QtGui type and QtGui is not loaded; the callers say what
// went wrong themselves.
QByteArray typeName(int typeId)
{
    QuietMessages quiet;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QByteArray(QMetaType(typeId).name());
#else
    return QByteArray(QMetaType::typeName(typeId));
#endif
}

bool convert(QVariant *value, int typeId)
{
    QuietMessages quiet;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return value->convert(QMetaType(typeId));
#else
    return value->convert(typeId);
#endif
}

// The types of QMetaType::Type that live in QtGui and QtWidgets. QtCore knows their names (Qt 5)
// or not even that (Qt 6), but cannot make one unless a module brought QtGui into the process.
bool isGuiTypeName(const QByteArray &name)
{
    static const char *const names[] = {
        "QFont", "QPixmap", "QBrush", "QColor", "QPalette", "QIcon", "QImage", "QPolygon", "QRegion",
        "QBitmap", "QCursor", "QKeySequence", "QPen", "QTextLength", "QTextFormat", "QMatrix", "QTransform",
        "QMatrix4x4", "QVector2D", "QVector3D", "QVector4D", "QQuaternion", "QPolygonF", "QColorSpace",
        "QSizePolicy",
    };
    for (const char *guiName : names) {
        if (name == guiName)
            return true;
    }
    return false;
}

QString cannotConvert(const QString &text, int typeId)
{
    return QStringLiteral("%1 cannot be converted to %2").arg(quoted(text), QString::fromLatin1(typeName(typeId)));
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

// The range of a numeric type is the bus's rule; kabusctl only reads the text as a number.
QString rangeOf(int typeId)
{
    QString range;
    KaBusInterfaceAdaptor::convertNumber(nullptr, typeId, &range);
    return range;
}

QString outOfRange(const QString &text, int typeId)
{
    return QStringLiteral("%1 is out of range for %2 (%3)")
        .arg(quoted(text), QString::fromLatin1(typeName(typeId)), rangeOf(typeId));
}

bool isNumericType(int typeId)
{
    return !rangeOf(typeId).isEmpty();
}

// QVariant's own conversion reads the text as a 64-bit number and then truncates it to the
// type, so that 4294967338 becomes the int 42. Here the whole value has to fit. QString::toDouble()
// fails on an overflow and gives infinity; "inf" itself is accepted.
bool toNumber(const QString &text, int typeId, QVariant *value, QString *error)
{
    bool ok = false;
    QVariant number;
    if (typeId == QMetaType::Double || typeId == QMetaType::Float) {
        const double parsed = text.toDouble(&ok);
        if (!ok && !std::isinf(parsed)) {
            *error = cannotConvert(text, typeId);
            return false;
        }
        number = parsed;
    } else {
        number = text.toLongLong(&ok);
        if (!ok)
            number = text.toULongLong(&ok);
        if (!ok) {
            static const QRegularExpression integer(QStringLiteral("^\\s*[+-]?[0-9]+\\s*$"));
            *error = integer.match(text).hasMatch() ? outOfRange(text, typeId) : cannotConvert(text, typeId);
            return false;
        }
    }
    if (ok && KaBusInterfaceAdaptor::convertNumber(&number, typeId)) {
        *value = number;
        return true;
    }
    *error = outOfRange(text, typeId);
    return false;
}

bool fromText(const QString &text, int typeId, QVariant *value, QString *error)
{
    if (typeId == QMetaType::QString || typeId == QMetaType::QVariant) {
        *value = text;
        return true;
    }
    // Qt 6 turns any text into an empty QVariantList and Qt 5 refuses it; neither is a list.
    if (typeId == QMetaType::QVariantList) {
        *error = QStringLiteral("%1 is not a list: write a QVariantList as json:[...]").arg(quoted(text));
        return false;
    }
    if (typeId == QMetaType::QVariantMap || typeId == QMetaType::QVariantHash) {
        *error = QStringLiteral("%1 is not a map: write a %2 as json:{...}")
                     .arg(quoted(text), QString::fromLatin1(typeName(typeId)));
        return false;
    }
    if (isNumericType(typeId))
        return toNumber(text, typeId, value, error);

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

// "QVariantList:[1,2]" looks like a list but would be read as text: one syntax for lists is enough.
bool fromForcedText(const QString &text, int typeId, QVariant *value, QString *error)
{
    if (typeId == QMetaType::QVariantList || typeId == QMetaType::QVariantMap || typeId == QMetaType::QVariantHash) {
        *error = QStringLiteral("%1 takes no TYPE:VALUE form: write a list as json:[...] and a map as json:{...}")
                     .arg(QString::fromLatin1(typeName(typeId)));
        return false;
    }
    return fromText(text, typeId, value, error);
}

bool fromJson(const QString &text, int parameterType, QVariant *value, QString *error)
{
    // Checked before parsing: whether a bare scalar parses differs between Qt versions.
    const QString trimmed = text.trimmed();
    if (!trimmed.startsWith(QLatin1Char('[')) && !trimmed.startsWith(QLatin1Char('{'))) {
        *error = QStringLiteral("%1 is neither a list [...] nor an object {...}").arg(quoted(QStringLiteral("json:") + text));
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("%1 is not valid JSON: %2 at offset %3")
                     .arg(quoted(QStringLiteral("json:") + text), parseError.errorString())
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

int typeId(const QByteArray &name)
{
    QuietMessages quiet;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QMetaType type = QMetaType::fromName(name);
    return type.isValid() && type.sizeOf() > 0 ? type.id() : int(QMetaType::UnknownType);
#else
    const int id = QMetaType::type(name.constData());
    return id != QMetaType::UnknownType && QMetaType::sizeOf(id) > 0 ? id : int(QMetaType::UnknownType);
#endif
}

QString quoted(const QString &text)
{
    // Long enough for any name, short enough that a mistaken file content does not flood the terminal.
    const int limit = 200;
    int shown = int(qMin<qsizetype>(text.size(), limit));
    if (shown < text.size() && text.at(shown - 1).isHighSurrogate())
        --shown;
    QString out = QStringLiteral("\"");
    for (int i = 0; i < shown; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\') + c;
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(uint(c.unicode()), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    out += QLatin1Char('"');
    if (shown < text.size())
        out += QStringLiteral("... (%1 characters)").arg(text.size());
    return out;
}

bool fromArgument(const QString &text, int parameterType, QVariant *value, QString *error)
{
    if (text.startsWith(QLatin1String("json:")))
        return fromJson(text.mid(5), parameterType, value, error);

    // A prefix that names no Qt type ("http://...") leaves the whole text alone.
    const int colon = int(text.indexOf(QLatin1Char(':')));
    if (colon > 0) {
        const QByteArray prefix = text.left(colon).toLatin1();
        if (const int forced = typeId(prefix))
            return fromForcedText(text.mid(colon + 1), forced, value, error);
        if (isGuiTypeName(prefix)) {
            *error = QStringLiteral("%1 is a QtGui type, which kabusctl cannot make: it uses QtCore only")
                         .arg(QString::fromLatin1(prefix));
            return false;
        }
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
