#ifndef KABUSQUEUEDCALLS_P_H
#define KABUSQUEUEDCALLS_P_H

// The asynchronous calls that wait in some thread's event loop for a service's object. The bus
// thread keeps them per service, so that removing the service (close(), removeService(), and the
// module unload behind them) ends each of them before the service and its plug-in are gone.

#include <QtCore/QString>

class QObject;

namespace KaBus {

// Ends every call queued for service with an error, and waits for those that run right now in
// another thread. Bus thread only, before service is destroyed.
void cancelQueuedCalls(const QObject *service, const QString &name);

} // namespace KaBus

#endif // KABUSQUEUEDCALLS_P_H
