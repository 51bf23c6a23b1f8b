#ifndef KABUSWATCHERS_P_H
#define KABUSWATCHERS_P_H

// The watchers of the process-wide bus, and what the server tells them. The server asks
// first whether anybody watches at all: with no watcher, a change of its table costs one load
// and one branch.

#include <QtCore/QList>
#include <QtCore/QMetaMethod>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

class KaBusServiceWatcher;

struct KaBusWatchers
{
    static KaBusServiceWatcher *first; // the most recently made watcher; null when none

    // After the service name came into the table; replacing another service, which left it first.
    Q_DECL_COLD_FUNCTION static void added(const QString &name, bool replaced);
    // After the services left the table, in this order.
    Q_DECL_COLD_FUNCTION static void removed(const QStringList &names);

    // How many watchers listen to messages: an emit asks this and nothing more when none does.
    static int messageListeners;
    // After a signal message of the process-wide bus was delivered.
    Q_DECL_COLD_FUNCTION static void messageEmitted(const QString &service, const QString &signal,
                                                    const QList<QVariant> &args);

    // After a relayed Qt signal of an interface was delivered as a signal message.
    Q_DECL_COLD_FUNCTION static void signalRelayed(const QString &service, const QString &interface,
                                                   const QMetaMethod &signal, const QList<QVariant> &args);

    static void link(KaBusServiceWatcher *watcher);
    static void unlink(KaBusServiceWatcher *watcher);

private:
    template <typename Tell>
    static void tellMessage(const QString &service, const QString &name, const QList<QVariant> &args, Tell tell);
    enum Change { Registered, Unregistered };
    static void notify(const QString &name, Change change);
};

#endif // KABUSWATCHERS_P_H
