#ifndef KABUSMETATYPE_P_H
#define KABUSMETATYPE_P_H

// The few meta-type questions the invocation path asks, answered for Qt 5 and Qt 6 alike.
// Qt 6 moved these from static QMetaType functions on type ids to QMetaType values.

#include <QtCore/QMetaEnum>
#include <QtCore/QMetaMethod>
#include <QtCore/QMetaObject>
#include <QtCore/QMetaType>
#include <QtCore/QVariant>

namespace KaBus {

inline QMetaType::TypeFlags typeFlags(int typeId)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QMetaType(typeId).flags();
#else
    return QMetaType::typeFlags(typeId);
#endif
}

inline int typeSize(int typeId)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return int(QMetaType(typeId).sizeOf());
#else
    return QMetaType::sizeOf(typeId);
#endif
}

// The registered name of typeId ("Mixer::Mode"), where Qt 5's QMetaProperty::typeName() gives the
// name as the declaration wrote it ("Mode").
inline const char *typeName(int typeId)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QMetaType(typeId).name();
#else
    return QMetaType::typeName(typeId);
#endif
}

inline bool convertVariant(QVariant *value, int typeId)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return value->convert(QMetaType(typeId));
#else
    return value->convert(typeId);
#endif
}

inline const QMetaObject *metaObjectForType(int typeId)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QMetaType(typeId).metaObject();
#else
    return QMetaType::metaObjectForType(typeId);
#endif
}

// Whether an int argument is a value that the enumeration typeId can hold. An unscoped enum
// without a fixed underlying type holds only the values of the smallest bit-field that covers
// its enumerators; handing the callee any other value makes its very first read of the parameter
// undefined. Scoped enums and flags hold any int, and so does an enum that the meta-object
// system cannot describe (not declared with Q_ENUM), since there is nothing to check it against.
inline bool enumHolds(int typeId, int value)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QMetaType type(typeId);
    const QMetaObject *enclosing = type.metaObject();
    QByteArray name(type.name());
#else
    const QMetaObject *enclosing = QMetaType::metaObjectForType(typeId);
    QByteArray name(QMetaType::typeName(typeId));
#endif
    if (!enclosing)
        return true;
    const int scope = name.lastIndexOf("::");
    if (scope >= 0)
        name.remove(0, scope + 2);
    const int index = enclosing->indexOfEnumerator(name.constData());
    if (index < 0)
        return true;
    const QMetaEnum meta = enclosing->enumerator(index);
    if (meta.isScoped() || meta.isFlag())
        return true;

    qint64 lowest = 0;
    qint64 highest = 0;
    for (int i = 0; i < meta.keyCount(); ++i) {
        lowest = qMin<qint64>(lowest, meta.value(i));
        highest = qMax<qint64>(highest, meta.value(i));
    }
    if (lowest >= 0) {
        qint64 end = 2; // at least one bit, as compilers count it
        while (end <= highest)
            end <<= 1;
        return value >= 0 && value < end;
    }
    qint64 half = 1;
    while (highest >= half || lowest < -half)
        half <<= 1;
    return value >= -half && value < half;
}

// The type that a non-const reference parameter (declared "int&") refers to. The meta-object
// registers no type id for reference parameters, only their type name.
inline int referencedTypeId(const QMetaMethod &method, int index)
{
    QByteArray name = method.parameterTypes().value(index);
    if (!name.endsWith('&'))
        return QMetaType::UnknownType;
    name.chop(1);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QMetaType::fromName(name).id();
#else
    return QMetaType::type(name.constData());
#endif
}

// A variant holding a default-constructed value of method's return type typeId, or an invalid
// variant when the type cannot be constructed. Qt 6 asks the method for its type: the id of a
// plug-in's type may still name the type as the plug-in registered it before it was unloaded.
inline QVariant defaultReturnValue(const QMetaMethod &method, int typeId)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QMetaType type = typeId < QMetaType::User ? QMetaType(typeId) : method.returnMetaType();
    return type.isValid() ? QVariant(type) : QVariant();
#else
    Q_UNUSED(method);
    return QVariant(typeId, nullptr);
#endif
}

} // namespace KaBus

#endif // KABUSMETATYPE_P_H
