// Signal messages: subscriptions of receiver slots to (service, signal) names, and delivery.
#include <kabusserver.h>

#include "invocation/kabuscallerror_p.h"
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

// One running emitSignalMessage(): the records it has yet to visit are [next, end). Deliveries
// nest through slots that emit, so they form a chain from the innermost outwards.
struct KaBusServer::Delivery
{
    int next;
    int end;
    Delivery *outer;
};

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
            // The records behind i moved forward by one. Shift every running walk with them, so
            // that a slot unsubscribing itself (or any other record) makes no delivery skip a
            // later subscriber, nor visit one that was subscribed after it started.
            for (Delivery *delivery = deliveries; delivery; delivery = delivery->outer) {
                if (i < delivery->next)
                    --delivery->next;
                if (i < delivery->end)
                    --delivery->end;
            }
            return;
        }
    }
}

void KaBusServer::emitSignalMessage(const QString &service, const QString &signal, const QList<QVariant> &args)
{
    // Announces the walk to disconnectSignal() and restores the depth and the chain however the
    // delivery ends, a throwing slot included, so that a later outermost delivery still purges.
    struct Scope
    {
        KaBusServer &server;
        Delivery delivery;
        explicit Scope(KaBusServer &s) : server(s), delivery{0, int(s.connections.size()), s.deliveries}
        {
            ++server.emitDepth;
            server.deliveries = &delivery;
        }
        ~Scope()
        {
            server.deliveries = delivery.outer;
            --server.emitDepth;
        }
    } scope(*this);
    Delivery &walk = scope.delivery;
    // A delivery is not a call: what the emitter's last call left for lastCallError() stays.
    const KaBus::CallErrorKeeper keepCallError;

    const size_t hash = nameHash(service, signal);
    bool staleSeen = false;

    // Slots may subscribe and unsubscribe while this runs: the list may grow (and, with Qt 6,
    // reallocate) or shrink under us. So each record is read afresh by index and its fields are
    // copied before the slot runs; the walk never passes the list's current end either.
    while (walk.next < walk.end && walk.next < connections.size()) {
        const SignalConnection &connection = connections.at(walk.next++);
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
