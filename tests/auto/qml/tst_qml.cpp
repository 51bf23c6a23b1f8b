// The QML module from QML: the services that the test files in qml/ call, watch and subscribe to.
#include <kabusinterfaceadaptor.h>
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabustestrecords.h>

#include <QtCore/QMetaType>
#include <QtCore/QPointer>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include <memory>

// One slot per argument type, each telling what it received as "type value".
class Types : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int volume READ volume WRITE setVolume NOTIFY volumeChanged)
    Q_PROPERTY(uchar balance MEMBER m_balance NOTIFY balanceChanged)
    Q_PROPERTY(QString model READ model CONSTANT)
    Q_PROPERTY(QStringList channels MEMBER m_channels NOTIFY channelsChanged)

public:
    int volume() const { return m_volume; }
    void setVolume(int volume)
    {
        // Returns early on an unchanged value, so volumeChanged fires only on a real change:
        // setting 10 over the initial 10 emits nothing.
        if (volume == m_volume)
            return;
        m_volume = volume;
        Q_EMIT volumeChanged(volume);
    }
    // The property is declared CONSTANT, so it has no change signal.
    QString model() const { return QStringLiteral("KB-1"); }

public Q_SLOTS:
    // Cast to int so the slot reports the numeric code: 'A' gives "char 65", not the letter.
    QString takeChar(char v) { return QStringLiteral("char %1").arg(int(v)); }
    QString takeSChar(signed char v) { return QStringLiteral("signed char %1").arg(int(v)); }
    // Widened to uint so 200 prints as "uchar 200", not as a character.
    QString takeUChar(uchar v) { return QStringLiteral("uchar %1").arg(uint(v)); }
    QString takeShort(short v) { return QStringLiteral("short %1").arg(v); }
    QString takeUShort(ushort v) { return QStringLiteral("ushort %1").arg(v); }
    QString takeInt(int v) { return QStringLiteral("int %1").arg(v); }
    QString takeUInt(uint v) { return QStringLiteral("uint %1").arg(v); }
    QString takeLong(long v) { return QStringLiteral("long %1").arg(v); }
    QString takeULong(ulong v) { return QStringLiteral("ulong %1").arg(v); }
    QString takeLongLong(qlonglong v) { return QStringLiteral("qlonglong %1").arg(v); }
    QString takeULongLong(qulonglong v) { return QStringLiteral("qulonglong %1").arg(v); }
    // Widened to double for arg(), so 0.5f gives "float 0.5".
    QString takeFloat(float v) { return QStringLiteral("float %1").arg(double(v)); }
    QString takeDouble(double v) { return QStringLiteral("double %1").arg(v); }
    QString takeBool(bool v) { return v ? QStringLiteral("bool true") : QStringLiteral("bool false"); }
    QString takeString(const QString &v) { return QStringLiteral("QString ") + v; }
    // Reports the element types, not their values: a list holding an int and a QString gives
    // "QVariantList int,QString", and an empty list gives "QVariantList ".
    QString takeList(const QVariantList &v)
    {
        QStringList types;
        for (const QVariant &element : v)
            types.append(QString::fromLatin1(element.typeName()));
        return QStringLiteral("QVariantList ") + types.join(QLatin1Char(','));
    }
    // Joined with '+', so {"a", "b"} gives "QStringList a+b".
    QString takeStrings(const QStringList &v) { return QStringLiteral("QStringList ") + v.join(QLatin1Char('+')); }
    // Walks the map in key order, so {b: 1, a: "x"} gives "QVariantMap a=QString,b=int".
    QString takeMap(const QVariantMap &v)
    {
        QStringList entries;
        for (auto it = v.cbegin(); it != v.cend(); ++it)
            entries.append(it.key() + QLatin1Char('=') + QString::fromLatin1(it.value().typeName()));
        return QStringLiteral("QVariantMap ") + entries.join(QLatin1Char(','));
    }
    QString takeVariant(const QVariant &v) { return QStringLiteral("QVariant ") + QString::fromLatin1(v.typeName()); }
    int add(int a, int b) { return a + b; }
    // Three elements of different types, one of them a nested map, so a caller receives mixed
    // values in one reply.
    QVariantList makeList() { return {1, QStringLiteral("two"), QVariant(QVariantMap{{QStringLiteral("three"), 3}})}; }
    QVariantMap makeMap() { return {{QStringLiteral("name"), QStringLiteral("kabus")}, {QStringLiteral("tags"), QStringList{QStringLiteral("a"), QStringLiteral("b")}}}; }
    // Writes the field without emitting volumeChanged, unlike setVolume, so the value changes
    // while no notification goes out.
    void setQuietly(int volume) { m_volume = volume; }

Q_SIGNALS:
    void volumeChanged(int volume);
    void balanceChanged();
    void channelsChanged();

private:
    int m_volume = 10;
    // balance and channels are MEMBER properties, so a write through the property system assigns
    // these fields directly and emits their NOTIFY signal.
    uchar m_balance = 128;
    QStringList m_channels{QStringLiteral("left"), QStringLiteral("right")};
};

// A stand-in for an interface of another process that cannot be reached.
class Unreachable : public KaBusInterfaceAdaptor
{
public:
    Unreachable()
        : KaBusInterfaceAdaptor(nullptr)
    {
    }
    using KaBusInterfaceAdaptor::invoke;
    // Every call, whatever the method or arguments, records RemoteCallFailed with a message and
    // returns an invalid QVariant. The using declaration keeps the base class's other invoke
    // overloads visible, which declaring this override would otherwise hide.
    QVariant invoke(const char *, const QList<QVariant> &) override
    {
        setLastCallError(KaBusServer::RemoteCallFailed, QStringLiteral("the peer has gone"));
        return QVariant();
    }
};

// What the test files ask of the host: services that come and go, an object destroyed.
class Harness : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE void addService(const QString &name) { kaBus()->addService(name); }
    Q_INVOKABLE bool removeService(const QString &name) { return kaBus()->removeService(name); }
    // Destroys the Types registered as "target" of the "doomed" service while its registration
    // remains. Resetting an already empty pointer does nothing, so repeated calls are harmless.
    Q_INVOKABLE void destroyDoomed() { doomed.reset(); }
    // The volume changed by the object itself, not through the bus.
    Q_INVOKABLE void setVolume(int volume) { types.setVolume(volume); }
    Q_INVOKABLE void postMessage(const QString &service, const QString &signal, int value)
    {
        // The single int becomes the signal message's only argument.
        kaBus()->postSignalMessage(service, signal, {value});
    }

    Types types;
    // Held on the heap so it can be destroyed on request while the harness lives on.
    std::unique_ptr<Types> doomed{new Types};
};

class Setup : public QObject
{
    Q_OBJECT
public Q_SLOTS:
    // Quick Test calls this before any QML engine exists, so the services are ready when test
    // files run. "test" exposes harness.types, "doomed" exposes the object destroyDoomed removes,
    // and "far" uses an adaptor whose calls always fail.
    void applicationAvailable()
    {
        KaBusServer *bus = kaBus();
        bus->addService(QStringLiteral("test"))->registerInterface(QStringLiteral("types"), &harness.types);
        bus->addService(QStringLiteral("doomed"))->registerInterface(QStringLiteral("target"), harness.doomed.get());
        bus->addService(QStringLiteral("far"))->registerAdaptor(QStringLiteral("remote"), new Unreachable);
        bus->registerModule(KaBusTest::serviceName(KaBusTest::GoodModule), QStringLiteral(KABUS_TEST_PLUGIN_GOODMODULE));
        bus->registerModule(QStringLiteral("failing"), QStringLiteral(KABUS_TEST_PLUGIN_FAILINGINIT));
        bus->registerModule(QStringLiteral("lacking"), QStringLiteral(KABUS_TEST_PLUGIN_OTHERINTERFACE));
        bus->registerModule(QStringLiteral("ctl"), QStringLiteral(CTLMODULE_PATH));
        // Registration reads no file, so a path that does not exist is accepted here and fails
        // only once something tries to load it.
        bus->registerModule(QStringLiteral("missing"), QStringLiteral("/nonexistent/kabus/missing.so"));
    }
    // Adds the import directory where the QML module is found and exposes the harness as the
    // context property "harness". The harness is a member of Setup, so it outlives the engine's
    // use of it.
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral(KABUS_QML_IMPORT_DIR));
        engine->rootContext()->setContextProperty(QStringLiteral("harness"), &harness);
    }
    // Runs after all test files, destroying the bus's services and forgetting its modules.
    void cleanupTestCase() { kaBus()->close(); }

private:
    Harness harness;
};

// Generates main(): it creates Setup, invokes its slots at the matching stages, and runs the QML
// tests under the name "qml".
QUICK_TEST_MAIN_WITH_SETUP(qml, Setup)

#include "tst_qml.moc"
