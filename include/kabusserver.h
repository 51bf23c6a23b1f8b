#ifndef KABUSSERVER_H
#define KABUSSERVER_H

#include <kabus_export.h>

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMetaMethod>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVector>

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

class QDebug;
class QPluginLoader;
class KaBusService;
struct KaBusCallFailure;

/*!
    \class KaBusConnection
    \brief One subscription of a function to signal messages, as KaBusServer::connectSignal() made it.

    A small value that copies freely; KaBusServer::disconnectSignal() ends the subscription it
    names. A default-constructed one, or one that connectSignal() returned after subscribing
    nothing, names no subscription.
*/
class KaBusConnection
{
public:
    /*! Makes a handle that names no subscription. */
    KaBusConnection() = default;

    /*!
        Returns whether connectSignal() subscribed something when it returned this handle. It
        stays true after the subscription has ended.
    */
    bool isValid() const { return id != 0; }

    /*! Returns whether both handles name the same subscription (or both name none). */
    friend bool operator==(const KaBusConnection &a, const KaBusConnection &b) { return a.id == b.id; }
    /*! Returns whether the handles name different subscriptions. */
    friend bool operator!=(const KaBusConnection &a, const KaBusConnection &b) { return a.id != b.id; }

private:
    explicit KaBusConnection(quint64 id) : id(id) {}

    quint64 id = 0;

    friend class KaBusServer;
};

namespace KaBusPrivate {

// A subscribed function behind one plain function pointer, as Qt's slot objects are: the
// templates that make one are compiled into the subscriber's binary, and the library calls them
// without a virtual table of its own to export. Call passes args as a meta-call does: args[0]
// unused, then one pointer per parameter (for a function of the whole list: args[1] is it).
class SlotObject
{
public:
    enum Operation { Destroy, Call };
    using Impl = void (*)(Operation operation, SlotObject *self, QObject *receiver, void **args);

    explicit SlotObject(Impl impl) : impl(impl) {}
    SlotObject(const SlotObject &) = delete;
    SlotObject &operator=(const SlotObject &) = delete;

    void call(QObject *receiver, void **args) { impl(Call, this, receiver, args); }
    void destroy() { impl(Destroy, this, nullptr, nullptr); }

protected:
    ~SlotObject() = default;

private:
    Impl impl;
};

template <typename Functor>
class FunctorSlot : public SlotObject
{
public:
    explicit FunctorSlot(Functor &&f) : SlotObject(&FunctorSlot::impl), function(std::move(f)) {}

private:
    static void impl(Operation operation, SlotObject *self, QObject *, void **args)
    {
        auto *that = static_cast<FunctorSlot *>(self);
        if (operation == Destroy)
            delete that;
        else
            that->function(*static_cast<const QList<QVariant> *>(args[1]));
    }

    Functor function;
};

template <typename Receiver, typename Method, typename... Args>
class MemberSlot : public SlotObject
{
public:
    explicit MemberSlot(Method method) : SlotObject(&MemberSlot::impl), method(method) {}

private:
    template <std::size_t... I>
    void invoke(Receiver *receiver, void **args, std::index_sequence<I...>)
    {
        (receiver->*method)(*static_cast<std::decay_t<Args> *>(args[I + 1])...);
    }
    static void impl(Operation operation, SlotObject *self, QObject *receiver, void **args)
    {
        auto *that = static_cast<MemberSlot *>(self);
        if (operation == Destroy)
            delete that;
        else
            that->invoke(static_cast<Receiver *>(receiver), args, std::index_sequence_for<Args...>());
    }

    Method method;
};

struct SubscribedFunction;

} // namespace KaBusPrivate

/*!
    \struct KaBusModuleInfo
    \brief One module registration, as KaBusServer::registeredModules() reports it.
*/
struct KaBusModuleInfo
{
    /*! The name of the service that the module provides. */
    QString name;
    /*! The plug-in file, as given to KaBusServer::registerModule(). */
    QString fileName;
    /*! Whether the plug-in is loaded (it stays loaded even when its initialize() failed). */
    bool loaded = false;
    /*! The module's "Version" from its metadata, when it was registered with its folder; empty otherwise. */
    QString version;
    /*! The module's "Description" from its metadata, when it was registered with its folder; empty otherwise. */
    QString description;
};

/*!
    \class KaBusServer
    \brief The process-wide bus: its services, its modules, calls by name and signal messages.

    There is one server per process, reached through kaBus(). The host registers a module for
    every service that a plug-in provides (registerModule()) and creates the services it
    provides itself (addService()). Clients call methods by name with directCall() or through a
    KaBusInterface, and exchange signal messages with connectSignal() and emitSignalMessage().
    Before the process ends the host calls close(), which destroys every service and unloads
    every plug-in.

    Everything runs synchronously in the caller's thread and nothing takes a lock: use the bus
    from the thread the server lives in. Only the first call of kaBus() is safe to race, and
    postSignalMessage() and KaBusInterface::asyncCall() to call from any thread; signal messages reach receivers in other threads
    through queued subscriptions (connectSignal() with a connection type).

    A call that fails returns an invalid variant; lastCallError() and lastCallErrorString() tell
    why. serviceNames(), registeredModules() and service() show what is on the bus.

    \code
    kaBus()->registerModule(QStringLiteral("audio"), QStringLiteral("/usr/lib/myapp/audiomodule.so"));
    const QVariant level = kaBus()->directCall(QStringLiteral("audio"), QStringLiteral("mixer"), "volume", {});
    kaBus()->close();
    \endcode
*/
class KABUS_EXPORT KaBusServer : public QObject
{
    Q_OBJECT

public:
    /*!
        Why the last call made on the calling thread failed; see lastCallError().
    */
    enum CallError {
        NoError,                //!< the last call succeeded, or no call was made on this thread yet
        NoSuchService,          //!< no such service, and no module registered for it (or the module created none)
        ModuleLoadFailed,       //!< the module's plug-in file could not be loaded
        ModuleLacksInterface,   //!< the plug-in's root object does not implement KaBusServicePlugin
        ModuleInitializeFailed, //!< the plug-in's initialize() returned false
        ModuleAlreadyLoaded,    //!< the module was loaded before and still provides no such service
        NoSuchInterface,        //!< the service has no interface of that name
        NoSuchMethod,           //!< the target has no method of that name (or the meta-method is not its)
        TooFewArguments,        //!< fewer arguments than the method has parameters
        ArgumentTypeMismatch,   //!< an argument does not hold its parameter's type
        TargetDestroyed,        //!< the interface's object has been destroyed
        RemoteCallFailed,       //!< a service imported from another process could not be reached (see KaBusDBusBridge)
        NoSuchProperty,         //!< the target has no property of that name (see KaBusInterface::readProperty())
        PropertyNotWritable,    //!< the property is read-only
    };

    /*! Makes an empty server. Applications use the process-wide one from kaBus(). */
    KaBusServer();
    /*!
        Releases the tables only: services are not destroyed and plug-ins stay loaded. Call
        close() first to tear the bus down.
    */
    ~KaBusServer() override;

    /*!
        Registers the plug-in file \a fileName as the module that provides the service \a name.
        The file is neither checked nor loaded now: that happens on the first call that needs
        the service. When several modules carry one name, only the first is ever used. Returns true.

        A relative \a fileName is resolved by Qt's plug-in loader, which looks for it under each of
        QCoreApplication::libraryPaths() (Qt's plug-in directories and the application's own
        directory), not in the working directory. To name a file there, pass its absolute path:

        \code
        kaBus()->registerModule(QStringLiteral("audio"), QFileInfo(QStringLiteral("audiomodule.so")).absoluteFilePath());
        \endcode

        When the module is loaded, the services its metadata declares are read as
        registerModuleDirectory() reads them; if its initialize() registers others, a warning of the
        category "kabus.calls" says so.
    */
    bool registerModule(const QString &name, const QString &fileName);

    /*!
        Registers every module in the folder \a path (not its subfolders) under the service names
        that its metadata declares, as registerModule() would: nothing is loaded now, and the first
        module registered under a name is the one that provides it. Returns the service names
        registered, or an empty list when the folder does not exist or cannot be read.

        A module declares its services in its Q_PLUGIN_METADATA, which kabus_add_module() writes
        from its SERVICES, VERSION and DESCRIPTION. Files that are no kabus module (no plug-in,
        another interface, another Qt, no "KaBus" object whose "Services" is a non-empty list of
        non-empty names) are skipped; the reason is logged on the category "kabus.calls" (info
        messages). The same reading decides what a module registered with registerModule() declares.

        \code
        // Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid FILE "audiomixer.json"), with
        // {"KaBus": {"Services": ["audio"], "Version": "1.2"}}
        kaBus()->registerModuleDirectory(QCoreApplication::applicationDirPath() + QStringLiteral("/modules"));
        \endcode
    */
    QStringList registerModuleDirectory(const QString &path);

    /*!
        Creates the service \a name, owned by the server, and returns it. A service created
        earlier under the same name is taken out of the table; the server still owns it and
        destroys it in close() or when the server itself is destroyed.
    */
    KaBusService *addService(const QString &name);

    /*!
        Loads the module registered under \a name as the first call to the service would, and
        returns whether the service \a name exists now. An existing service is not loaded again:
        the result is true at once. When the load fails, lastCallError() tells why, with the code
        a call would record (ModuleLoadFailed, ModuleLacksInterface, NoSuchService, ...); that
        includes a module whose initialize() created the service but returned false, for which
        the result is true all the same.

        \code
        if (!kaBus()->loadModule(QStringLiteral("audio")))
            qWarning() << KaBusServer::lastCallErrorString();
        \endcode
    */
    bool loadModule(const QString &name);

    /*!
        Destroys the service \a name, as close() would for that one service, and unloads the
        module registered under that name if it is loaded. The registration itself stays, so the
        next call to the service loads the module again. Returns whether there was such a service.
        Proxies that reached the service resolve afresh on their next call.

        Called from inside a call or a delivery (a service that removes itself), the service
        leaves the table at once but is destroyed, and its module unloaded, only when the
        outermost call or delivery running on this thread returns, as with close().
    */
    bool removeService(const QString &name);

    /*!
        Destroys every service (and with them their interfaces), then unloads every loaded
        module and forgets all module registrations. Signal subscriptions stay. The server can
        be filled again afterwards.

        close() may be called from a method called through the bus or from a slot receiving a
        signal message (a "quit" message), also by an object that a service owns: the tables are
        emptied at once, so the bus looks closed from then on, but the services are destroyed and
        then the plug-ins unloaded only when the outermost call or delivery running on this thread
        returns, since their code or objects may be the ones that called close(). With nothing
        running, everything goes before close() returns.
    */
    void close();

    /*!
        Calls the method \a name of \a interfaceName on \a serviceName with \a args, loading the
        service's module first when the service does not exist yet. Equivalent to a call through
        a fresh KaBusInterface. Returns the method's result, or an invalid variant on failure.
    */
    QVariant directCall(const QString &serviceName, const QString &interfaceName, const char *name,
                        const QList<QVariant> &args);

    /*!
        Calls \a method of \a interfaceName on \a serviceName with \a args as directCall() by name
        does, through the meta-method form of KaBusInterfaceAdaptor::invoke(), for a caller that has
        looked the method up already. It fails with NoSuchMethod when \a method is not one of the
        interface object's class, as that form does.

        \code
        const QObject *mixer = kaBus()->service(QStringLiteral("audio"))->interfaceObject(QStringLiteral("mixer"));
        const QMetaMethod setVolume = mixer->metaObject()->method(mixer->metaObject()->indexOfMethod("setVolume(int)"));
        kaBus()->directCall(QStringLiteral("audio"), QStringLiteral("mixer"), setVolume, {42});
        \endcode
    */
    QVariant directCall(const QString &serviceName, const QString &interfaceName, const QMetaMethod &method,
                        const QList<QVariant> &args);

    /*!
        Reserved: calls nothing and returns an invalid variant. Asynchronous calls are made with
        KaBusInterface::asyncCall(), which returns a KaBusPendingCall.
    */
    QVariant asyncCall(const QString &serviceName, const QString &interfaceName, const char *name,
                       const QList<QVariant> &args);

    /*!
        Subscribes the method \a slot of \a receiver to the signal messages named \a signal of
        \a service. \a slot is a bare method name, found as KaBusInterfaceAdaptor::invoke() finds
        it. Subscribing the same method twice has no effect; a name that matches no method writes
        "KaBusServer::connectSignal  can't found slot:  <slot>" to qCritical(). A null \a receiver
        does nothing. The subscription ends when the receiver is destroyed.
    */
    void connectSignal(const QString &service, const QString &signal, QObject *receiver, const char *slot);

    /*!
        Subscribes the method \a slot of \a receiver to the signal messages named \a signal of
        \a service, delivered as \a type says:

        \list
        \li Qt::DirectConnection: as the four-argument connectSignal(), in the emitter's thread
            before emitSignalMessage() returns, whatever thread \a receiver lives in.
        \li Qt::QueuedConnection: every message's arguments are copied, and the slot runs later
            in the thread \a receiver lives in, from that thread's event loop.
        \li Qt::AutoConnection: direct when \a receiver lives in the emitting thread at the
            moment of emitting, queued otherwise.
        \endlist

        A receiver gets its queued messages in the order they were emitted, whichever of its
        slots they are for. Should it live in the emitting thread while messages are still queued
        for it (it moved there, or it has queued subscriptions too), an automatic delivery gives
        it those first. The argument check is the same as for a direct delivery, made for a queued
        one when its slot is about to run, in the receiver's thread: a slot whose parameters the
        message's arguments do not hold exactly is skipped then, silently. A queued message is not
        delivered once its subscription is gone (disconnectSignal(), or the server destroyed) or
        its receiver destroyed.

        A subscription is one method of one receiver under one pair of names, whatever its type:
        subscribing it again has no effect, with this type or another (disconnect it first to
        change the type), and disconnectSignal() removes it whatever its type. Qt::UniqueConnection
        may be or'ed in and changes nothing. Other types (Qt::BlockingQueuedConnection,
        Qt::SingleShotConnection) subscribe nothing; the category "kabus.calls" logs why (info
        messages). Everything else is as for the four-argument connectSignal(), which is this
        with Qt::DirectConnection.

        Call it, like every function but postSignalMessage(), in the thread the server lives in.

        \code
        // worker lives in a QThread of its own; its slot levelChanged(int) runs there.
        kaBus()->connectSignal(QStringLiteral("audio"), QStringLiteral("levelChanged"), worker, "levelChanged",
                               Qt::QueuedConnection);
        \endcode
    */
    void connectSignal(const QString &service, const QString &signal, QObject *receiver, const char *slot,
                       Qt::ConnectionType type);

    /*!
        Subscribes the function \a f to the signal messages named \a signal of \a service: it is
        called with each message's arguments, in \a context's thread as \a type says (as for a
        slot of \a context, see the connectSignal() by name). Functions and slots share one list:
        they are called in the order they were subscribed, whatever their kind. Each call
        subscribes anew. The subscription ends with disconnectSignal() of the handle returned, or
        when \a context is destroyed. Returns a handle that names no subscription, and subscribes
        nothing, for a null \a context or a connection type that the connectSignal() by name
        refuses.

        \code
        kaBus()->connectSignal(QStringLiteral("audio"), QStringLiteral("volumeChanged"), this,
                               [this](const QList<QVariant> &args) { showVolume(args.value(0).toInt()); });
        \endcode
    */
    template <typename Functor,
              std::enable_if_t<std::is_invocable<std::decay_t<Functor> &, const QList<QVariant> &>::value, int> = 0>
    KaBusConnection connectSignal(const QString &service, const QString &signal, const QObject *context, Functor &&f,
                                  Qt::ConnectionType type = Qt::DirectConnection)
    {
        using Slot = KaBusPrivate::FunctorSlot<std::decay_t<Functor>>;
        return connectFunction(service, signal, context, new Slot(std::decay_t<Functor>(std::forward<Functor>(f))),
                               nullptr, -1, type);
    }

    /*!
        Subscribes \a method of \a receiver to the signal messages named \a signal of \a service, as
        the connectSignal() by name would subscribe the slot of that name: a message whose
        arguments do not hold exactly the method's parameter types (a QVariant parameter takes
        any) is not delivered to it. The subscription is ended like a function's (see above);
        subscribing one method twice makes two subscriptions.

        \code
        kaBus()->connectSignal(QStringLiteral("audio"), QStringLiteral("volumeChanged"), display, &Display::setLevel);
        \endcode
    */
    template <typename Receiver, typename Class, typename... Args>
    KaBusConnection connectSignal(const QString &service, const QString &signal, const Receiver *receiver,
                                  void (Class::*method)(Args...), Qt::ConnectionType type = Qt::DirectConnection)
    {
        static_assert(std::is_base_of<QObject, Receiver>::value, "the receiver must be a QObject");
        static_assert(std::is_base_of<Class, Receiver>::value, "the method must be one of the receiver's class");
        using Slot = KaBusPrivate::MemberSlot<Receiver, void (Class::*)(Args...), Args...>;
        const int types[] = {0, qMetaTypeId<std::decay_t<Args>>()..., 0};
        return connectFunction(service, signal, receiver, new Slot(method), types, int(sizeof...(Args)), type);
    }

    /*! Removes the subscription made by the same connectSignal() call, if there is one. */
    void disconnectSignal(const QString &service, const QString &signal, QObject *receiver, const char *slot);

    /*!
        Ends the subscription that \a connection names. Returns false when there is none (it has
        ended already, its context was destroyed, or the handle names nothing). A function may end
        its own subscription while it runs.
    */
    bool disconnectSignal(const KaBusConnection &connection);

    /*!
        Delivers a signal message: every live subscriber of (\a service, \a signal) is called with
        \a args, synchronously and in subscription order, before this function returns.
        Subscribers whose method takes other arguments than \a args holds are skipped. A slot
        may subscribe and unsubscribe: subscriptions it adds are called from the next message
        on, and those it removes are not called if their turn has not come yet.
    */
    void emitSignalMessage(const QString &service, const QString &signal, const QList<QVariant> &args);

    /*!
        Emits a signal message later, from the event loop of the thread the server lives in, as
        emitSignalMessage() would with the same \a service, \a signal and \a args. Safe to call
        from any thread, including one that is not the server's: the messages one thread posts
        are emitted in the order it posted them. Returns at once; no slot runs before it returns.
        Nothing is emitted when the server is destroyed first; close() changes nothing, since it
        leaves subscriptions alone.

        \code
        // In a worker thread:
        kaBus()->postSignalMessage(QStringLiteral("scanner"), QStringLiteral("progress"), {percent});
        \endcode
    */
    void postSignalMessage(const QString &service, const QString &signal, const QList<QVariant> &args);

    /*! Returns the names of the services that exist now, sorted; modules not loaded yet are not among them. */
    QStringList serviceNames() const;

    /*!
        Returns every module registration in registration order, duplicates included, with
        whether its plug-in is loaded. Empty when no module is registered (and after close()).
    */
    QList<KaBusModuleInfo> registeredModules() const;

    /*!
        Returns the service called \a name, or null when there is none. Unlike a call, this never
        loads a module.
    */
    const KaBusService *service(const QString &name) const;

    /*!
        Returns why the last KaBusInterface::call(), directCall(), loadModule(),
        KaBusInterfaceAdaptor::invoke() or property read or write (readProperty(), writeProperty()
        of either class) made on the calling thread failed, including a failed
        module load on the way; NoError when it succeeded. Each such call sets or clears it; other threads have their own.
        Signal deliveries leave it as it was. An adaptor subclass whose meta-method invoke()
        does not call the base implementation leaves it to that override.

        \code
        const QVariant level = kaBus()->directCall(QStringLiteral("audio"), QStringLiteral("mixer"), "volume", {});
        if (KaBusServer::lastCallError() != KaBusServer::NoError)
            qWarning() << KaBusServer::lastCallErrorString();
        \endcode
    */
    static CallError lastCallError();

    /*!
        Returns a readable message for lastCallError(), such as 'service "audio" has no interface
        "mixer"' or "argument 2 of Mixer::setLevel(int,int) has type QString where int is expected".
        Names that the program chose (services, interfaces, modules, a method asked for by name)
        stand in double quotes.
        Returns an empty string when the last call succeeded. The messages are also logged, when
        the logging category "kabus.calls" is enabled for info messages.
    */
    static QString lastCallErrorString();

    /*!
        Returns what lastCallError() and lastCallErrorString() tell, with the facts behind the
        message as fields of their own: the module that failed and its file, the plug-in loader's
        error, the D-Bus error name when another process reported the failure. A program that acts
        on a failure reads these fields; the message is for people and may be worded differently.

        \code
        if (!kaBus()->loadModule(QStringLiteral("audio"))) {
            const KaBusCallFailure failure = KaBusServer::lastCallFailure();
            if (!failure.moduleName.isEmpty())
                qWarning() << "module file" << failure.moduleFile << "is broken:" << failure.error;
        }
        \endcode
    */
    static KaBusCallFailure lastCallFailure();

    /*!
        Returns the name of the enumerator \a error, such as "NoSuchService", or an empty string
        for a value that is none of them.
    */
    static QLatin1String callErrorName(CallError error);

private:
    struct ModuleEntry
    {
        QString name;
        QString fileName;
        QPluginLoader *loader = nullptr;
        // From the metadata, for modules found by registerModuleDirectory(); empty otherwise.
        QString version;
        QString description;
        QStringList declared;
    };

    struct Queued;
    struct PostBox;
    using Function = KaBusPrivate::SubscribedFunction;

    struct SignalConnection
    {
        QString service;
        QString signal;
        QPointer<QObject> receiver;
        // The receiver again, for a direct subscription by name only: the one kind that a delivery
        // calls on its fast road. Null for the others, so that telling them apart costs nothing there.
        QPointer<QObject> directReceiver;
        QMetaMethod method;
        size_t nameHash = 0; // of (service, signal): lets a delivery pass over other names cheaply
        // method.methodIndex(), and the same index counted within the method's own class: a
        // delivery needs both and would walk the class chain for each.
        int methodIndex = -1;
        int classMethodIndex = -1;
        // What a delivery needs to call the method, kept when subscribing: the receiver's class,
        // and moc's types of the method with its parameter count (null when not readable).
        const QMetaObject *receiverClass = nullptr;
        const uint *types = nullptr;
        int parameterCount = 0;
        // The receiver's address, to find its records when its destroyed() comes, and whether
        // that has come: then the record is counted in goneRecords.
        const QObject *receiverAddress = nullptr;
        bool receiverGone = false;
        // Set when the subscription is queued or automatic: how its messages reach the receiver.
        std::shared_ptr<Queued> queued = nullptr;
        // Set when a function, not a method by name, is subscribed.
        std::shared_ptr<Function> function = nullptr;
    };

    struct Delivery;

    void receiverDestroyed(QObject *receiver);
    KaBusConnection connectFunction(const QString &service, const QString &signal, const QObject *receiver,
                                    KaBusPrivate::SlotObject *slot, const int *types, int parameterCount,
                                    Qt::ConnectionType type);
    bool subscribe(SignalConnection &record, QObject *receiver, Qt::ConnectionType type);
    void unsubscribe(int index);
    Q_DECL_COLD_FUNCTION void deliverSlowly(const SignalConnection *record, const QList<QVariant> &args, bool *stale);

    int findModule(const QString &name) const;
    KaBusService *serviceOf(const QString &name);
    void removeService(KaBusService *service);
    bool loadService(const QString &name);
    bool fileLoadedForOtherName(int index) const;
    KaBusService *provideService(const QString &name);
    void displace(KaBusService *service);

    QList<ModuleEntry> modules;
    QHash<QString, KaBusService *> services;
    QList<SignalConnection> connections;
    QVector<size_t> nameHashes; // connections' nameHash side by side, for the delivery's scan
    qint32 emitDepth = 0;
    Delivery *deliveries = nullptr; // innermost running delivery, kept in step by disconnectSignal()
    int goneRecords = 0; // records whose receiver's destroyed() has come, until a delivery purges them
    QHash<const QObject *, QMetaObject::Connection> watchedReceivers; // their destroyed() connections
    QList<QPointer<KaBusService>> displacedServices; // out of the table, still the server's
    std::once_flag postBoxMade; // by the first postSignalMessage(), in whichever thread
    std::shared_ptr<PostBox> postBox;

    friend class KaBusInterface;
};

/*!
    \struct KaBusCallFailure
    \brief Why a call failed, as KaBusServer::lastCallFailure() reports it.
*/
struct KaBusCallFailure
{
    /*! The failure's code; KaBusServer::NoError when the call succeeded. */
    KaBusServer::CallError error = KaBusServer::NoError;
    /*! The readable message, as KaBusServer::lastCallErrorString() gives it. */
    QString message;
    /*!
        The module whose loading failed, or that was loaded and created no such service (the
        ModuleXxx codes, and NoSuchService after a load); empty when no module took part.
    */
    QString moduleName;
    /*! The plug-in file of moduleName, as it was registered. */
    QString moduleFile;
    /*! For ModuleLoadFailed, what the plug-in loader said (QPluginLoader::errorString()); empty otherwise. */
    QString moduleError;
    /*!
        For a failure that another process reported through KaBusDBusBridge, the D-Bus error name
        of its reply; empty for a failure of this process.
    */
    QString remoteErrorName;
};

/*!
    Writes the enumerator's name of \a error to \a debug, such as "KaBusServer::NoSuchMethod".

    \code
    qDebug() << KaBusServer::lastCallError();
    \endcode
*/
KABUS_EXPORT QDebug operator<<(QDebug debug, KaBusServer::CallError error);

/*!
    Returns the process-wide bus server, creating it on the first call (safe to race from
    several threads). Returns null once the server has been destroyed at library unload or
    process exit.
*/
KABUS_EXPORT KaBusServer *kaBus();

#endif // KABUSSERVER_H
