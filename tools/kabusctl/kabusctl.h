#ifndef KABUSCTL_H
#define KABUSCTL_H

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

class KaBusService;
struct KaBusCallFailure;
class QMetaMethod;
class QMetaProperty;
class QObject;

// The commands of kabusctl, run against the process-wide bus, which this process hosts. With
// --attach a subclass runs them against another process's bus instead.
class KaBusCtl
{
public:
    enum ExitCode {
        Success = 0,
        UsageError = 1,
        NoService = 2,        // unknown service, or its module failed to load or to initialise
        NoTarget = 3,         // unknown interface or method, or an argument that does not convert
        NoResult = 4,         // the method declares a result and the call gave none
        NoPeer = 5,           // D-Bus: no bus, a bus name not owned or not ownable, a peer that is
                              // gone, no kabus bus or no answer in time (RemoteCallFailed)
    };

    explicit KaBusCtl(bool json);
    virtual ~KaBusCtl();
    KaBusCtl(const KaBusCtl &) = delete;
    KaBusCtl &operator=(const KaBusCtl &) = delete;

    // Loads the module registered as service unless the service exists; fails (NoService) when
    // there is no such service afterwards or the module failed, even if it left its service behind.
    int load(const QString &service);
    virtual int list();
    virtual int introspect(const QString &service, const QString &interface);
    virtual int call(const QString &service, const QString &interface, const QString &method, const QStringList &args);
    // Prints the property's value; sets it from text, converted to the property's type.
    virtual int getProperty(const QString &service, const QString &interface, const QString &property);
    virtual int setProperty(const QString &service, const QString &interface, const QString &property, const QString &text);
    virtual int emitSignal(const QString &service, const QString &signal, const QStringList &args);
    // Prints every signal message of service (every service when null) named signal (any when
    // null) as it passes, until SIGINT or SIGTERM (Success).
    virtual int monitor(const QString &service, const QString &signal);

    // One line for a message that passed, when it is one of those monitored.
    void printMessage(const QString &service, const QString &signal, const QList<QVariant> &args);

    // Writes a failure to stderr and returns code: "kabusctl: <message>", or with --json one line
    // {"exitCode": code, "error": message}. A usage error adds the usage line.
    static int fail(bool json, int code, const QString &message, const QString &usage = QString());
    // The same, with more members for the JSON object.
    static int fail(bool json, int code, const QString &message, const QString &usage, const QJsonObject &fields);

    // The exit code for a failed call's CallError: NoService, NoTarget or NoPeer.
    static int exitCodeFor(int callError);

    // "int add(int a, int b)"
    static QString declaration(const QString &returnType, const QString &name, const QStringList &types,
                               const QStringList &names);

protected:
    int fail(int code, const QString &message) const;
    // Why value cannot be passed on, empty when it can (locally: always).
    virtual QString refusal(const QVariant &value) const;
    // The arguments of a signal message, which follow no parameter types.
    int signalArguments(const QStringList &texts, QList<QVariant> *args, QJsonArray *jsonArgs) const;
    int printResult(const QVariant &result, const QString &method, const QString &declared);
    // What get and set print: the value (set: nothing), or with --json the property, its type and
    // its value.
    int printProperty(const QVariant &value, const QString &property, const QString &type, bool written);
    // "  property int volume (readwrite)" and its JSON object, for introspect.
    static QString propertyLine(const QString &type, const QString &name, bool writable, QJsonArray *json);
    int printEmitted(const QString &service, const QString &signal, const QJsonArray &jsonArgs);
    // A failed call, with its exit code and, in JSON, the name of its KaBusServer::CallError;
    // said in the bus's own words unless message is given.
    int failCall(const KaBusCallFailure &failure) const;
    int failCall(const KaBusCallFailure &failure, const QString &message) const;
    // For a call that cannot run (no such interface or method, no live object), said by the bus.
    int reportUncallable(const QString &service, const QString &interface, const QString &method);
    void print(const QString &text);
    void print(const QJsonObject &object);
    // Notes what monitor() prints, ends it on SIGINT and SIGTERM through owner, and says on
    // stderr that it has begun; a failure to do so is reported and returned.
    int startMonitor(const QString &service, const QString &signal, const QString &bus, QObject *owner);

    const bool json;

private:
    bool monitored(const QString &service, const QString &signal) const;

    QString watchedService;
    QString watchedSignal;

    int reportCallError(const QString &service, const QString &interface, const QString &method);
    // The interface's object and the property of its class called name, or the exit code of why not.
    int findProperty(const QString &service, const QString &interface, const QString &name, const QObject **object,
                     QMetaProperty *property);
};

#endif // KABUSCTL_H
