#ifndef KABUSQMLINTERFACE_P_H
#define KABUSQMLINTERFACE_P_H

// BusInterface: one interface of one service, called and watched from QML.

#include <kabusinterface.h>
#include <kabusserver.h>

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtQml/QJSValue>
#include <QtQml/QQmlParserStatus>
#include <QtQml/QQmlPropertyMap>

#include <memory>

class KaBusServiceWatcher;
class KaBusQmlInterface;

// The interface object's properties, live: reads are the map's values, writes go through the bus,
// and a property's NOTIFY signal brings its new value in.
class KaBusQmlPropertyMap : public QQmlPropertyMap
{
    Q_OBJECT
public:
    explicit KaBusQmlPropertyMap(KaBusQmlInterface *owner);

    // Follows the properties of object (the interface's object now; null for none).
    void attach(QObject *object);

protected:
    QVariant updateValue(const QString &key, const QVariant &input) override;

private Q_SLOTS:
    void notified();

private:
    void refresh(const QByteArray &name);

    KaBusQmlInterface *owner;
    QPointer<QObject> object;
    QHash<int, QList<QByteArray>> byNotifySignal; // signal index -> the properties it tells of
};

class KaBusQmlInterface : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString service READ service WRITE setService NOTIFY serviceChanged)
    Q_PROPERTY(QString interfaceName READ interfaceName WRITE setInterfaceName NOTIFY interfaceNameChanged)
    Q_PROPERTY(int error READ error NOTIFY errorChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorChanged)
    Q_PROPERTY(QObject *properties READ properties CONSTANT)
public:
    explicit KaBusQmlInterface(QObject *parent = nullptr);
    ~KaBusQmlInterface() override;

    QString service() const { return m_service; }
    void setService(const QString &service);
    QString interfaceName() const { return m_interfaceName; }
    void setInterfaceName(const QString &interfaceName);
    int error() const { return int(m_error); }
    QString errorString() const { return m_errorString; }
    QObject *properties() const;

    // Calls method with the elements of the array args; the result, or undefined on failure.
    Q_INVOKABLE QJSValue call(const QString &method, const QJSValue &args = QJSValue());
    // Calls method without waiting; callback(result, error, errorString) runs later, from the event loop.
    Q_INVOKABLE void asyncCall(const QString &method, const QJSValue &args = QJSValue(),
                               const QJSValue &callback = QJSValue());

    void classBegin() override {}
    void componentComplete() override;

    // For the property map: the proxy, and the outcome of its last access.
    KaBusInterface *proxy();
    void setError(KaBusServer::CallError error, const QString &errorString);
    void setLastError();

Q_SIGNALS:
    void serviceChanged();
    void interfaceNameChanged();
    void errorChanged();

private:
    void namesChanged();
    QObject *resolve(bool *failed, bool load);
    bool prepare(const QString &method, const QJSValue &args, QByteArray *name, QList<QVariant> *arguments);
    void attachProperties();

    QString m_service;
    QString m_interfaceName;
    KaBusServer::CallError m_error = KaBusServer::NoError;
    QString m_errorString;
    bool m_complete = false;
    std::unique_ptr<KaBusInterface> m_proxy;
    KaBusQmlPropertyMap *m_properties = nullptr;
    KaBusServiceWatcher *m_watcher = nullptr;
};

#endif // KABUSQMLINTERFACE_P_H
