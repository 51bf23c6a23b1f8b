#ifndef KABUSREPLY_H
#define KABUSREPLY_H

#include <kabuspendingcall.h>
#include <kabusserver.h>

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <type_traits>

namespace KaBusPrivate {

// What a reply keeps whatever its type: the call's error, or why its result is not the one asked for.
class ReplyBase
{
public:
    /*! Returns whether the call succeeded, with a result of the reply's type. */
    bool isValid() const { return code == KaBusServer::NoError; }
    /*! Returns why the reply is not valid; NoError when it is. */
    KaBusServer::CallError error() const { return code; }
    /*! Returns the readable text for error(); empty when the reply is valid. */
    QString errorString() const { return text; }

protected:
    ReplyBase() : code(KaBusServer::lastCallError()), text(KaBusServer::lastCallErrorString()) {}
    explicit ReplyBase(const KaBusPendingCall &call)
    {
        KaBusPendingCall finished(call);
        finished.waitForFinished();
        code = finished.error();
        text = finished.errorString();
    }

    // A result that succeeded but holds another type than expectedType becomes an error here.
    bool takeResult(const QVariant &result, int expectedType)
    {
        if (code != KaBusServer::NoError)
            return false;
        if (expectedType == QMetaType::QVariant)
            return true;
        if (result.userType() == expectedType)
            return true;
        code = KaBusServer::ArgumentTypeMismatch;
        text = result.isValid() ? QStringLiteral("the result has type %1 where %2 is expected")
                                      .arg(QString::fromLatin1(result.typeName()), typeName(expectedType))
                                : QStringLiteral("the call returned no value where %1 is expected").arg(typeName(expectedType));
        return false;
    }

private:
    static QString typeName(int type)
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        return QString::fromLatin1(QMetaType(type).name());
#else
        return QString::fromLatin1(QMetaType::typeName(type));
#endif
    }

    KaBusServer::CallError code = KaBusServer::NoError;
    QString text;
};

} // namespace KaBusPrivate

/*!
    \class KaBusReply
    \brief The result of a call as a value of type T, together with the call's error.

    Made from a KaBusPendingCall, whose end it waits for, or from the QVariant that
    KaBusInterface::call() or KaBusServer::directCall() has just returned. In the second form the
    error is KaBusServer::lastCallError() of the calling thread at the moment the reply is made:
    make it right after the call, before anything else calls on that thread.

    The result must hold exactly T (any result for KaBusReply<QVariant>): a result of another
    type, or no result where T is expected, makes an invalid reply whose error() is
    KaBusServer::ArgumentTypeMismatch and whose errorString() names both types. Nothing is
    converted. KaBusReply<void> holds the error alone.

    \code
    KaBusInterface mixer(QStringLiteral("audio"), QStringLiteral("mixer"));
    const KaBusReply<int> volume = mixer.call("volume", {});
    if (volume.isValid())
        qDebug() << volume.value();
    else
        qWarning() << volume.errorString();
    \endcode
*/
template <typename T>
class KaBusReply : public KaBusPrivate::ReplyBase
{
    static_assert(!std::is_reference<T>::value, "a reply holds a value");

public:
    /*!
        Takes \a result, with the calling thread's lastCallError() and lastCallErrorString() as
        they are now.
    */
    KaBusReply(const QVariant &result) // NOLINT: converts as QDBusReply does
    {
        take(result);
    }

    /*! Waits for \a call to finish (see KaBusPendingCall::waitForFinished()), then takes its result and error. */
    KaBusReply(const KaBusPendingCall &call) // NOLINT: converts as QDBusReply does
        : ReplyBase(call)
    {
        take(call.result());
    }

    /*! Returns the result; a default-constructed T when the reply is not valid. */
    T value() const { return result; }

    /*! Returns value(). */
    operator T() const { return result; }

private:
    void take(const QVariant &value)
    {
        if (takeResult(value, qMetaTypeId<T>()))
            result = qvariant_cast<T>(value);
    }

    T result{};
};

/*!
    \class KaBusReply<void>
    \brief The error of a call whose result does not matter.
*/
template <>
class KaBusReply<void> : public KaBusPrivate::ReplyBase
{
public:
    /*! Takes the calling thread's lastCallError() and lastCallErrorString() as they are now; \a result is not looked at. */
    KaBusReply(const QVariant &result) // NOLINT: converts as QDBusReply does
    {
        Q_UNUSED(result);
    }

    /*! Waits for \a call to finish, then takes its error. */
    KaBusReply(const KaBusPendingCall &call) // NOLINT: converts as QDBusReply does
        : ReplyBase(call)
    {
    }
};

#endif // KABUSREPLY_H
