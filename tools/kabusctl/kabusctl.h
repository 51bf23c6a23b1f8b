#ifndef KABUSCTL_H
#define KABUSCTL_H

#include <QtCore/QJsonObject>
#include <QtCore/QStringList>

class KaBusService;
class QMetaMethod;
class QObject;

// The commands of kabusctl, run against the process-wide bus, which this process hosts.
class KaBusCtl
{
public:
    enum ExitCode {
        Success = 0,
        UsageError = 1,
        NoService = 2,        // unknown service, or its module failed to load or to initialise
        NoTarget = 3,         // unknown interface or method, or an argument that does not convert
        NoResult = 4,         // the method declares a result and the call gave none
    };

    explicit KaBusCtl(bool json);

    // Loads the module registered as service unless the service exists; fails (NoService) when
    // there is no such service afterwards or the module failed, even if it left its service behind.
    int load(const QString &service);
    int list();
    int introspect(const QString &service, const QString &interface);
    int call(const QString &service, const QString &interface, const QString &method, const QStringList &args);
    int emitSignal(const QString &service, const QString &signal, const QStringList &args);

    // Writes a failure to stderr and returns code: "kabusctl: <message>", or with --json one line
    // {"exitCode": code, "error": message}. A usage error adds the usage line.
    static int fail(bool json, int code, const QString &message, const QString &usage = QString());

private:
    int fail(int code, const QString &message) const;
    int reportCallError(const QString &service, const QString &interface, const QString &method);
    int reportNoObject(const KaBusService *service, const QString &interface, const QString &method);
    void print(const QString &text);
    void print(const QJsonObject &object);

    bool json;
};

#endif // KABUSCTL_H
