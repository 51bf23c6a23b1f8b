#ifndef KABUSTESTRECORDS_H
#define KABUSTESTRECORDS_H

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QLatin1String>
#include <QtCore/QString>
#include <QtCore/QVariant>

// The test plug-ins report what happens to them as dynamic properties of the application object.
// It outlives every plug-in, so a test can still read the records after the bus unloaded one.
namespace KaBusTest {

// The plug-ins, by the name they record under.
constexpr char GoodModule[] = "goodmodule";
constexpr char FailingInit[] = "failinginit";
constexpr char RegistersAndFails[] = "registersandfails";
constexpr char OtherInterface[] = "otherinterface";
constexpr char Reentrant[] = "reentrant";
constexpr char NoRoot[] = "noroot";
constexpr char Closer[] = "closer";

// What they record.
constexpr char RootRequested[] = "rootRequested"; // the plug-in's root object was asked for
constexpr char Constructed[] = "constructed"; // root object created
constexpr char Initialized[] = "initialized"; // initialize() entered
constexpr char Destroyed[] = "destroyed"; // root object destroyed
constexpr char DestroyedBeforeService[] = "destroyedBeforeService"; // root gone while its service lived
constexpr char Reentered[] = "reentered"; // initialize() entered while already running
constexpr char InnerCall[] = "innerCall"; // a call made from inside initialize()
constexpr char InnerResult[] = "innerResult"; // what it returned (no record when invalid)
constexpr char Closed[] = "closed"; // close() returned to the plug-in's own code
constexpr char IntactAfterClose[] = "intactAfterClose"; // and its members were still there
constexpr char DestroyedAtClose[] = "destroyedAtClose"; // root objects destroyed by then
// Set by the test before the load: closer closes the bus from inside initialize().
constexpr char CloseInInitialize[] = "closeInInitialize";

// The service a plug-in provides is named after the plug-in; each exposes one interface, "echo",
// with a method echo(QString) that answers "<plug-in>:<text>".
inline QString serviceName(const char *plugin)
{
    return QString(QLatin1String("kabustest.")) + QLatin1String(plugin);
}

inline QString echoInterface()
{
    return QStringLiteral("echo");
}

// The signal message, under the plug-in's service name, that makes closer close the bus.
inline QString quitSignal()
{
    return QStringLiteral("quit");
}

inline QByteArray recordKey(const char *plugin, const char *event)
{
    return QByteArray("kabustest.") + plugin + '.' + event;
}

inline QVariant value(const char *plugin, const char *event)
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app ? app->property(recordKey(plugin, event).constData()) : QVariant();
}

inline void setValue(const char *plugin, const char *event, const QVariant &value)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->setProperty(recordKey(plugin, event).constData(), value);
}

inline int count(const char *plugin, const char *event)
{
    return value(plugin, event).toInt();
}

inline void record(const char *plugin, const char *event)
{
    setValue(plugin, event, count(plugin, event) + 1);
}

inline void clearRecords()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    const QList<QByteArray> names = app->dynamicPropertyNames();
    for (const QByteArray &name : names) {
        if (name.startsWith("kabustest."))
            app->setProperty(name.constData(), QVariant());
    }
}

// Records the construction and destruction of the plug-in's root object.
class LifeRecorder
{
public:
    explicit LifeRecorder(const char *plugin)
        : m_plugin(plugin)
    {
        record(m_plugin, Constructed);
    }
    ~LifeRecorder() { record(m_plugin, Destroyed); }

    LifeRecorder(const LifeRecorder &) = delete;
    LifeRecorder &operator=(const LifeRecorder &) = delete;

private:
    const char *m_plugin;
};

} // namespace KaBusTest

#endif // KABUSTESTRECORDS_H
