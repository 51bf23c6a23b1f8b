#ifndef KABUSINTERFACEADAPTOR_H
#define KABUSINTERFACEADAPTOR_H

#include <kabus_export.h>
#include <kabuspendingcall.h>
#include <kabusserver.h>

#include <QtCore/QList>
#include <QtCore/QMetaMethod>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QVariant>

/*!
    \class KaBusInterfaceAdaptor
    \brief Calls the methods of one target object by bare name with QVariant arguments.

    An adaptor wraps a QObject that it does not own. invoke() finds a method of the target's
    class by its bare name (\c setVolume, not \c setVolume(int)) and calls it synchronously,
    in the calling thread, through the target's meta-call entry. Slots, signals and invokable
    methods of every access level are found; methods that QObject itself declares are not.

    Arguments are positional and are never converted: element \e i of \a args must hold
    exactly the type of parameter \e i (a parameter declared as QVariant takes any variant).
    Extra trailing elements are ignored. Every failure yields an invalid QVariant;
    KaBusServer::lastCallError() then tells why.

    \code
    KaBusInterfaceAdaptor adaptor(&mixer);
    const QVariant level = adaptor.invoke("setVolume", {QVariant(42)});
    \endcode

    Services create one adaptor per registered interface; most code never makes one itself.
*/
class KABUS_EXPORT KaBusInterfaceAdaptor : public QObject
{
public:
    /*! Wraps \a object, which may be null. The adaptor has no parent and never owns \a object. */
    explicit KaBusInterfaceAdaptor(QObject *object);
    /*! Releases the guard on the target; the target itself is left alone. */
    ~KaBusInterfaceAdaptor() override;

    /*!
        Calls \a method on the target with \a args and returns its result.

        \a method must come from the target's class or one of its base classes; a method of an
        unrelated class, an invalid method, a destroyed target, too few arguments or an argument
        of the wrong type make the call fail: nothing is called and the result is invalid.
        A method that returns nothing, or a type that Qt's meta-type system cannot construct,
        also gives an invalid result. A method that returns QVariant gives that variant itself.
        A reference parameter writes into its element of \a args, unless that element's value is
        shared with another list or variant (a copy of the list, say): then the method gets a copy
        of its own and the write is dropped.
    */
    virtual QVariant invoke(const QMetaMethod &method, const QList<QVariant> &args);

    /*!
        Finds the target's method called \a name and calls it through the meta-method form of
        invoke(), so a subclass that overrides that form sees every call.

        When several methods share the name, the one with the highest method index wins (a
        subclass's method hides its base's). A name that matches no method writes
        "KaBusInterfaceAdaptor::invoke  no such slot:  <name>" to qCritical() and returns an
        invalid variant; a destroyed target fails silently.
    */
    virtual QVariant invoke(const char *name, const QList<QVariant> &args);

    /*!
        Returns the object this adaptor calls, so that its methods and signals can be listed from
        its meta-object. Returns null once that object has been destroyed, or when none was given.
    */
    QObject *targetObject() const;

protected:
    /*!
        Records \a code and \a message as the outcome of the call running on this thread, for
        KaBusServer::lastCallError() and KaBusServer::lastCallErrorString(). For subclasses whose
        invoke() reaches its target some other way than a meta-call, such as another process:
        they report success with KaBusServer::NoError (the message is then ignored) and a
        failure with the code that fits it, \a message given as the caller should read it.
    */
    static void setLastCallError(KaBusServer::CallError code, const QString &message = QString());

    /*!
        Starts the call of the method \a name with \a args for KaBusInterface::asyncCall(), in the
        bus thread once this adaptor has been found, and returns its pending call. The default
        runs invoke() in the target's thread from its event loop (in this adaptor's thread when it
        has no target). Adaptors that serve calls themselves override it, make the call with
        createPendingCall() and end it with finishPendingCall().
    */
    virtual KaBusPendingCall invokeAsync(const char *name, const QList<QVariant> &args);

    /*! Returns a new, unfinished pending call for invokeAsync() to hand back. */
    static KaBusPendingCall createPendingCall();

    /*!
        Finishes \a call with \a result, or with \a error and \a errorString when \a error is not
        NoError. May be called from any thread; only the first finish of a call counts.
    */
    static void finishPendingCall(const KaBusPendingCall &call, const QVariant &result,
                                  KaBusServer::CallError error = KaBusServer::NoError,
                                  const QString &errorString = QString());

    /*!
        Records \a failure, fields and all, as the outcome of the call running on this thread, for
        KaBusServer::lastCallFailure(): what an adaptor reports when the other side of its call gave
        more than a code and a message (the module that failed there, the error name of its reply).
        A failure whose code is KaBusServer::NoError records a success.
    */
    static void setLastCallFailure(const KaBusCallFailure &failure);

public:
    // Declared after the functions above, so that the virtual functions declared before keep their places.

    /*!
        Returns the value of the target's property \a name, as QObject::property() reads it.

        Only properties that the target's class (or a base class other than QObject) declares with
        Q_PROPERTY count; dynamic properties and QObject's own \c objectName do not. Returns an
        invalid variant on failure: NoSuchProperty for an unknown name, TargetDestroyed when the
        target is gone (KaBusServer::lastCallError()). A property of type QVariant gives its value
        itself. An adaptor that reaches its target some other way (another process) overrides both
        property functions and records its outcome with setLastCallError().

        \code
        const int level = adaptor.readProperty("volume").toInt();
        \endcode
    */
    virtual QVariant readProperty(const char *name);

    /*!
        Writes \a value to the target's property \a name and returns whether it was written.

        The value is never converted: it must hold exactly the property's type, as a call's
        argument must hold its parameter's (an int may stand for an enumeration, and a property of
        type QVariant takes any variant, an invalid one included). Returns false on failure, with
        KaBusServer::lastCallError() NoSuchProperty, PropertyNotWritable (a property without
        WRITE or MEMBER), ArgumentTypeMismatch or TargetDestroyed; nothing is written then.
    */
    virtual bool writeProperty(const char *name, const QVariant &value);

private:
    QPointer<QObject> target;

    friend class KaBusPendingCallPrivate;
};

#endif // KABUSINTERFACEADAPTOR_H
