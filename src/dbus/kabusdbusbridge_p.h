#ifndef KABUSDBUSBRIDGE_P_H
#define KABUSDBUSBRIDGE_P_H

#include <kabusdbus.h>
#include <kabusdbusbridge.h>
#include <kabusinterfaceadaptor.h>
#include <kabusserver.h>

#include <QtCore/QHash>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMap>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QSharedPointer>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVirtualObject>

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
    struct ClassTable
    {
        QHash<QByteArray, Method> byName;
        QList<QByteArray> callableNames; // in declaration order, for introspection
    };
    void forgetClasses() { classes.clear(); }

private:
    QSharedPointer<const ClassTable> classTable(const QMetaObject *metaObject) const;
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

// One interface of an imported service: every call goes to the exporting process.
class RemoteAdaptor : public KaBusInterfaceAdaptor
{
public:
    struct Method
    {
        KaBusRemoteMethod description;
        QList<QByteArray> parameterSignatures;
        int returnType = QMetaType::Void;
    };
    RemoteAdaptor(const QSharedPointer<ImportLink> &link, const QString &interface, const QList<Method> &methods);
    ~RemoteAdaptor() override;

    using KaBusInterfaceAdaptor::invoke;
    QVariant invoke(const char *name, const QList<QVariant> &args) override;

    // The bridge reports the outcome of an import the way adaptors report their calls.
    static void report(KaBusServer::CallError code, const QString &message = QString())
    {
        setLastCallError(code, message);
    }
    static void report(const KaBusCallFailure &failure) { setLastCallFailure(failure); }

private:
    QSharedPointer<ImportLink> link;
    QString path;
    QString dbusInterface;
    QList<Method> methods;
};

// The signal messages of one peer process. The copies of our own forwarded messages that it
// broadcasts back are recognised by their expected echoes, and reach only our other local names.
class Peer : public QObject
{
    Q_OBJECT

public:
    Peer(KaBusDBusBridgePrivate *bridge, const QString &busName);

    QString busName;
    // By (remote service, signal): the local names that forwarded one, oldest first.
    QHash<QPair<QString, QString>, QStringList> expectedEchoes;

public Q_SLOTS:
    void message(const QDBusMessage &message);

private:
    KaBusDBusBridgePrivate *bridge;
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
    };

    bool ownsImport(const QString &localName) const;
    // A call to the peer that waits at most timeout() while this thread keeps serving incoming calls.
    QDBusMessage callPeer(const QDBusMessage &message) const;
    static void reportFailure(const QDBusMessage &reply, const QString &what);
    // To every local name of the peer's service but origin, whose subscribers had it already.
    void deliverRemote(KaBusDBus::Peer *peer, const QString &service, const QString &signal, const QList<QVariant> &args,
                       const QString &origin = QString());
    void dropPeerIfUnused(const QString &busName);

    QDBusConnection connection;
    int timeout = 5000;
    QSet<QString> exported;
    KaBusDBus::Exporter *exporter = nullptr;
    bool objectRegistered = false;
    QMap<QString, Import> imports;
    QHash<QString, KaBusDBus::Peer *> peers;
    KaBusServiceWatcher *watcher = nullptr;
    // The messages from peers being delivered here, innermost last.
    struct Delivery
    {
        QString service;
        QString signal;
        QList<QVariant> args;
    };
    QList<Delivery> delivering;
    // The (service, signal) pairs whose messages could not be carried, told once each.
    QSet<QPair<QString, QString>> uncarriedMessages;

public Q_SLOTS:
    void messageEmitted(const QString &service, const QString &signal, const QList<QVariant> &args);
    void serviceUnregistered();
};


#endif // KABUSDBUSBRIDGE_P_H
