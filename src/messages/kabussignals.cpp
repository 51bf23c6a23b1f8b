// Signal messages: subscriptions of receiver slots to (service, signal) names, and delivery.
#include <kabusserver.h>

#include "invocation/kabusinvoke_p.h"
#include "invocation/kabusmethodlookup_p.h"

#include <QtCore/QDebug>
#include <QtCore/QHash>

#include <algorithm>

namespace {

size_t nameHash(const QString &service, const QString &signal)
{
    return size_t(qHash(service)) * 31u + size_t(qHash(signal));
}

} // namespace

void KaBusServer::connectSignal(const QString &service, const QString &signal, QObject *receiver, const char *slot)
{
    if (!receiver)
        return;

    const QMetaMethod method = KaBus::findMethodByName(receiver, slot);
    if (method.methodIndex() < 0) {
        qCritical() << "KaBusServer::connectSignal" << " can't found slot: " << (slot ? slot : "");
        return;
    }

    for (const SignalConnection &connection : qAsConst(connections)) {
        if (connection.receiver.data() == receiver && connection.method.methodIndex() == method.methodIndex()
            && connection.service == service && connection.signal == signal)
            return;
    }
    connections.append(SignalConnection{service, signal, receiver, method, nameHash(service, signal)});
}

void KaBusServer::disconnectSignal(const QString &service, const QString &signal, QObject *receiver, const char *slot)
{
    if (!receiver)
        return;

    const QMetaMethod method = KaBus::findMethodByName(receiver, slot);
    if (method.methodIndex() < 0)
        return;

    for (int i = 0; i < connections.size(); ++i) {
        const SignalConnection &connection = connections.at(i);
        if (connection.receiver.data() == receiver && connection.method.methodIndex() == method.methodIndex()
            && connection.service == service && connection.signal == signal) {
            connections.removeAt(i);
            return;
        }
    }
}

void KaBusServer::emitSignalMessage(const QString &service, const QString &signal, const QList<QVariant> &args)
{
    // Restores the depth however the delivery ends, a throwing slot included, so that a later
    // outermost delivery still purges.
    struct DepthGuard
    {
        qint32 &depth;
        explicit DepthGuard(qint32 &d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } guard(emitDepth);

    const size_t hash = nameHash(service, signal);
    const int count = connections.size();
    bool staleSeen = false;

    // Slots may subscribe and unsubscribe while this runs: the list may grow (and, with Qt 6,
    // reallocate) or shrink under us. So each record is read afresh by index, its fields are
    // copied before the slot runs, and the walk never passes the list's current end.
    for (int i = 0; i < count && i < connections.size(); ++i) {
        const SignalConnection &connection = connections.at(i);
        QObject *receiver = connection.receiver.data();
        if (!receiver) {
            staleSeen = true;
            continue;
        }
        if (connection.nameHash != hash || connection.service != service || connection.signal != signal)
            continue;
        const QMetaMethod method = connection.method;
        KaBus::invokeMethod(receiver, method, args);
    }

    if (staleSeen && emitDepth == 1) {
        const auto dead = std::remove_if(connections.begin(), connections.end(),
                                         [](const SignalConnection &connection) { return connection.receiver.isNull(); });
        connections.erase(dead, connections.end());
    }
}
