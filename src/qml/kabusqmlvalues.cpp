// The QML module: JavaScript values to call arguments, and results back.
#include "kabusqmlvalues_p.h"

#include <kabusinterfaceadaptor.h>

#include <QtCore/QMetaType>
#include <QtCore/QStringList>
#include <QtQml/QJSEngine>

#include <cmath>

namespace KaBusQml {

namespace {

// Qt 6 and Qt 5 name a meta-type through different APIs; this wrapper and convertTo() below hide
// the version switch.
QString typeName(int typeId)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QString::fromLatin1(QMetaType(typeId).name());
#else
    return QString::fromLatin1(QMetaType::typeName(typeId));
#endif
}

bool convertTo(QVariant *value, int typeId)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return value->convert(QMetaType(typeId));
#else
    return value->convert(typeId);
#endif
}

// Describes a value for error messages. Strings are quoted, arrays and objects are named by kind
// only, and anything else takes its JavaScript string form, so null shows as null.
QString shown(const QJSValue &value)
{
    if (value.isString())
        return QLatin1Char('"') + value.toString() + QLatin1Char('"');
    if (value.isArray())
        return QStringLiteral("an array");
    if (value.isQObject() || value.isCallable() || value.isObject())
        return QStringLiteral("an object");
    return value.toString();
}

QString cannotConvert(const QJSValue &value, int typeId)
{
    return QStringLiteral("%1 cannot be converted to %2").arg(shown(value), typeName(typeId));
}

// What a JavaScript value is without a type to follow. Qt turns a whole number into int or
// double depending on how the engine happens to store it; a receiver that checks types exactly
// gets int for every whole number an int holds, double otherwise.
QVariant plain(const QJSValue &value)
{
    if (value.isNumber()) {
        // The number first tries convertNumber() to int: 3 or -7 come back as int, while a
        // fraction or a number beyond int's range stays double.
        const double number = value.toNumber();
        QVariant whole(number);
        if (KaBusInterfaceAdaptor::convertNumber(&whole, QMetaType::Int))
            return whole;
        return QVariant(number);
    }
    // undefined and null both become an invalid QVariant, which toScript() turns back into
    // undefined.
    if (value.isUndefined() || value.isNull())
        return QVariant();
    // Arrays are walked element by element so each one goes through plain() too, and nested
    // numbers follow the same int-or-double rule.
    if (value.isArray()) {
        QVariantList list;
        const int length = value.property(QStringLiteral("length")).toInt();
        list.reserve(length);
        for (int i = 0; i < length; ++i)
            list.append(plain(value.property(quint32(i))));
        return QVariant(list);
    }
    return value.toVariant();
}

bool isPlainObject(const QJSValue &value)
{
    // Only ordinary objects are taken as maps. Arrays, functions, QObjects, dates, regular
    // expressions and errors are refused for QVariantMap and QVariantHash.
    return value.isObject() && !value.isArray() && !value.isCallable() && !value.isQObject() && !value.isDate()
        && !value.isRegExp() && !value.isError();
}

} // namespace

bool fromScript(const QJSValue &value, int typeId, QVariant *out, QString *reason)
{
    // The switch accepts only the JavaScript kinds each listed type allows. A value that does not
    // match breaks out to the numeric and generic conversions below.
    switch (typeId) {
    case QMetaType::UnknownType:
    case QMetaType::QVariant:
        *out = plain(value);
        return true;
    case QMetaType::QString:
        // Numbers and booleans are stringified as JavaScript does, so 1 becomes "1" and true
        // becomes "true".
        if (value.isString() || value.isNumber() || value.isBool()) {
            *out = value.toString();
            return true;
        }
        break;
    case QMetaType::Bool:
        // Only a JavaScript boolean is taken here; any other kind falls through to the checks
        // below.
        if (value.isBool()) {
            *out = value.toBool();
            return true;
        }
        break;
    case QMetaType::QVariantList:
        if (value.isArray()) {
            *out = plain(value);
            return true;
        }
        break;
    case QMetaType::QStringList:
        if (value.isArray()) {
            QStringList strings;
            const int length = value.property(QStringLiteral("length")).toInt();
            for (int i = 0; i < length; ++i) {
                const QJSValue element = value.property(quint32(i));
                // Every element must already be a string. The first that is not stops the
                // conversion, and the reason gives its index: ["a", 2] fails at element 1.
                if (!element.isString()) {
                    *reason = QStringLiteral("element %1 of the array: %2").arg(i).arg(cannotConvert(element, QMetaType::QString));
                    return false;
                }
                strings.append(element.toString());
            }
            *out = strings;
            return true;
        }
        break;
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        if (isPlainObject(value)) {
            *out = value.toVariant();
            if (out->userType() == typeId || convertTo(out, typeId))
                return true;
        }
        break;
    default:
        break;
    }

    QString range;
    // A non-number goes in as an invalid QVariant. convertNumber() still fills range when typeId
    // is a numeric type, so a non-empty range means the value was refused for that type.
    QVariant number = value.isNumber() ? QVariant(value.toNumber()) : QVariant();
    if (KaBusInterfaceAdaptor::convertNumber(&number, typeId, &range)) {
        *out = number;
        return true;
    }
    // Three cases are told apart: not a number at all, a fraction such as 2.5 for an integer type,
    // or a whole number beyond the type's range, with the range appended. NaN and infinities take
    // the out-of-range message.
    if (!range.isEmpty()) {
        if (!value.isNumber())
            *reason = cannotConvert(value, typeId);
        else if (std::isfinite(value.toNumber()) && std::trunc(value.toNumber()) != value.toNumber())
            *reason = QStringLiteral("%1 is not a whole number, which %2 needs").arg(value.toString(), typeName(typeId));
        else
            *reason = QStringLiteral("%1 is out of range for %2 (%3)").arg(value.toString(), typeName(typeId), range);
        return false;
    }
    // The types the switch handles never reach Qt's general conversion, so a value refused above,
    // such as an object for QString, stays refused.
    if (typeId == QMetaType::QString || typeId == QMetaType::Bool || typeId == QMetaType::QVariantList
        || typeId == QMetaType::QStringList || typeId == QMetaType::QVariantMap || typeId == QMetaType::QVariantHash) {
        *reason = cannotConvert(value, typeId);
        return false;
    }
    // Any other type (a QUrl from a string, a QDateTime from a Date): Qt's own conversion.
    QVariant other = value.toVariant();
    // The userType check lets a value already of the wanted type through unconverted; an invalid
    // variant from undefined or null is refused rather than converted.
    if (other.userType() == typeId || (other.isValid() && convertTo(&other, typeId))) {
        *out = other;
        return true;
    }
    *reason = cannotConvert(value, typeId);
    return false;
}

bool toArguments(const QJSValue &args, const QMetaMethod &method, QList<QVariant> *out, QString *reason)
{
    out->clear();
    // undefined or null means no arguments, so a call without args succeeds with an empty list.
    if (args.isUndefined() || args.isNull())
        return true;
    if (!args.isArray()) {
        *reason = QStringLiteral("the arguments must be an array, not %1").arg(shown(args));
        return false;
    }
    const int length = args.property(QStringLiteral("length")).toInt();
    out->reserve(length);
    for (int i = 0; i < length; ++i) {
        int typeId = QMetaType::UnknownType;
        // Elements beyond the method's parameters, or all of them when method is invalid, keep
        // typeId 0 and convert as plain values.
        if (method.isValid() && i < method.parameterCount()) {
            typeId = method.parameterType(i);
            // When no type id is stored, the trailing & is dropped and the name is looked up, so
            // "int&" gives int.
            if (typeId == QMetaType::UnknownType) {
                // A reference parameter ("int&") carries only its type's name.
                QByteArray name = method.parameterTypes().value(i);
                if (name.endsWith('&'))
                    name.chop(1);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
                typeId = QMetaType::fromName(name).id();
#else
                typeId = QMetaType::type(name.constData());
#endif
            }
        }
        QVariant value;
        QString why;
        // The reason counts arguments from 1, so a failing args[0] is reported as argument 1.
        if (!fromScript(args.property(quint32(i)), typeId, &value, &why)) {
            *reason = QStringLiteral("argument %1 of %2::%3: %4")
                          .arg(i + 1)
                          .arg(QString::fromLatin1(method.enclosingMetaObject()->className()),
                               QString::fromLatin1(method.methodSignature()), why);
            return false;
        }
        out->append(value);
    }
    return true;
}

bool fromAssigned(QJSEngine *engine, const QVariant &value, int typeId, QVariant *out, QString *reason)
{
    // The value passes unchanged without an engine, when it already has the property's type, or
    // when the property takes any QVariant. Otherwise it goes back to JavaScript and through
    // fromScript(), so assignments follow the same rules as call arguments.
    if (!engine || value.userType() == typeId || typeId == QMetaType::QVariant) {
        *out = value;
        return true;
    }
    return fromScript(engine->toScriptValue(value), typeId, out, reason);
}

QJSValue toScript(QJSEngine *engine, const QVariant &value)
{
    // A missing engine and an invalid QVariant both give undefined.
    if (!engine || !value.isValid())
        return QJSValue(QJSValue::UndefinedValue);
    return engine->toScriptValue(value);
}

} // namespace KaBusQml
