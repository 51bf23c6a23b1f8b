#ifndef KABUSSIGNALRELAY_P_H
#define KABUSSIGNALRELAY_P_H

// The Qt signals of an interface's object, passed on as signal messages of its service.

#include <kabusserver.h>

#include <QtCore/QList>
#include <QtCore/QMetaMethod>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVector>

class KaBusService;

namespace KaBus {

// One receiver for every signal of the object: signal k is connected to the method index
// QObject's methods + k, which no class declares, so Qt hands it to qt_metacall() here.
class SignalRelay : public QObject
{
public:
    SignalRelay(KaBusService *service, const QString &interfaceName, QObject *object);
    ~SignalRelay() override;

    int qt_metacall(QMetaObject::Call call, int id, void **args) override;

    // Whether the object is still there and relayed.
    bool relays() const { return !ended && !object.isNull(); }
    QObject *target() const { return object.data(); }
    // Disconnects from the object; a relay that is running finishes its message.
    void end();

private:
    struct Signal
    {
        QMetaMethod method;
        QString name;
        QVector<int> types;
        // Shaped once, filled per emission: a relay allocates nothing while nobody keeps the list.
        QList<QVariant> args;
        bool busy = false;
    };

    void relay(Signal &signal, void **args);

    KaBusService *service;
    QString serviceName;
    QString interfaceName;
    QPointer<QObject> object;
    QVector<Signal> relayed;
    bool ended = false;
};

} // namespace KaBus

#endif // KABUSSIGNALRELAY_P_H
