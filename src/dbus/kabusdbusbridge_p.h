#ifndef KABUSDBUSBRIDGE_P_H
#define KABUSDBUSBRIDGE_P_H

#include <kabusdbus.h>
#include <kabusdbusbridge.h>
#include <kabusinterfaceadaptor.h>
#include <kabuspendingcall.h>
#include <kabusserver.h>

#include <QtCore/QHash>

#include <utility>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMap>
#include <QtCore/QMetaProperty>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QSharedPointer>
#include <QtCore/QQueue>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVirtualObject>

class QEventLoop;

class KaBusService;
class KaBusServiceWatcher;
class KaBusDBusBridgePrivate;

namespace KaBusDBus {

Q_DECLARE_LOGGING_CATEGORY(lcBridge)

// The error reply to call for failure, with the failure's fields after its message.
QDBusMessage errorReply(const QDBusMessage &call, const KaBusCallFailure &failure);

// The exported side: /kabus and everything under it, answered from the local bus.
class Exporter : public QDBusVirtualObject
{
    Q_OBJECT

public:
    explicit Exporter(KaBusDBusBridgePrivate *bridge);
    ~Exporter() override;

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

    // A class's methods as D-Bus sees them. Meta-objects of unloaded modules may be reused at the
    // same address, so the tables are dropped whenever a service leaves the bus.
    struct Method
    {
        QMetaMethod method;
        bool callable = false;
        QList<int> parameterTypes;
        QList<QByteArray> parameterSignatures;
        QByteArray signature; // the parameters', as a call must give them
        int returnType = QMetaType::Void;
        QByteArray returnSignature;
    };
    // A readable property whose type D-Bus carries.
    struct Property
    {
        QMetaProperty property;
        QString name;
        int type = QMetaType::UnknownType;
        QByteArray signature;
    };
    struct ClassTable
    {
        QHash<QByteArray, Method> byName;
        QList<QByteArray> callableNames; // in declaration order, for introspection
        QList<Method> relayable; // the signals D-Bus carries, shown when the interface relays them
        QList<Property> properties;      // in declaration order
        const Property *property(const QString &name) const;
    };
    void forgetClasses() { classes.clear(); }
    // Connects the NOTIFY signals of the interface objects of service (when it exists and is
    // exported) to propertyNotified(), once each.
    void watchProperties(const QString &service);

private Q_SLOTS:
    // Sends PropertiesChanged for the properties whose NOTIFY signal the sender emitted.
    void propertyNotified();

private:
    QSharedPointer<const ClassTable> classTable(const QMetaObject *metaObject) const;
    QDBusMessage propertiesCall(const QDBusMessage &message, const QString &service, const QString &interface);
    QStringList visibleServices() const;
    QString introspectionXml(const QString &path, bool *known) const;
    QDBusMessage busCall(const QDBusMessage &message);
    QDBusMessage interfaceCall(const QDBusMessage &message, const QString &service, const QString &interface);

    KaBusDBusBridgePrivate *bridge;
    mutable QHash<const QMetaObject *, QSharedPointer<ClassTable>> classes;
};

// What the adaptors of one imported service share with the bridge; outlives the bridge when the
// server keeps a displaced service alive, so that such an adaptor fails instead of crashing.
struct ImportLink
{
    KaBusDBusBridgePrivate *bridge = nullptr;
    QString busName;
    QString remoteService;
};

// How a call through an import ended.
struct Outcome
{
    Outcome() = default;
    Outcome(QVariant result, KaBusServer::CallError error, QString errorString, KaBusCallFailure remote = {})
        : result(std::move(result)), error(error), errorString(std::move(errorString)), remote(std::move(remote))
    {
    }

    QVariant result;
    KaBusServer::CallError error = KaBusServer::NoError;
    QString errorString;
    // The fields of a failure that the exporting process reported, when it did.
    KaBusCallFailure remote;
};

// One interface of an imported service: every call goes to the exporting process.
class RemoteAdaptor : public KaBusInterfaceAdaptor
{
public:
    struct Method
    {
        KaBusRemoteMethod description;
        QList<QByteArray> parameterSignatures;
        QByteArray returnSignature;
        int returnType = QMetaType::Void;
    };
    struct Property
    {
        KaBusRemoteProperty description;
        QByteArray signature;
        int type = QMetaType::UnknownType;
    };
    RemoteAdaptor(const QSharedPointer<ImportLink> &link, const QString &interface, const QList<Method> &methods,
                  const QList<Property> &properties);
    ~RemoteAdaptor() override;

    using KaBusInterfaceAdaptor::invoke;
    QVariant invoke(const char *name, const QList<QVariant> &args) override;
    KaBusPendingCall invokeAsync(const char *name, const QList<QVariant> &args) override;
    QVariant readProperty(const char *name) override;
    bool writeProperty(const char *name, const QVariant &value) override;

    // What the reply of a call must look like.
    struct Reply
    {
        int type = QMetaType::Void;
        QByteArray signature;
    };
    // The D-Bus call of method name with args, or false and why there is none.
    bool prepare(const char *name, const QList<QVariant> &args, QDBusMessage *call, Reply *reply, Outcome *failed) const;
    static Outcome outcome(const QDBusMessage &call, const QDBusMessage &reply, const Reply &expected);
    static void finish(const KaBusPendingCall &pending, const Outcome &outcome)
    {
        finishPendingCall(pending, outcome.result, outcome.error, outcome.errorString);
    }

    // The bridge reports the outcome of an import the way adaptors report their calls.
    static void report(KaBusServer::CallError code, const QString &message = QString())
    {
        setLastCallError(code, message);
    }
    static void report(const KaBusCallFailure &failure) { setLastCallFailure(failure); }

private:
    // The property name, or null with failed set; Get or Set of org.freedesktop.DBus.Properties.
    const Property *findProperty(const char *name, Outcome *failed) const;
    Outcome propertyCall(const QString &member, const Property &property, const QVariant &value = QVariant());

    QSharedPointer<ImportLink> link;
    QString path;
    QString dbusInterface;
    QList<Method> methods;
    QList<Property> properties;
};

// The signal messages of one peer process, and the watch on its bus name: the imports from it
// leave when the name loses its owner.
class Peer : public QObject
{
    Q_OBJECT

public:
    Peer(KaBusDBusBridgePrivate *bridge, const QString &busName);

    QString busName;
    // Cleared once the bridge has let go of this peer: a signal already queued for it is dropped.
    KaBusDBusBridgePrivate *bridge;

public Q_SLOTS:
    void message(const QDBusMessage &message);
    void ownerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);
};

} // namespace KaBusDBus

class KaBusDBusBridgePrivate : public QObject
{
    Q_OBJECT

public:
    explicit KaBusDBusBridgePrivate(const QDBusConnection &connection);
    ~KaBusDBusBridgePrivate() override;

    struct Import
    {
        QSharedPointer<KaBusDBus::ImportLink> link;
        QPointer<KaBusService> service;
        QMap<QString, QList<KaBusRemoteMethod>> methods;
        QMap<QString, QList<KaBusRemoteProperty>> properties;
    };

    bool ownsImport(const QString &localName) const;
    // A call to the peer that waits at most timeout() while this thread keeps serving incoming calls.
    QDBusMessage callPeer(const QDBusMessage &message);
    static KaBusDBus::Outcome failure(const QDBusMessage &reply, const QString &what);
    static void reportFailure(const QDBusMessage &reply, const QString &what);
    // Records outcome as the result of the call running on this thread, with the fields of a
    // failure that the exporting process reported.
    static void reportOutcome(const KaBusDBus::Outcome &outcome);

    // A signal message is known on every bus by the process that first sent it over D-Bus and its
    // number there; each local name delivers one at most once, however the imports are wired.
    struct MessageId
    {
        QString origin; // empty: a message from a client that does not say
        quint64 sequence = 0;
    };
    // False when the message was delivered under localName already; remembers it otherwise.
    bool firstDelivery(const MessageId &id, const QString &localName);
    // To every local name of the peer's service that has not had the message.
    void deliverRemote(KaBusDBus::Peer *peer, const QString &service, const QString &signal, const QList<QVariant> &args,
                       const MessageId &id);
    // A message sent with Emit or Relay to the exported service.
    void deliverEmitted(const QString &service, const QString &signal, const QList<QVariant> &args, const MessageId &id);
    // fromPeer: called from the peer's own signal, which must not be deleted under it.
    void unimport(const QString &localName, bool fromPeer = false);
    void dropPeerIfUnused(const QString &busName, bool fromPeer = false);
    void peerGone(const QString &busName);

    QDBusConnection connection;
    int timeout = 5000;
    QSet<QString> exported;
    KaBusDBus::Exporter *exporter = nullptr;
    bool objectRegistered = false;
    QMap<QString, Import> imports;
    QHash<QString, KaBusDBus::Peer *> peers;
    KaBusServiceWatcher *watcher = nullptr;
    // The messages from peers being delivered here, innermost last. The first emit that matches
    // one is that message passing through the bus, and keeps its identity; others are new.
    struct Delivery
    {
        QString service;
        QString signal;
        QList<QVariant> args;
        MessageId id;
        QString from; // the peer that broadcast it, which needs no copy back
        bool claimed = false;
    };
    QList<Delivery> delivering;
    // The (service, signal) pairs whose messages could not be carried, told once each.
    QSet<QPair<QString, QString>> uncarriedMessages;
    QString origin;
    quint64 sequence = 0;
    QSet<QString> delivered;
    QQueue<QString> deliveredOrder;

    // The blocking calls waiting in this bridge, innermost last: destroying the bridge ends them.
    struct Wait
    {
        QEventLoop *loop;
        bool abandoned;
    };
    QList<Wait *> waits;

public Q_SLOTS:
    void messageEmitted(const QString &service, const QString &signal, const QList<QVariant> &args);
    void signalRelayed(const QString &service, const QString &interface, const QMetaMethod &signal,
                       const QList<QVariant> &args);
    void serviceUnregistered();
    // Its interfaces are registered after it comes: their properties are watched from the event loop.
    void serviceRegistered(const QString &service);
};


#endif // KABUSDBUSBRIDGE_P_H
