// Method invocation: numbers from callers that have no C++ types, checked against the range of
// the parameter's type before they are converted to it.
#include <kabusinterfaceadaptor.h>

#include "kabusinvoke_p.h"

#include <QtCore/QMetaType>

#include <cmath>
#include <limits>

namespace {

// Signed lowest and unsigned highest, so that every integer type's ends fit without overflow, from
// qlonglong's minimum to qulonglong's maximum.
struct IntegerRange
{
    qlonglong lowest;
    qulonglong highest;
};

template <typename T>
IntegerRange rangeOf()
{
    return {qlonglong(std::numeric_limits<T>::min()), qulonglong(std::numeric_limits<T>::max())};
}

// True with the integer type's range; for Float, Double and any other type it returns false and
// leaves range as the caller set it.
bool integerRange(int typeId, IntegerRange *range)
{
    switch (typeId) {
    case QMetaType::Char: *range = rangeOf<char>(); return true;
    case QMetaType::SChar: *range = rangeOf<signed char>(); return true;
    case QMetaType::UChar: *range = rangeOf<unsigned char>(); return true;
    case QMetaType::Short: *range = rangeOf<short>(); return true;
    case QMetaType::UShort: *range = rangeOf<ushort>(); return true;
    case QMetaType::Int: *range = rangeOf<int>(); return true;
    case QMetaType::UInt: *range = rangeOf<uint>(); return true;
    case QMetaType::Long: *range = rangeOf<long>(); return true;
    case QMetaType::ULong: *range = rangeOf<ulong>(); return true;
    case QMetaType::LongLong: *range = rangeOf<qlonglong>(); return true;
    case QMetaType::ULongLong: *range = rangeOf<qulonglong>(); return true;
    default: return false;
    }
}

enum class Kind { None, Signed, Unsigned, Floating };

// Char follows the platform's signedness of char.
Kind kindOf(int typeId)
{
    switch (typeId) {
    case QMetaType::Char: return std::numeric_limits<char>::is_signed ? Kind::Signed : Kind::Unsigned;
    case QMetaType::SChar:
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong: return Kind::Signed;
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong: return Kind::Unsigned;
    case QMetaType::Float:
    case QMetaType::Double: return Kind::Floating;
    default: return Kind::None;
    }
}

// Qt 6 converts to a QMetaType, Qt 5 to a type id.
bool convertTo(QVariant *value, int typeId)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return value->convert(QMetaType(typeId));
#else
    return value->convert(typeId);
#endif
}

// A floating-point number fits an integer type when it is whole and within the range; the
// comparisons are made in double, where both ends of every range are exact or round outwards.
bool wholeWithin(double number, const IntegerRange &range)
{
    // NaN, the infinities and fractions such as 2.5 never fit an integer type.
    if (!std::isfinite(number) || std::trunc(number) != number)
        return false;
    // 2^64 and 2^63 are exact doubles, unlike the highest values themselves.
    const double above = range.highest == std::numeric_limits<qulonglong>::max() ? 18446744073709551616.0
                         : range.highest == qulonglong(std::numeric_limits<qlonglong>::max()) ? 9223372036854775808.0
                                                                                              : double(range.highest) + 1;
    // For UChar, above is 256.0: 255.0 fits, while 256.0 and -1.0 do not. For ULongLong,
    // double(highest) would round up to 2^64, so adding 1 would give the wrong end; hence the
    // exact constants.
    return number >= double(range.lowest) && number < above;
}

} // namespace

QMetaMethod KaBusInterfaceAdaptor::findMethod(const QObject *object, const char *name)
{
    return KaBus::findMethodByName(object, name);
}

// The range text is written first, even when value is null or the type is not numeric. value
// changes only when the number fits and the conversion succeeds.
bool KaBusInterfaceAdaptor::convertNumber(QVariant *value, int typeId, QString *range)
{
    const Kind wanted = kindOf(typeId);
    // Stays {0, 0} for Float and Double; the integer checks below never read it then.
    IntegerRange integers{0, 0};
    const bool integral = integerRange(typeId, &integers);
    const double floatHighest = double(std::numeric_limits<float>::max());
    if (range) {
        if (integral)
            *range = QStringLiteral("%1 to %2").arg(integers.lowest).arg(integers.highest);
        else if (typeId == QMetaType::Float)
            *range = QStringLiteral("%1 to %2").arg(QString::number(-floatHighest), QString::number(floatHighest));
        else if (typeId == QMetaType::Double)
            *range = QStringLiteral("%1 to %2").arg(QString::number(-std::numeric_limits<double>::max()),
                                                    QString::number(std::numeric_limits<double>::max()));
        else
            range->clear();
    }
    if (!value || wanted == Kind::None)
        return false;

    // A held type that is not a number, a string for example, ends here with false before any
    // conversion.
    const Kind held = kindOf(value->userType());
    bool fits = false;
    switch (held) {
    case Kind::None:
        return false;
    case Kind::Signed: {
        const qlonglong number = value->toLongLong();
        // A negative number is checked only against lowest, since highest is unsigned: -1 to UInt
        // fails at 0, and 300 to UChar fails at 255.
        fits = wanted == Kind::Floating
               || (number >= integers.lowest && (number < 0 || qulonglong(number) <= integers.highest));
        break;
    }
    case Kind::Unsigned: {
        const qulonglong number = value->toULongLong();
        // 2^63 held as ULongLong fails for LongLong, whose highest is 2^63 - 1.
        fits = wanted == Kind::Floating || number <= integers.highest;
        break;
    }
    case Kind::Floating: {
        const double number = value->toDouble();
        // Double takes any double. Float takes NaN and the infinities, but no finite value beyond
        // float's maximum.
        if (typeId == QMetaType::Double)
            fits = true;
        else if (typeId == QMetaType::Float)
            fits = !std::isfinite(number) || std::fabs(number) <= floatHighest;
        else
            fits = wholeWithin(number, integers);
        break;
    }
    }
    if (!fits)
        return false;
    // A copy is converted, so value keeps its contents when the conversion fails.
    QVariant converted = *value;
    if (!convertTo(&converted, typeId))
        return false;
    *value = converted;
    return true;
}
