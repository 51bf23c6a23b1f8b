// The service "ctl" with the interface "calc": methods of the shapes that the tests call by name.
//
// What initialize() does is chosen by the application object's property
// "kabus.ctlmodule.initialize": unset registers the service, "fail" returns false, "nothing"
// returns true without registering anything. Each initialize() increments the application's
// "kabus.ctlmodule.initialized", which outlives the plug-in. With KABUSTEST_CTL_ANNOUNCE set in
// the environment it broadcasts two messages of its own once the event loop runs.
#include <kabusserver.h>
#include <kabusservice.h>
#include <kabusserviceplugin.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtCore/QVariant>

#include <cstdio>

class CtlTarget : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int volume READ volume WRITE setVolume)
    Q_PROPERTY(QString label READ label CONSTANT)

public:
    int pings = 0;
    int level = 5;

    int volume() const { return level; }
    // Says so on stdout, for kabusctl's tests of set.
    void setVolume(int value)
    {
        level = value;
        std::printf("ctlmodule: volume set to %d\n", value);
        std::fflush(stdout);
    }
    QString label() const { return QStringLiteral("main"); }

Q_SIGNALS:
    void pinged(int count);

public Q_SLOTS:
    int add(int a, int b) { return a + b; }
    QString greet(const QString &name) { return QStringLiteral("hello ") + name; }
    double scale(double value, double factor) { return value * factor; }
    bool negate(bool value) { return !value; }
    QVariant nothing() { return QVariant(); }
    void ping() { Q_EMIT pinged(++pings); }
    int offset(int value, int by = 1) { return value + by; }
    QString typeOf(const QVariant &value) { return QString::fromLatin1(value.typeName()); }
    QStringList words(const QString &text) { return text.split(QLatin1Char(' '), Qt::SkipEmptyParts); }

    int sum(const QVariantList &values)
    {
        int total = 0;
        for (const QVariant &value : values)
            total += value.toInt();
        return total;
    }

    QString pairs(const QVariantMap &map)
    {
        QStringList out;
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            out << it.key() + QLatin1Char('=') + it.value().toString();
        return out.join(QLatin1Char(','));
    }

    // Subscribed to the signal message ("ctl", "poke"); says so on stdout for kabusctl's tests.
    void onPoke(const QVariant &what)
    {
        std::printf("ctlmodule: poked with %s %s\n", what.typeName(), qPrintable(what.toString()));
        std::fflush(stdout);
    }

    // Subscribed to another service's message, ("player", "trackChanged"): a message that
    // reaches this module only when it was loaded for some other reason.
    void onTrackChanged(const QString &title)
    {
        std::printf("ctlmodule: track changed to %s\n", qPrintable(title));
        std::fflush(stdout);
    }
};

class CtlModule : public QObject, public KaBusServicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid)
    Q_INTERFACES(KaBusServicePlugin)

public:
    bool initialize() override
    {
        QCoreApplication *app = QCoreApplication::instance();
        const QString mode = app ? app->property("kabus.ctlmodule.initialize").toString() : QString();
        if (app)
            app->setProperty("kabus.ctlmodule.initialized", app->property("kabus.ctlmodule.initialized").toInt() + 1);
        if (mode == QLatin1String("fail"))
            return false;
        if (mode == QLatin1String("nothing"))
            return true;

        kaBus()->addService(QStringLiteral("ctl"))->registerInterface(QStringLiteral("calc"), &target);
        kaBus()->connectSignal(QStringLiteral("ctl"), QStringLiteral("poke"), &target, "onPoke");
        kaBus()->connectSignal(QStringLiteral("player"), QStringLiteral("trackChanged"), &target, "onTrackChanged");
        // For kabusctl monitor: a module that broadcasts of its own accord once the event loop runs.
        if (qEnvironmentVariableIsSet("KABUSTEST_CTL_ANNOUNCE")) {
            QTimer::singleShot(0, this, [] {
                kaBus()->emitSignalMessage(QStringLiteral("ctl"), QStringLiteral("unheard"), {});
                kaBus()->emitSignalMessage(QStringLiteral("ctl"), QStringLiteral("announced"),
                                           {7, QStringLiteral("seven up"), QVariantList{1, QStringLiteral("x")}});
            });
        }
        return true;
    }

private:
    CtlTarget target;
};

#include "ctlmodule.moc"
