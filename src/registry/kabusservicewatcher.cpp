// Service registry: watchers of the services that come into the process-wide bus and leave it.
#include <kabusservicewatcher.h>

#include "registry/kabuswatchers_p.h"

#include <QtCore/QMetaMethod>
#include <QtCore/QPointer>
#include <QtCore/QVarLengthArray>

KaBusServiceWatcher *KaBusWatchers::first = nullptr;
int KaBusWatchers::messageListeners = 0;

void KaBusWatchers::link(KaBusServiceWatcher *watcher)
{
    watcher->m_next = first;
    if (first)
        first->m_previous = watcher;
    first = watcher;
}

void KaBusWatchers::unlink(KaBusServiceWatcher *watcher)
{
    if (watcher->m_previous)
        watcher->m_previous->m_next = watcher->m_next;
    else
        first = watcher->m_next;
    if (watcher->m_next)
        watcher->m_next->m_previous = watcher->m_previous;
    watcher->m_previous = watcher->m_next = nullptr;
}

void KaBusWatchers::notify(const QString &name, Change change)
{
    // The receivers are chosen before the first signal: a slot may destroy any watcher, which the
    // guard then skips, or make new ones, which hear from the next change on. The list runs from
    // the newest watcher; the signals go out oldest first, in the order the watchers were made.
    QVarLengthArray<QPointer<KaBusServiceWatcher>, 8> receivers;
    for (KaBusServiceWatcher *watcher = first; watcher; watcher = watcher->m_next) {
        if (watcher->m_service.isEmpty() || watcher->m_service == name)
            receivers.append(watcher);
    }
    for (auto it = receivers.crbegin(); it != receivers.crend(); ++it) {
        KaBusServiceWatcher *watcher = it->data();
        if (!watcher)
            continue;
        if (change == Registered)
            Q_EMIT watcher->serviceRegistered(name);
        else
            Q_EMIT watcher->serviceUnregistered(name);
    }
}

void KaBusWatchers::added(const QString &name, bool replaced)
{
    // A copy: a slot may destroy whatever the caller's name lives in.
    const QString service = name;
    if (replaced)
        notify(service, Unregistered);
    notify(service, Registered);
}

void KaBusWatchers::removed(const QStringList &names)
{
    const QStringList services = names;
    for (const QString &service : services)
        notify(service, Unregistered);
}

// Tells every watcher that hears the messages of service, with copies of the names and arguments
// (a slot may destroy whatever the emitter's live in). The watchers are chosen first and told
// oldest first, as for the table's changes.
template <typename Tell>
void KaBusWatchers::tellMessage(const QString &service, const QString &name, const QList<QVariant> &args, Tell tell)
{
    QVarLengthArray<QPointer<KaBusServiceWatcher>, 8> receivers;
    for (KaBusServiceWatcher *watcher = first; watcher; watcher = watcher->m_next) {
        if (watcher->m_hearsMessages && (watcher->m_service.isEmpty() || watcher->m_service == service))
            receivers.append(watcher);
    }
    if (receivers.isEmpty())
        return;
    const QString serviceCopy = service;
    const QString nameCopy = name;
    const QList<QVariant> argsCopy = args;
    for (auto it = receivers.crbegin(); it != receivers.crend(); ++it) {
        if (KaBusServiceWatcher *watcher = it->data())
            tell(watcher, serviceCopy, nameCopy, argsCopy);
    }
}

void KaBusWatchers::messageEmitted(const QString &service, const QString &signal, const QList<QVariant> &args)
{
    tellMessage(service, signal, args, [](KaBusServiceWatcher *watcher, const QString &s, const QString &n, const QList<QVariant> &a) {
        Q_EMIT watcher->messageEmitted(s, n, a);
    });
}

void KaBusWatchers::signalRelayed(const QString &service, const QString &interface, const QMetaMethod &signal,
                                  const QList<QVariant> &args)
{
    tellMessage(service, interface, args,
                [&signal](KaBusServiceWatcher *watcher, const QString &s, const QString &i, const QList<QVariant> &a) {
                    Q_EMIT watcher->signalRelayed(s, i, signal, a);
                });
}

KaBusServiceWatcher::KaBusServiceWatcher(const QString &service, QObject *parent)
    : QObject(parent)
    , m_service(service)
{
    KaBusWatchers::link(this);
}

KaBusServiceWatcher::~KaBusServiceWatcher()
{
    if (m_hearsMessages)
        --KaBusWatchers::messageListeners;
    KaBusWatchers::unlink(this);
}

void KaBusServiceWatcher::connectNotify(const QMetaMethod &signal)
{
    // Never undone by a disconnect: the flag only spares the bus its work while nobody listens.
    if (!m_hearsMessages
        && (signal == QMetaMethod::fromSignal(&KaBusServiceWatcher::messageEmitted)
            || signal == QMetaMethod::fromSignal(&KaBusServiceWatcher::signalRelayed))) {
        m_hearsMessages = true;
        ++KaBusWatchers::messageListeners;
    }
}

QString KaBusServiceWatcher::service() const
{
    return m_service;
}
