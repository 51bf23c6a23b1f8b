#ifndef KABUSQMLTYPES_P_H
#define KABUSQMLTYPES_P_H

// BusSubscription, BusServiceWatcher and the Bus singleton: the bus's messages and its table of
// services, seen from QML.

#include <kabusserver.h>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtQml/QJSValue>
#include <QtQml/QQmlParserStatus>

class KaBusServiceWatcher;

class KaBusQmlSubscription : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString service READ service WRITE setService NOTIFY serviceChanged)
    Q_PROPERTY(QString signalName READ signalName WRITE setSignalName NOTIFY signalNameChanged)
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)
public:
    explicit KaBusQmlSubscription(QObject *parent = nullptr);
    ~KaBusQmlSubscription() override;

    QString service() const { return m_service; }
    void setService(const QString &service);
    QString signalName() const { return m_signalName; }
    void setSignalName(const QString &signalName);
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void serviceChanged();
    void signalNameChanged();
    void enabledChanged();
    // A message of the service under the name, with its arguments as an array.
    void received(const QVariant &args);

private:
    void resubscribe();

    QString m_service;
    QString m_signalName;
    bool m_enabled = true;
    bool m_complete = false;
    KaBusConnection m_connection;
};

class KaBusQmlServiceWatcher : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString service READ service WRITE setService NOTIFY serviceChanged)
public:
    explicit KaBusQmlServiceWatcher(QObject *parent = nullptr);

    QString service() const { return m_service; }
    void setService(const QString &service);

Q_SIGNALS:
    void serviceChanged();
    void serviceRegistered(const QString &name);
    void serviceUnregistered(const QString &name);

private:
    void watch();

    QString m_service;
    KaBusServiceWatcher *m_watcher = nullptr;
};

class KaBusQmlBus : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList serviceNames READ serviceNames NOTIFY serviceNamesChanged)
public:
    explicit KaBusQmlBus(QObject *parent = nullptr);

    QStringList serviceNames() const;

    // Delivers a signal message with the elements of the array args as its arguments.
    Q_INVOKABLE void emitSignalMessage(const QString &service, const QString &signalName,
                                       const QJSValue &args = QJSValue());
    // Loads the module registered for the service name; false when it fails or none is registered.
    Q_INVOKABLE bool loadModule(const QString &name);
    // The name of a BusInterface's error code, such as "NoSuchService"; empty for none of them.
    Q_INVOKABLE QString errorName(int error) const;

Q_SIGNALS:
    void serviceNamesChanged();

private:
    KaBusServiceWatcher *m_watcher = nullptr;
};

#endif // KABUSQMLTYPES_P_H
