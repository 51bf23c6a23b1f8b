// Method invocation: the per-thread record of why the last call failed, and its wording.
#include "kabuscallerror_p.h"

#include "kabusmetatype_p.h"

#include <kabusserviceplugin.h> // the interface id, for the message

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMetaMethod>
#include <QtCore/QObject>

#include <utility>

namespace KaBus {

// Warnings on, info off by default. The one warning is a module that registers other services
// than its metadata declares (kabusmodules.cpp), a mistake of its developer, as Qt warns of broken
// plug-ins. The failed calls and the files a folder scan skips are info: "kabus.calls.info=true".
Q_LOGGING_CATEGORY(lcCalls, "kabus.calls", QtWarningMsg)

// Everything is copied out at the time of the failure, never pointed at: the class and method
// may belong to a plug-in that is unloaded before anybody asks for the message.
struct CallErrorFacts
{
    // None unless the recorder sets it; describe() picks the wording from the code and this detail
    // together, and Verbatim overrides the code's own wording entirely.
    CallErrorDetail detail = CallErrorDetail::None;
    QByteArray className;
    QByteArray method;
    // Two meanings by code: for TooFewArguments the number of arguments given, for
    // ArgumentTypeMismatch the zero-based index of the bad argument, shown one-based in the
    // message.
    int argument = 0;
    // The method's parameter count, read only by the TooFewArguments wording.
    int count = 0;
    // A type name as text, with a trailing '&' of a reference parameter already removed.
    QByteArray expectedType;
    QByteArray actualType;
    // The dynamic class of the QObject an argument points to; empty unless the argument holds a
    // non-null QObject pointer.
    QByteArray actualClass;
    QString service;
    QString fileName;
    // Depends on the code: the interface name (NoSuchInterface), the loader's error
    // (ModuleLoadFailed), the plug-in interface id (other module codes) or the whole message
    // (Verbatim).
    QString other;
    CallErrorFields reported; // with a Verbatim message
};

namespace {

// Set once this thread's facts are destroyed (thread exit, or process exit for the main thread),
// so that a call made from a later destructor records its code but touches no dead strings.
thread_local bool factsGone = false;

// Its destructor runs when the thread's storage is torn down, which is what sets factsGone before
// the strings die.
struct FactsHolder
{
    CallErrorFacts facts;
    ~FactsHolder() { factsGone = true; }
};

// One record per thread: a failure on one thread never changes what another thread reads.
thread_local FactsHolder holder;

CallErrorFacts *currentFacts()
{
    // Null once the holder is destroyed; every reader and writer checks this and then works with
    // the code alone.
    return factsGone ? nullptr : &holder.facts;
}

void record(CallError code, CallErrorFacts &&facts)
{
    // The code is stored first and unconditionally, so even after the facts are gone the caller
    // still sees which failure happened.
    lastCallError = code;
    if (CallErrorFacts *current = currentFacts())
        *current = std::move(facts);
    // Logged after the store, so the message describes this failure; qCInfo builds the string only
    // when "kabus.calls" info is enabled.
    qCInfo(lcCalls).noquote() << callErrorString();
}

// The qualified signature, e.g. "Calc::add(int,int)"; a method with no enclosing meta-object gives
// the bare signature.
QByteArray methodText(const QMetaMethod &method)
{
    const QMetaObject *owner = method.enclosingMetaObject();
    return (owner ? QByteArray(owner->className()) + "::" : QByteArray()) + method.methodSignature();
}

// Empty for a null object, which the wordings then show as an empty class name.
QByteArray classOf(const QObject *object)
{
    return object ? QByteArray(object->metaObject()->className()) : QByteArray();
}

QString text(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

// plural(1, "argument") gives "1 argument", plural(2, "argument") "2 arguments", and zero also
// takes the plural.
QString plural(int count, const char *word)
{
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(word)
        + (count == 1 ? QString() : QStringLiteral("s"));
}

// Every reason is looked up in the translation context "KaBusServer", so that an application
// may word them its own way; nothing in kabus reads them back. The names a program chose (a
// service, an interface, a module, a method asked for by name) stand in quotes, so that an empty
// name or a stray space shows.
QString reason(const char *text)
{
    return QCoreApplication::translate("KaBusServer", text);
}

// The file name is added in parentheses only when the recorder knew it.
QString module(const CallErrorFacts &f)
{
    return f.fileName.isEmpty() ? reason("module \"%1\"").arg(f.service)
                                : reason("module \"%1\" (%2)").arg(f.service, f.fileName);
}

// Builds the message from the code and the detail only when asked, so a failure that is never read
// costs no formatting.
QString describe(CallError code, const CallErrorFacts &f)
{
    // A success clears the code alone and leaves the facts of the last failure behind, a
    // message made elsewhere included: the code says whether they still count.
    if (code == CallError::NoError)
        return QString();
    // A message made elsewhere wins over every code's wording and is returned as stored.
    if (f.detail == CallErrorDetail::Verbatim)
        return f.other;
    switch (code) {
    case CallError::NoError:
        return QString();
    case CallError::NoSuchService:
        // NoModule and None share the generic wording below; only BusDestroyed and NothingProvided
        // get their own.
        if (f.detail == CallErrorDetail::BusDestroyed)
            return reason("no service \"%1\": the bus has been destroyed").arg(f.service);
        if (f.detail == CallErrorDetail::NothingProvided)
            return reason("%1 was loaded but created no service \"%2\"").arg(module(f), f.service);
        return reason("no service \"%1\" and no module registered for it").arg(f.service);
    case CallError::ModuleLoadFailed:
        return reason("%1 failed to load: %2").arg(module(f), f.other);
    case CallError::ModuleLacksInterface:
        if (f.detail == CallErrorDetail::NoRootObject)
            return reason("%1 has no root object").arg(module(f));
        return reason("%1 has a root object that does not implement %2").arg(module(f), f.other);
    case CallError::ModuleInitializeFailed:
        return reason("%1 failed to initialize: its initialize() returned false").arg(module(f));
    case CallError::ModuleAlreadyLoaded:
        return reason("%1 is already loaded but provides no service \"%2\"").arg(module(f), f.service);
    case CallError::NoSuchInterface:
        return reason("service \"%1\" has no interface \"%2\"").arg(f.service, f.other);
    case CallError::NoSuchMethod:
        // Three sources: an empty method comes from an invalid meta-method, a '(' marks a full
        // signature from methodText() (a method of another class), anything else is a bare name
        // asked for.
        if (f.method.isEmpty())
            return reason("cannot call an invalid method on %1").arg(text(f.className));
        if (f.method.contains('('))
            return reason("%1 is not a method of %2").arg(text(f.method), text(f.className));
        return reason("%1 has no method called \"%2\"").arg(text(f.className), text(f.method));
    case CallError::TooFewArguments:
        // E.g. count 2 and argument 1 on "Calc::add(int,int)" give "Calc::add(int,int) takes 2
        // arguments, 1 given".
        return reason("%1 takes %2, %3 given")
            .arg(text(f.method), plural(f.count, "argument"), QString::number(f.argument));
    case CallError::ArgumentTypeMismatch: {
        // For a property the method field holds the property name, not a signature.
        if (f.detail == CallErrorDetail::Property) {
            const QString what = reason("the value for property \"%1\" of %2").arg(text(f.method), text(f.className));
            if (f.actualType.isEmpty())
                return reason("%1 is an invalid QVariant where %2 is expected").arg(what, text(f.expectedType));
            return reason("%1 has type %2 where %3 is expected").arg(what, text(f.actualType), text(f.expectedType));
        }
        // Two arg() calls because the first value is an int: index 0 on "Calc::add(int,int)" reads
        // "argument 1 of Calc::add(int,int)".
        const QString what = reason("argument %1 of %2").arg(f.argument + 1).arg(text(f.method));
        const QString expected = text(f.expectedType);
        // An empty actual type means the argument variant itself was invalid.
        if (f.actualType.isEmpty())
            return reason("%1 is an invalid QVariant where %2 is expected").arg(what, expected);
        // A null QObject pointer leaves actualClass empty and takes the plain wording below.
        if (!f.actualClass.isEmpty())
            return reason("%1 has type %2 (an object of class %3) where %4 is expected")
                .arg(what, text(f.actualType), text(f.actualClass), expected);
        return reason("%1 has type %2 where %3 is expected").arg(what, text(f.actualType), expected);
    }
    case CallError::TargetDestroyed:
        // NoObject keeps "never registered" apart from "destroyed"; an empty method means the call
        // came with no method to name.
        if (f.detail == CallErrorDetail::NoObject)
            return f.method.isEmpty() ? reason("no object was registered for the interface")
                                      : reason("cannot call %1: no object was registered for the interface")
                                            .arg(text(f.method));
        if (f.method.isEmpty())
            return reason("the target object has been destroyed");
        return reason("cannot call %1: the target object has been destroyed").arg(text(f.method));
    case CallError::RemoteCallFailed:
        return reason("the remote call failed");
    case CallError::NoSuchProperty:
        if (f.detail == CallErrorDetail::UnknownType)
            return reason("property \"%1\" of %2 has a type that the meta-type system does not know")
                .arg(text(f.method), text(f.className));
        return reason("%1 has no property called \"%2\"").arg(text(f.className), text(f.method));
    case CallError::PropertyNotWritable:
        return reason("property \"%1\" of %2 is read-only").arg(text(f.method), text(f.className));
    }
    // Reached only for a value outside the enumerators the switch names.
    return QString();
}

// Used when the facts are gone (a call during thread or process exit).
const char *codeName(CallError code)
{
    // Fixed English text with no translation lookup; NoError gives an empty string like
    // describe().
    switch (code) {
    case CallError::NoError: return "";
    case CallError::NoSuchService: return "no such service";
    case CallError::ModuleLoadFailed: return "the module failed to load";
    case CallError::ModuleLacksInterface: return "the module does not implement the service plug-in interface";
    case CallError::ModuleInitializeFailed: return "the module failed to initialize";
    case CallError::ModuleAlreadyLoaded: return "the module is already loaded";
    case CallError::NoSuchInterface: return "no such interface";
    case CallError::NoSuchMethod: return "no such method";
    case CallError::TooFewArguments: return "too few arguments";
    case CallError::ArgumentTypeMismatch: return "an argument has the wrong type";
    case CallError::TargetDestroyed: return "the target object has been destroyed";
    case CallError::RemoteCallFailed: return "the remote call failed";
    case CallError::NoSuchProperty: return "no such property";
    case CallError::PropertyNotWritable: return "the property is read-only";
    }
    return "";
}

// TargetDestroyed, for a target that is gone or (NoObject) never was.
QVariant failNoTarget(CallErrorDetail detail, QByteArray method)
{
    // Fresh facts, so nothing of an earlier failure's fields survives into this record.
    CallErrorFacts facts;
    facts.detail = detail;
    facts.method = std::move(method);
    record(CallError::TargetDestroyed, std::move(facts));
    return QVariant();
}

} // namespace

// Kept in step with the enumeration by hand; an unknown value gives "".
const char *callErrorName(CallError code)
{
    switch (code) {
    case CallError::NoError: return "NoError";
    case CallError::NoSuchService: return "NoSuchService";
    case CallError::ModuleLoadFailed: return "ModuleLoadFailed";
    case CallError::ModuleLacksInterface: return "ModuleLacksInterface";
    case CallError::ModuleInitializeFailed: return "ModuleInitializeFailed";
    case CallError::ModuleAlreadyLoaded: return "ModuleAlreadyLoaded";
    case CallError::NoSuchInterface: return "NoSuchInterface";
    case CallError::NoSuchMethod: return "NoSuchMethod";
    case CallError::TooFewArguments: return "TooFewArguments";
    case CallError::ArgumentTypeMismatch: return "ArgumentTypeMismatch";
    case CallError::TargetDestroyed: return "TargetDestroyed";
    case CallError::RemoteCallFailed: return "RemoteCallFailed";
    case CallError::NoSuchProperty: return "NoSuchProperty";
    case CallError::PropertyNotWritable: return "PropertyNotWritable";
    }
    return "";
}

QVariant failTargetDestroyed(const QMetaMethod &method)
{
    // An invalid method leaves the method text empty, which the wording answers with the shorter
    // message.
    return failNoTarget(CallErrorDetail::None, method.isValid() ? methodText(method) : QByteArray());
}

QVariant failTargetDestroyed(const char *name)
{
    return failNoTarget(CallErrorDetail::None, QByteArray(name));
}

QVariant failNoObject(const QMetaMethod &method)
{
    return failNoTarget(CallErrorDetail::NoObject, method.isValid() ? methodText(method) : QByteArray());
}

QVariant failNoObject(const char *name)
{
    return failNoTarget(CallErrorDetail::NoObject, QByteArray(name));
}

QVariant failForeignMethod(const QObject *object, const QMetaMethod &method)
{
    CallErrorFacts facts;
    // The class named is the target's, while the method text carries the method's own class, so
    // the message shows both.
    facts.className = classOf(object);
    if (method.isValid())
        facts.method = methodText(method);
    record(CallError::NoSuchMethod, std::move(facts));
    return QVariant();
}

QVariant failNoSuchMethod(const QObject *object, const char *name)
{
    CallErrorFacts facts;
    facts.className = classOf(object);
    // Never empty, so that the message tells a missing name from an invalid meta-method.
    facts.method = name && *name ? QByteArray(name) : QByteArray("\"\"");
    record(CallError::NoSuchMethod, std::move(facts));
    return QVariant();
}

QVariant failTooFewArguments(const QMetaMethod &method, int given)
{
    CallErrorFacts facts;
    facts.method = methodText(method);
    // count is what the method takes and argument what was given, the pair the TooFewArguments
    // wording reads.
    facts.count = method.parameterCount();
    facts.argument = given;
    record(CallError::TooFewArguments, std::move(facts));
    return QVariant();
}

QVariant failArgumentType(const QMetaMethod &method, int index, const QVariant &argument)
{
    CallErrorFacts facts;
    facts.method = methodText(method);
    facts.argument = index;
    // value() gives an empty name for an index past the parameter list instead of failing.
    facts.expectedType = method.parameterTypes().value(index);
    // A reference parameter such as "int&" is reported as "int", the type the argument must hold.
    if (facts.expectedType.endsWith('&'))
        facts.expectedType.chop(1);
    if (argument.isValid()) {
        facts.actualType = argument.typeName();
        // The variant's storage holds the pointer itself, so it is read as a QObject pointer to
        // name the object's real class.
        if (KaBus::typeFlags(argument.userType()) & QMetaType::PointerToQObject)
            facts.actualClass = classOf(*static_cast<QObject *const *>(argument.constData()));
    }
    record(CallError::ArgumentTypeMismatch, std::move(facts));
    return QVariant();
}

void failProperty(CallError code, CallErrorDetail detail, const QObject *object, const char *name)
{
    CallErrorFacts facts;
    facts.detail = detail;
    facts.className = classOf(object);
    // The same never-empty rule as failNoSuchMethod(), since the property wording also quotes the
    // name.
    facts.method = name && *name ? QByteArray(name) : QByteArray("\"\"");
    record(code, std::move(facts));
}

void failPropertyType(const QObject *object, const char *name, int expectedType, const QVariant &value)
{
    CallErrorFacts facts;
    facts.detail = CallErrorDetail::Property;
    facts.className = classOf(object);
    // Stored as given; a null name becomes an empty byte array.
    facts.method = name;
    // The type id turned into its name here, while the registry that knows it is at hand.
    facts.expectedType = KaBus::typeName(expectedType);
    if (value.isValid())
        facts.actualType = value.typeName();
    record(CallError::ArgumentTypeMismatch, std::move(facts));
}

void failNoService(CallErrorDetail detail, const QString &service, const QString *fileName)
{
    CallErrorFacts facts;
    facts.detail = detail;
    facts.service = service;
    // The file name is optional; without it module() words the message without parentheses.
    if (fileName)
        facts.fileName = *fileName;
    record(CallError::NoSuchService, std::move(facts));
}

void failNoInterface(const QString &service, const QString &interface)
{
    CallErrorFacts facts;
    facts.service = service;
    facts.other = interface;
    record(CallError::NoSuchInterface, std::move(facts));
}

void failModule(CallError code, CallErrorDetail detail, const QString &service, const QString &fileName)
{
    CallErrorFacts facts;
    facts.detail = detail;
    facts.service = service;
    facts.fileName = fileName;
    // The plug-in interface id, which the ModuleLacksInterface wording names as what the root
    // object lacks.
    facts.other = QStringLiteral(KaBusServicePlugin_iid);
    record(code, std::move(facts));
}

void failVerbatim(CallError code, const QString &message, const CallErrorFields &fields)
{
    // Reporting NoError clears the code alone, exactly as a successful call does, leaving the old
    // facts behind.
    if (code == CallError::NoError) {
        callSucceeded();
        return;
    }
    CallErrorFacts facts;
    facts.detail = CallErrorDetail::Verbatim;
    facts.other = message;
    // Kept as given and handed back unchanged by callErrorFields().
    facts.reported = fields;
    record(code, std::move(facts));
}

void failModuleLoad(const QString &service, const QString &fileName, const QString &loaderError)
{
    CallErrorFacts facts;
    facts.service = service;
    facts.fileName = fileName;
    facts.other = loaderError;
    record(CallError::ModuleLoadFailed, std::move(facts));
}

QString callErrorString()
{
    // Read before the facts, so a record made after this point cannot pair a new code with old
    // facts in one answer.
    const CallError code = lastCallError;
    if (const CallErrorFacts *facts = currentFacts())
        return describe(code, *facts);
    // Once the facts are gone only the code's fixed wording remains.
    return QString::fromLatin1(codeName(code));
}

CallErrorFields callErrorFields()
{
    const CallError code = lastCallError;
    const CallErrorFacts *f = currentFacts();
    CallErrorFields fields;
    // Empty fields both when the last call succeeded and when the facts are gone.
    if (!f || code == CallError::NoError)
        return fields;
    if (f->detail == CallErrorDetail::Verbatim)
        return f->reported;
    switch (code) {
    case CallError::NoSuchService:
        // Only NothingProvided names a module that loaded; the other NoSuchService details fall
        // out with empty fields.
        if (f->detail != CallErrorDetail::NothingProvided)
            break;
        Q_FALLTHROUGH();
    case CallError::ModuleLoadFailed:
    case CallError::ModuleLacksInterface:
    case CallError::ModuleInitializeFailed:
    case CallError::ModuleAlreadyLoaded:
        fields.moduleName = f->service;
        fields.moduleFile = f->fileName;
        // Only a load failure has the loader's error in other; for the other module codes it holds
        // the interface id, which stays out.
        if (code == CallError::ModuleLoadFailed)
            fields.moduleError = f->other;
        break;
    default:
        break;
    }
    return fields;
}

// A heap copy owned by the caller until restoreCallErrorFacts(); null when the facts are gone, and
// then nothing needs restoring.
CallErrorFacts *saveCallErrorFacts()
{
    const CallErrorFacts *current = currentFacts();
    return current ? new CallErrorFacts(*current) : nullptr;
}

void restoreCallErrorFacts(CallErrorFacts *facts)
{
    // Moved back only while this thread's facts still exist; the saved copy is deleted in either
    // case.
    if (CallErrorFacts *current = currentFacts())
        *current = std::move(*facts);
    delete facts;
}

} // namespace KaBus
