#ifndef KABUSCTL_REMOTE_H
#define KABUSCTL_REMOTE_H

#include "kabusctl.h"

#include <kabusdbusbridge.h>

#include <QtCore/QVariant>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

// The D-Bus side of kabusctl: the connection that --bus names, and a bus name's validity.
namespace Remote {

// The bus at address (--bus), or the session bus when address is empty; *error says why it is
// not connected.
QDBusConnection connect(const QString &address, QString *error);

// Whether name is a D-Bus bus name; a unique name (":1.42") only where unique is allowed.
bool isBusName(const QString &name, bool unique);

// Why a value cannot travel over D-Bus to a place of the type typeId (QVariant: where nothing
// is declared, as in a signal message), empty when it can.
QString unmarshallable(const QVariant &value, int typeId = QMetaType::QVariant);

// Exports services of this process's bus on connection under busName, prints one line once
// they are there, and serves them until SIGINT or SIGTERM (Success) or until it fails (NoPeer:
// the name cannot be owned, a service cannot be exported).
int serve(bool json, const QDBusConnection &connection, const QString &busName, const QStringList &services);

} // namespace Remote

// The commands run against the bus of the process that owns busName, through the services it
// exports; this process hosts no module.
class KaBusRemoteCtl : public KaBusCtl
{
public:
    // timeout: how long a call waits for its answer, in milliseconds (0 for the bridge's default).
    KaBusRemoteCtl(bool json, const QDBusConnection &connection, const QString &busName, int timeout = 0);

    int list() override;
    int introspect(const QString &service, const QString &interface) override;
    int call(const QString &service, const QString &interface, const QString &method, const QStringList &args) override;
    int getProperty(const QString &service, const QString &interface, const QString &property) override;
    int setProperty(const QString &service, const QString &interface, const QString &property, const QString &text) override;
    int emitSignal(const QString &service, const QString &signal, const QStringList &args) override;
    int monitor(const QString &service, const QString &signal) override;

protected:
    QString refusal(const QVariant &value) const override;

private:
    // A call to the process's /kabus object or one of its services' objects.
    QDBusMessage callPeer(const QString &path, const QString &interface, const QString &member,
                          const QList<QVariant> &args = {});
    int failReply(const QDBusMessage &reply);
    // Success when some process owns busName, else NoPeer, reported.
    int reach();
    // Makes the remote service a local one under its own name, which loads its module there.
    int import(const QString &service);
    int reportCallError(const QString &service);
    // The imported property, or the exit code of why there is none.
    int findProperty(const QString &service, const QString &interface, const QString &name, KaBusRemoteProperty *property);

    KaBusDBusBridge bridge;
    const QString busName;
};

// Hands the broadcast messages of the attached process to monitor().
class MessageTap : public QObject
{
    Q_OBJECT

public:
    explicit MessageTap(KaBusCtl *ctl)
        : ctl(ctl)
    {
    }

public Q_SLOTS:
    void message(const QDBusMessage &message);

private:
    KaBusCtl *ctl;
};

#endif // KABUSCTL_REMOTE_H
