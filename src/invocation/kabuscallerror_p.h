#ifndef KABUSCALLERROR_P_H
#define KABUSCALLERROR_P_H

// Why the last call on this thread failed: a code kept where a successful call can clear it with
// one store, and the raw facts of the failure, turned into a message only when somebody asks.
//
// The record lives down here because the invocation path records its own failures (no such
// method, too few arguments, a wrong argument type, a destroyed target) and must not know the
// server class. The codes of the rooms above (services, modules, interfaces) are recorded here
// too, by the client and module code, so that one place owns the record and its wording.

#include <QtCore/QLoggingCategory>
#include <QtCore/QString>
#include <QtCore/QVariant>

class QMetaMethod;
class QObject;

namespace KaBus {

// "kabus.calls": why calls fail and which files a folder scan skipped (info, off by default), and
// a module that registers other services than it declares (a warning, on by default).
Q_DECLARE_LOGGING_CATEGORY(lcCalls)

// Mirrored value for value by KaBusServer::CallError; the registry checks that at compile time.
enum class CallError : int {
    NoError,
    NoSuchService,
    ModuleLoadFailed,
    ModuleLacksInterface,
    ModuleInitializeFailed,
    ModuleAlreadyLoaded,
    NoSuchInterface,
    NoSuchMethod,
    TooFewArguments,
    ArgumentTypeMismatch,
    TargetDestroyed,
    RemoteCallFailed,
    NoSuchProperty,
    PropertyNotWritable,
};

// The enumerator's name of code, "" for a value that is none: the one table of these names.
const char *callErrorName(CallError code);

// What a service-level failure was about, where one code covers several situations.
enum class CallErrorDetail : int {
    None,
    NoModule,         // NoSuchService: nothing registered under the name
    BusDestroyed,     // NoSuchService: kaBus() is gone (process exit)
    NothingProvided,  // NoSuchService: the module loaded but created no such service
    NoRootObject,     // ModuleLacksInterface: the plug-in has no root object at all
    NoObject,         // TargetDestroyed: the adaptor was made without an object, none was ever there
    Verbatim,         // any code: the message was made elsewhere (another process) and is kept as it is
    Property,         // ArgumentTypeMismatch: the value written to a property, not an argument
    UnknownType,      // NoSuchProperty: the property's type is one the meta-type system does not know
};

// The code alone: a plain enum with no constructor or destructor, defined inline so that every
// user sees its constant initializer and reads it without a TLS guard. The initial-exec model
// makes it one instruction away; with the other two such values (the activity depth and the
// table of method indexes) the library needs 16 bytes of static TLS.
#if defined(__GNUC__) && defined(__ELF__)
inline thread_local CallError lastCallError __attribute__((tls_model("initial-exec"))) = CallError::NoError;
#else
inline thread_local CallError lastCallError = CallError::NoError;
#endif

inline void callSucceeded()
{
    lastCallError = CallError::NoError;
}

// Recorders for the invocation path. They return an invalid variant so that a failing branch
// reads "return failXxx(...)". They are out of line and take only what the caller already has,
// so that the success path keeps its frame: no temporaries, no extra live registers.
Q_DECL_COLD_FUNCTION QVariant failTargetDestroyed(const QMetaMethod &method);
Q_DECL_COLD_FUNCTION QVariant failTargetDestroyed(const char *name);
// TargetDestroyed for an adaptor that never had an object (registerInterface(name, nullptr)).
Q_DECL_COLD_FUNCTION QVariant failNoObject(const QMetaMethod &method);
Q_DECL_COLD_FUNCTION QVariant failNoObject(const char *name);
Q_DECL_COLD_FUNCTION QVariant failForeignMethod(const QObject *object, const QMetaMethod &method);
Q_DECL_COLD_FUNCTION QVariant failNoSuchMethod(const QObject *object, const char *name);
Q_DECL_COLD_FUNCTION QVariant failTooFewArguments(const QMetaMethod &method, int given);
Q_DECL_COLD_FUNCTION QVariant failArgumentType(const QMetaMethod &method, int index, const QVariant &argument);
// NoSuchProperty (detail None or UnknownType) and PropertyNotWritable for the property name of object.
Q_DECL_COLD_FUNCTION void failProperty(CallError code, CallErrorDetail detail, const QObject *object, const char *name);
// ArgumentTypeMismatch for a value written to the property name of object, whose type id is expectedType.
Q_DECL_COLD_FUNCTION void failPropertyType(const QObject *object, const char *name, int expectedType,
                                           const QVariant &value);

// Recorders for service, module and interface failures, in the same spirit.
Q_DECL_COLD_FUNCTION void failNoService(CallErrorDetail detail, const QString &service,
                                        const QString *fileName = nullptr);
Q_DECL_COLD_FUNCTION void failNoInterface(const QString &service, const QString &interface);
// ModuleLacksInterface, ModuleInitializeFailed or ModuleAlreadyLoaded of the module service in fileName.
Q_DECL_COLD_FUNCTION void failModule(CallError code, CallErrorDetail detail, const QString &service,
                                     const QString &fileName);
// The facts of a failure that a program may act on: the module that failed, the loader's error,
// the error name that another process answered with.
struct CallErrorFields
{
    QString moduleName;
    QString moduleFile;
    QString moduleError;
    QString remoteErrorName;
};

// Any code, with a message made elsewhere: what an adaptor that calls into another process reports.
Q_DECL_COLD_FUNCTION void failVerbatim(CallError code, const QString &message,
                                       const CallErrorFields &fields = CallErrorFields());
Q_DECL_COLD_FUNCTION void failModuleLoad(const QString &service, const QString &fileName, const QString &loaderError);

// The readable message for the current record; empty when the last call succeeded.
QString callErrorString();
// The fields of the current record; empty when the last call succeeded.
CallErrorFields callErrorFields();

struct CallErrorFacts;
CallErrorFacts *saveCallErrorFacts();
void restoreCallErrorFacts(CallErrorFacts *facts); // and deletes them

// Keeps this thread's record as it is across a piece of work that makes calls of its own (a
// signal delivery): the work's successes and failures do not leak into what the caller sees.
// Costs one load and one store unless a failure is being kept.
class CallErrorKeeper
{
public:
    CallErrorKeeper()
        : code(lastCallError)
    {
        if (code != CallError::NoError)
            facts = saveCallErrorFacts();
    }
    ~CallErrorKeeper()
    {
        if (facts)
            restoreCallErrorFacts(facts);
        lastCallError = code;
    }
    CallErrorKeeper(const CallErrorKeeper &) = delete;
    CallErrorKeeper &operator=(const CallErrorKeeper &) = delete;

private:
    CallError code;
    CallErrorFacts *facts = nullptr;
};

} // namespace KaBus

#endif // KABUSCALLERROR_P_H
