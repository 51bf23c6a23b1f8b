#ifndef KABUSACTIVITY_P_H
#define KABUSACTIVITY_P_H

// Whether bus work runs on this thread: a call, a signal delivery, or a module's initialize().
// While it does, a plug-in's code may be on the stack (the called method, the slot, the module
// setting itself up), and so may the code of any object that a service owns (a subscriber that
// is the service's child), so neither a plug-in is unloaded nor a service destroyed then: both
// wait for the end of the outermost piece of work. That is what lets a "quit" method or slot
// call close() or removeService().

#include <QtCore/QtGlobal>

class QObject;
class QPluginLoader;

namespace KaBus {

// The depth of bus work on this thread (another thread's calls are not on this stack), less
// Pending while unloads wait: leaving a piece of work then tests one sign, not two values. A
// plain value with a constant initializer, read without a TLS guard (see lastCallError).
constexpr int Pending = 1 << 30;
#if defined(__GNUC__) && defined(__ELF__)
inline thread_local int activity __attribute__((tls_model("initial-exec"))) = 0;
#else
inline thread_local int activity = 0;
#endif

inline bool unloadsPending()
{
    return activity < 0;
}

inline int activeDepth()
{
    return activity < 0 ? activity + Pending : activity;
}

// Unloads the plug-in and destroys its loader, or keeps both for the end of the outermost piece
// of work when one is running on this thread.
void unloadPlugin(QPluginLoader *loader);

// Destroys a service that has left the tables, or keeps it for the end of the outermost piece of
// work, as unloadPlugin() does; the services that wait are destroyed before the plug-ins that
// wait are unloaded.
void retireService(QObject *service);

// Whether object is a service that left the tables and waits to be destroyed: its interfaces
// are no longer the bus's, so a proxy that kept one resolves afresh.
Q_DECL_COLD_FUNCTION bool isRetired(const QObject *object);

// Carries out the destructions and unloads that waited, once no bus work runs on this thread any
// more. Unless an exception is passing through: a plug-in may own the code that destroys it, so
// they wait once more, for the end of the next outermost piece of work or close().
Q_DECL_COLD_FUNCTION void finishPendingUnloads();

// Marks a piece of bus work for its lifetime; an exception leaving it counts as its end too.
class ActiveScope
{
public:
    ActiveScope() { ++activity; }
    ~ActiveScope()
    {
        if (--activity < 0)
            finishPendingUnloads();
    }
    ActiveScope(const ActiveScope &) = delete;
    ActiveScope &operator=(const ActiveScope &) = delete;
};

} // namespace KaBus

#endif // KABUSACTIVITY_P_H
