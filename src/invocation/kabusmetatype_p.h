#ifndef KABUSMETATYPE_P_H
#define KABUSMETATYPE_P_H

// The few meta-type questions the invocation path asks, answered for Qt 5 and Qt 6 alike.
// Qt 6 moved these from static QMetaType functions on type ids to QMetaType values.

#include <QtCore/QMetaMethod>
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

inline const QMetaObject *metaObjectForType(int typeId)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QMetaType(typeId).metaObject();
#else
    return QMetaType::metaObjectForType(typeId);
#endif
}

// A variant's type id and value storage, as userType() and constData() give them. Qt 5 has
// both out of line; the argument check asks for them once per argument of every call.
inline int variantType(const QVariant &variant)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return variant.data_ptr().typeId();
#else
    return int(variant.data_ptr().type);
#endif
}

inline const void *variantStorage(const QVariant &variant)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return variant.constData();
#else
    const QVariant::Private &d = variant.data_ptr();
    return d.is_shared ? d.data.shared->ptr : static_cast<const void *>(&d.data);
#endif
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

// A variant holding a default-constructed value of the method's return type, or an invalid
// variant when the type cannot be constructed.
inline QVariant defaultReturnValue(const QMetaMethod &method, int typeId)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    Q_UNUSED(typeId);
    const QMetaType type = method.returnMetaType();
    return type.isValid() ? QVariant(type) : QVariant();
#else
    Q_UNUSED(method);
    return QVariant(typeId, nullptr);
#endif
}

} // namespace KaBus

#endif // KABUSMETATYPE_P_H
