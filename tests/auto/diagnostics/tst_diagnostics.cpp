/*
 * Qt Test suite for the bus's diagnostics: what the server reports about its services, registered
 * modules and interfaces, and the last-call-failure record that each failing call fills in and
 * each successful call clears. Target is the interface object that most calls land on, and its
 * pings counter shows whether a call reached it. Other supplies a method that belongs to another
 * class. Every test uses the one server returned by kaBus(). cleanup() closes that server and
 * clears the application properties that the tests set and read around module initialization, so
 * no test sees another's services, modules or counts.
 */
#include <kabusinterface.h>
#include <kabusinterfaceadaptor.h>
#include <kabusserver.h>
#include <kabusservice.h>

#include "kabusmessagelog.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QLoggingCategory>
#include <QtCore/QPluginLoader>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtTest/QTest>

#include <memory>

// Receiver for direct, proxy and signal calls; tests check pings to tell whether a call was
// delivered.
class Target : public QObject
{
    Q_OBJECT
public:
    // Raised by ping() and takeInt() only, so a test can count deliveries.
    int pings = 0;

public Q_SLOTS:
    void ping() { ++pings; }
    int add(int a, int b) { return a + b; }
    // Takes a Target*, so passing a plain QObject exercises the check of an object argument's
    // class.
    QString adopt(Target *other) { return other ? other->objectName() : QString(); }
    // Takes an int, so a signal carrying a string must be skipped for this subscriber rather than
    // delivered.
    void takeInt(int) { ++pings; }
    // Makes a failing call of its own, then succeeds.
    int outer()
    {
        // The inner call fails with no service, and outer() still returns 1;
        // nestedFailureDoesNotLeak checks that the outer success is what the record ends up
        // holding.
        kaBus()->directCall(QStringLiteral("nowhere"), QStringLiteral("x"), "f", {});
        return 1;
    }
};

// Its run() is a valid QMetaMethod of another class, used to invoke a method that does not belong
// to the adaptor's target.
class Other : public QObject
{
    Q_OBJECT
public Q_SLOTS:
    void run() {}
};

namespace {

const QString ctl = QStringLiteral("ctl");
const QString calc = QStringLiteral("calc");
// Application property names; the tests set the first to steer the module's initialization and
// read the second through initializeCalls().
const char *const initializeMode = "kabus.ctlmodule.initialize";
const char *const initializeCount = "kabus.ctlmodule.initialized";

// An unset property is an invalid QVariant, whose toInt() is 0, so this reads 0 until
// initialization has run.
int initializeCalls()
{
    return qApp->property(initializeCount).toInt();
}

// Shorthand for the calling thread's last failure message.
QString lastError()
{
    return KaBusServer::lastCallErrorString();
}

} // namespace

// Each slot is one test function; cleanup() runs after every one of them.
class tst_Diagnostics : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void serviceNames();
    void registeredModules();
    void serviceLookupLoadsNothing();
    void interfaces();
    void adaptorTarget();
    void serverMetaObjectUnchanged();

    void callErrorNames_data();
    void callErrorNames();
    void callErrors_data();
    void callErrors();
    void successClears();
    void nestedFailureDoesNotLeak();
    void deliveryKeepsRecord();
    void perThread();
    void messageOutlivesPlugin();
    void loggingCategory();
};

// Both plug-in paths come from build definitions; QVERIFY2 prints the path when a file is absent.
void tst_Diagnostics::initTestCase()
{
    QVERIFY2(QFile::exists(QStringLiteral(CTLMODULE_PATH)), CTLMODULE_PATH);
    QVERIFY2(QFile::exists(QStringLiteral(CTLBARE_PATH)), CTLBARE_PATH);
}

// Closing empties the service and module tables, and invalid QVariants reset the mode and the
// initialize count (back to 0 via initializeCalls()).
void tst_Diagnostics::cleanup()
{
    kaBus()->close();
    qApp->setProperty(initializeMode, QVariant());
    qApp->setProperty(initializeCount, QVariant());
}

// Names come back sorted, not in insertion order, and a name added twice is listed once.
void tst_Diagnostics::serviceNames()
{
    KaBusServer *bus = kaBus();
    QCOMPARE(bus->serviceNames(), QStringList());
    bus->addService(QStringLiteral("beta"));
    bus->addService(QStringLiteral("alpha"));
    bus->addService(QStringLiteral("gamma"));
    // The QPointer becomes null once the service object is destroyed, which shows when the
    // replaced service really goes away.
    QPointer<KaBusService> displaced = bus->addService(QStringLiteral("delta"));
    bus->addService(QStringLiteral("delta"));
    QCOMPARE(bus->serviceNames(),
             QStringList({QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("delta"), QStringLiteral("gamma")}));
    bus->close();
    QCOMPARE(bus->serviceNames(), QStringList());
    QVERIFY(!displaced); // out of the table, but the server's to destroy
}

// Modules are listed in registration order, including a second registration under an already used
// name.
void tst_Diagnostics::registeredModules()
{
    KaBusServer *bus = kaBus();
    QVERIFY(bus->registeredModules().isEmpty());
    const QString good = QStringLiteral(CTLMODULE_PATH);
    const QString shadowed = QStringLiteral("/nonexistent/second-ctl.so");
    bus->registerModule(ctl, good);
    bus->registerModule(QStringLiteral("other"), QStringLiteral("other.so"));
    bus->registerModule(ctl, shadowed);

    // firstLoaded is what the first entry should report; the other two entries are never loaded in
    // this test.
    auto check = [&](bool firstLoaded) {
        const QList<KaBusModuleInfo> modules = bus->registeredModules();
        QCOMPARE(modules.size(), 3);
        QCOMPARE(modules.at(0).name, ctl);
        QCOMPARE(modules.at(0).fileName, good);
        QCOMPARE(modules.at(0).loaded, firstLoaded);
        QCOMPARE(modules.at(1).name, QStringLiteral("other"));
        QCOMPARE(modules.at(1).fileName, QStringLiteral("other.so"));
        QVERIFY(!modules.at(1).loaded);
        QCOMPARE(modules.at(2).fileName, shadowed);
        QVERIFY(!modules.at(2).loaded);
    };
    check(false);
    // The call loads the first "ctl" module on demand, so check(true) then sees it loaded while
    // the shadowing entry stays unloaded.
    QCOMPARE(bus->directCall(ctl, calc, "add", {2, 3}), QVariant(5));
    check(true);

    bus->close();
    QVERIFY(bus->registeredModules().isEmpty());
}

// Looking up a service only searches existing services; it neither loads the registered module nor
// runs its initialization.
void tst_Diagnostics::serviceLookupLoadsNothing()
{
    KaBusServer *bus = kaBus();
    bus->registerModule(ctl, QStringLiteral(CTLMODULE_PATH));
    QCOMPARE(bus->service(ctl), nullptr);
    QVERIFY(!bus->registeredModules().at(0).loaded);
    QCOMPARE(initializeCalls(), 0);

    QPointer<KaBusService> first = bus->addService(QStringLiteral("local"));
    QCOMPARE(bus->service(QStringLiteral("local")), first.data());
    // Adding a name again makes service() return the newer object; lookup is case-sensitive, so
    // "Local" finds nothing.
    KaBusService *second = bus->addService(QStringLiteral("local"));
    QCOMPARE(bus->service(QStringLiteral("local")), second);
    QCOMPARE(bus->service(QStringLiteral("Local")), nullptr);
    bus->close();
    QVERIFY(!first);
}

// Interface names are sorted, one object may back several names, and registering a name again
// replaces its object.
void tst_Diagnostics::interfaces()
{
    Target mixer;
    Target replacement;
    auto doomed = std::make_unique<Target>();
    KaBusService *service = kaBus()->addService(QStringLiteral("audio"));
    QCOMPARE(service->interfaceNames(), QStringList());
    service->registerInterface(QStringLiteral("mixer"), &mixer);
    service->registerInterface(QStringLiteral("eq"), doomed.get());
    service->registerInterface(QStringLiteral("balance"), &mixer);

    QCOMPARE(service->interfaceNames(),
             QStringList({QStringLiteral("balance"), QStringLiteral("eq"), QStringLiteral("mixer")}));
    QCOMPARE(service->interfaceObject(QStringLiteral("mixer")), &mixer);
    QCOMPARE(service->interfaceObject(QStringLiteral("balance")), &mixer);
    QCOMPARE(service->interfaceObject(QStringLiteral("eq")), doomed.get());
    QCOMPARE(service->interfaceObject(QStringLiteral("nope")), nullptr);

    service->registerInterface(QStringLiteral("mixer"), &replacement);
    QCOMPARE(service->interfaceObject(QStringLiteral("mixer")), &replacement);

    // A destroyed object keeps its interface name but has no object any more.
    doomed.reset();
    QCOMPARE(service->interfaceObject(QStringLiteral("eq")), nullptr);
    QCOMPARE(service->interfaceNames().size(), 3);

    // The same service reached through the server's lookup exposes the replacement object's real
    // class.
    const KaBusService *viaServer = kaBus()->service(QStringLiteral("audio"));
    QCOMPARE(viaServer, service);
    QCOMPARE(viaServer->interfaceObject(QStringLiteral("mixer"))->metaObject()->className(), "Target");
}

// targetObject() reads null once the target is destroyed, and an adaptor built on null reports
// null.
void tst_Diagnostics::adaptorTarget()
{
    auto target = std::make_unique<Target>();
    KaBusInterfaceAdaptor adaptor(target.get());
    QCOMPARE(adaptor.targetObject(), target.get());
    target.reset();
    QCOMPARE(adaptor.targetObject(), nullptr);
    QCOMPARE(KaBusInterfaceAdaptor(nullptr).targetObject(), nullptr);
}

// Method, enumerator and property counts equal QObject's, so KaBusServer's meta-object adds none
// of its own.
void tst_Diagnostics::serverMetaObjectUnchanged()
{
    const QMetaObject &mo = KaBusServer::staticMetaObject;
    QCOMPARE(mo.methodCount(), QObject::staticMetaObject.methodCount());
    QCOMPARE(mo.enumeratorCount(), QObject::staticMetaObject.enumeratorCount());
    QCOMPARE(mo.propertyCount(), QObject::staticMetaObject.propertyCount());
}

// Each row holds a code, its bare name and its QDebug form "KaBusServer::Name".
void tst_Diagnostics::callErrorNames_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("debug");
    const auto row = [](KaBusServer::CallError code, const char *name) {
        QTest::newRow(name) << int(code) << QString::fromLatin1(name) << QStringLiteral("KaBusServer::") + QLatin1String(name);
    };
    row(KaBusServer::NoError, "NoError");
    row(KaBusServer::NoSuchService, "NoSuchService");
    row(KaBusServer::ModuleLoadFailed, "ModuleLoadFailed");
    row(KaBusServer::ModuleLacksInterface, "ModuleLacksInterface");
    row(KaBusServer::ModuleInitializeFailed, "ModuleInitializeFailed");
    row(KaBusServer::ModuleAlreadyLoaded, "ModuleAlreadyLoaded");
    row(KaBusServer::NoSuchInterface, "NoSuchInterface");
    row(KaBusServer::NoSuchMethod, "NoSuchMethod");
    row(KaBusServer::TooFewArguments, "TooFewArguments");
    row(KaBusServer::ArgumentTypeMismatch, "ArgumentTypeMismatch");
    row(KaBusServer::TargetDestroyed, "TargetDestroyed");
    row(KaBusServer::RemoteCallFailed, "RemoteCallFailed");
    row(KaBusServer::NoSuchProperty, "NoSuchProperty");
    row(KaBusServer::PropertyNotWritable, "PropertyNotWritable");
    // One past the last code: 13 + 1 gives 14, which has no name, so the name is empty and QDebug
    // prints the numeric form "KaBusServer::CallError(14)".
    QTest::newRow("no such code") << int(KaBusServer::PropertyNotWritable) + 1 << QString()
                                  << QStringLiteral("KaBusServer::CallError(14)");
}

void tst_Diagnostics::callErrorNames()
{
    QFETCH(int, code);
    QFETCH(QString, name);
    QFETCH(QString, debug);
    QCOMPARE(QString(KaBusServer::callErrorName(KaBusServer::CallError(code))), name);
    QString printed;
    // Printing another item after the code shows the separator QDebug puts after the enum.
    QDebug(&printed) << KaBusServer::CallError(code) << "next";
    QCOMPARE(printed, debug + QStringLiteral(" next ")); // spaced as QDebug spaces everything
}

// Picks one branch of the switch in callErrors; rows store it as an int.
enum Scenario {
    NoService,
    MissingFile,
    BarePlugin,
    InitializeFails,
    AlreadyLoaded,
    ProvidesNothing,
    NoInterface,
    ByNameNoMethod,
    ByNameQObjectMethod,
    CallNoMethod,
    ByMethodInvalid,
    ByMethodForeign,
    TooFew,
    WrongType,
    InvalidArgument,
    WrongObjectClass,
    DestroyedByName,
    DestroyedByMethod,
    DestroyedThroughCall,
    Reworded,
    NoObjectRegistered,
};

// The code and message columns are the expected record; an empty critical means no critical
// message may be logged, and an empty moduleFile means the record must name no module.
void tst_Diagnostics::callErrors_data()
{
    QTest::addColumn<int>("scenario");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("critical");
    QTest::addColumn<QString>("moduleFile"); // of the module ctl, when one took part

    const QString noCritical;
    const QString noModule;
    const QString ctlFile = QStringLiteral(CTLMODULE_PATH);
    // Common prefix of messages about the real ctl module, e.g. module "ctl" (<CTLMODULE_PATH>).
    const QString module = QStringLiteral("module \"ctl\" (%1)").arg(QStringLiteral(CTLMODULE_PATH));
    QTest::newRow("no service, no module")
        << int(NoService) << int(KaBusServer::NoSuchService)
        << QStringLiteral("no service \"nowhere\" and no module registered for it") << noCritical
        << noModule;
    QTest::newRow("plug-in file missing")
        << int(MissingFile) << int(KaBusServer::ModuleLoadFailed)
        << QStringLiteral("module \"ctl\" (/nonexistent/ctl.so) failed to load: %loader") << noCritical
        << QStringLiteral("/nonexistent/ctl.so");
    QTest::newRow("not a service module")
        << int(BarePlugin) << int(KaBusServer::ModuleLacksInterface)
        << QStringLiteral("module \"ctl\" (%1) has a root object that does not implement org.kabus.KaBusService/1.0")
               .arg(QStringLiteral(CTLBARE_PATH))
        << noCritical
        << QStringLiteral(CTLBARE_PATH);
    QTest::newRow("initialize() fails")
        << int(InitializeFails) << int(KaBusServer::ModuleInitializeFailed)
        << module + QStringLiteral(" failed to initialize: its initialize() returned false") << noCritical
        << ctlFile;
    QTest::newRow("module loaded before")
        << int(AlreadyLoaded) << int(KaBusServer::ModuleAlreadyLoaded)
        << module + QStringLiteral(" is already loaded but provides no service \"ctl\"") << noCritical
        << ctlFile;
    QTest::newRow("module provides nothing")
        << int(ProvidesNothing) << int(KaBusServer::NoSuchService)
        << module + QStringLiteral(" was loaded but created no service \"ctl\"") << noCritical
        << ctlFile;
    QTest::newRow("no interface")
        << int(NoInterface) << int(KaBusServer::NoSuchInterface)
        << QStringLiteral("service \"ctl\" has no interface \"nope\"") << noCritical
        << noModule;
    QTest::newRow("by name: no method")
        << int(ByNameNoMethod) << int(KaBusServer::NoSuchMethod) << QStringLiteral("Target has no method called \"fly\"")
        << QStringLiteral("KaBusInterfaceAdaptor::invoke  no such slot:  fly")
        << noModule;
    QTest::newRow("by name: QObject's own method")
        << int(ByNameQObjectMethod) << int(KaBusServer::NoSuchMethod)
        << QStringLiteral("Target has no method called \"deleteLater\"")
        << QStringLiteral("KaBusInterfaceAdaptor::invoke  no such slot:  deleteLater")
        << noModule;
    QTest::newRow("call: no method")
        << int(CallNoMethod) << int(KaBusServer::NoSuchMethod) << QStringLiteral("CtlTarget has no method called \"fly\"")
        << QStringLiteral("KaBusInterfaceAdaptor::invoke  no such slot:  fly")
        << noModule;
    QTest::newRow("by method: invalid")
        << int(ByMethodInvalid) << int(KaBusServer::NoSuchMethod)
        << QStringLiteral("cannot call an invalid method on Target") << noCritical
        << noModule;
    QTest::newRow("by method: other class")
        << int(ByMethodForeign) << int(KaBusServer::NoSuchMethod)
        << QStringLiteral("Other::run() is not a method of Target") << noCritical
        << noModule;
    QTest::newRow("too few arguments")
        << int(TooFew) << int(KaBusServer::TooFewArguments)
        << QStringLiteral("CtlTarget::add(int,int) takes 2 arguments, 1 given") << noCritical
        << noModule;
    QTest::newRow("argument of another type")
        << int(WrongType) << int(KaBusServer::ArgumentTypeMismatch)
        << QStringLiteral("argument 2 of CtlTarget::add(int,int) has type QString where int is expected") << noCritical
        << noModule;
    QTest::newRow("invalid argument")
        << int(InvalidArgument) << int(KaBusServer::ArgumentTypeMismatch)
        << QStringLiteral("argument 1 of Target::add(int,int) is an invalid QVariant where int is expected")
        << noCritical
        << noModule;
    QTest::newRow("object of another class")
        << int(WrongObjectClass) << int(KaBusServer::ArgumentTypeMismatch)
        << QStringLiteral("argument 1 of Target::adopt(Target*) has type QObject* (an object of class QObject) "
                          "where Target* is expected")
        << noCritical
        << noModule;
    QTest::newRow("destroyed target, by name")
        << int(DestroyedByName) << int(KaBusServer::TargetDestroyed)
        << QStringLiteral("cannot call add: the target object has been destroyed") << noCritical
        << noModule;
    QTest::newRow("destroyed target, by method")
        << int(DestroyedByMethod) << int(KaBusServer::TargetDestroyed)
        << QStringLiteral("cannot call Target::add(int,int): the target object has been destroyed") << noCritical
        << noModule;
    QTest::newRow("destroyed target, through a call")
        << int(DestroyedThroughCall) << int(KaBusServer::TargetDestroyed)
        << QStringLiteral("cannot call ping: the target object has been destroyed") << noCritical
        << noModule;
    // The reasons are translatable, and a translation changes none of the fields.
    QTest::newRow("module provides nothing, reworded")
        << int(Reworded) << int(KaBusServer::NoSuchService)
        << QStringLiteral("reworded: reworded: ctl %1 ctl").arg(QStringLiteral(KABUS_TEST_PLUGIN_REWORDING)) << noCritical
        << QStringLiteral(KABUS_TEST_PLUGIN_REWORDING);
    QTest::newRow("no object registered")
        << int(NoObjectRegistered) << int(KaBusServer::TargetDestroyed)
        << QStringLiteral("cannot call ping: no object was registered for the interface") << noCritical
        << noModule;
}

// Each row records one failure and then checks every field of the record, the logged messages and
// that the local Target was never pinged.
void tst_Diagnostics::callErrors()
{
    QFETCH(int, scenario);
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(QString, critical);
    QFETCH(QString, moduleFile);

    KaBusServer *bus = kaBus();
    const QString missing = QStringLiteral("/nonexistent/ctl.so");
    QString loaderError;
    // QPluginLoader's error text for the missing path is obtained by a probe load, so the expected
    // message matches what the module load reports on this platform.
    if (message.contains(QLatin1String("%loader"))) {
        QPluginLoader probe(missing);
        QVERIFY(!probe.load());
        loaderError = probe.errorString();
        message.replace(QLatin1String("%loader"), loaderError);
    }

    // Start from a success, so that the failure is seen to be recorded by the call under test.
    Target target;
    KaBusInterfaceAdaptor adaptor(&target);
    QCOMPARE(adaptor.invoke("add", {1, 2}), QVariant(3));
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::NoError);

    // Collects the messages logged during the call under test into criticals and others.
    MessageLog log;
    // Preset to a valid value, so a branch that never assigns result fails the isValid check
    // below.
    QVariant result = QVariant(QStringLiteral("untouched"));
    switch (Scenario(scenario)) {
    case NoService:
        result = bus->directCall(QStringLiteral("nowhere"), calc, "add", {1, 2});
        break;
    case MissingFile:
        bus->registerModule(ctl, missing);
        result = bus->directCall(ctl, calc, "add", {1, 2});
        break;
    case BarePlugin:
        bus->registerModule(ctl, QStringLiteral(CTLBARE_PATH));
        result = bus->directCall(ctl, calc, "add", {1, 2});
        QVERIFY(!bus->registeredModules().at(0).loaded);
        break;
    case InitializeFails:
    case AlreadyLoaded:
        // With mode "fail" the module's initialization fails; for AlreadyLoaded a second call then
        // meets a module that counts as loaded and has no "ctl" service.
        qApp->setProperty(initializeMode, QStringLiteral("fail"));
        bus->registerModule(ctl, QStringLiteral(CTLMODULE_PATH));
        result = bus->directCall(ctl, calc, "add", {1, 2});
        if (scenario == AlreadyLoaded) {
            QCOMPARE(KaBusServer::lastCallError(), KaBusServer::ModuleInitializeFailed);
            result = bus->directCall(ctl, calc, "add", {1, 2});
        }
        // Initialization runs once even in the AlreadyLoaded case, so the second call does not
        // retry it.
        QCOMPARE(initializeCalls(), 1);
        break;
    case ProvidesNothing:
        qApp->setProperty(initializeMode, QStringLiteral("nothing"));
        bus->registerModule(ctl, QStringLiteral(CTLMODULE_PATH));
        result = bus->directCall(ctl, calc, "add", {1, 2});
        break;
    case NoInterface:
        bus->registerModule(ctl, QStringLiteral(CTLMODULE_PATH));
        result = bus->directCall(ctl, QStringLiteral("nope"), "add", {1, 2});
        break;
    case ByNameNoMethod:
        result = adaptor.invoke("fly", {});
        break;
    case ByNameQObjectMethod:
        result = adaptor.invoke("deleteLater", {});
        break;
    case CallNoMethod:
        bus->registerModule(ctl, QStringLiteral(CTLMODULE_PATH));
        // Through a proxy, the method is looked up on the plug-in's class, so the message names
        // CtlTarget.
        result = KaBusInterface(ctl, calc).call("fly", {});
        break;
    case ByMethodInvalid:
        // A default-constructed QMetaMethod is invalid.
        result = adaptor.invoke(QMetaMethod(), {});
        break;
    case ByMethodForeign: {
        const QMetaObject &other = Other::staticMetaObject;
        result = adaptor.invoke(other.method(other.indexOfMethod("run()")), {});
        break;
    }
    case TooFew:
        bus->registerModule(ctl, QStringLiteral(CTLMODULE_PATH));
        // add takes two ints, so one argument gives "2 arguments, 1 given".
        result = bus->directCall(ctl, calc, "add", {1});
        break;
    case WrongType:
        bus->registerModule(ctl, QStringLiteral(CTLMODULE_PATH));
        // The second argument is a QString where add expects an int.
        result = bus->directCall(ctl, calc, "add", {1, QStringLiteral("two")});
        break;
    case InvalidArgument:
        result = adaptor.invoke("add", {QVariant(), 2});
        break;
    case WrongObjectClass: {
        QObject plain;
        // Passes a QObject* where adopt expects a Target*.
        result = adaptor.invoke("adopt", {QVariant::fromValue(&plain)});
        break;
    }
    case DestroyedByName:
    case DestroyedByMethod: {
        auto doomed = std::make_unique<Target>();
        KaBusInterfaceAdaptor orphan(doomed.get());
        // The target is destroyed before the call, so the adaptor's targetObject() is null when
        // invoke runs.
        doomed.reset();
        result = scenario == DestroyedByName
            ? orphan.invoke("add", {1, 2})
            : orphan.invoke(Target::staticMetaObject.method(Target::staticMetaObject.indexOfMethod("add(int,int)")), {1, 2});
        break;
    }
    case DestroyedThroughCall: {
        auto doomed = std::make_unique<Target>();
        bus->addService(QStringLiteral("local"))->registerInterface(QStringLiteral("target"), doomed.get());
        KaBusInterface proxy(QStringLiteral("local"), QStringLiteral("target"));
        // The first ping reaches the object; ping returns void, so even this success yields an
        // invalid QVariant.
        QVERIFY(!proxy.call("ping", {}).isValid());
        QCOMPARE(doomed->pings, 1);
        doomed.reset();
        result = proxy.call("ping", {});
        break;
    }
    case Reworded:
        bus->registerModule(ctl, QStringLiteral(KABUS_TEST_PLUGIN_REWORDING));
        result = bus->directCall(ctl, calc, "add", {1, 2});
        break;
    case NoObjectRegistered:
        // A null object gives the same TargetDestroyed code as a destroyed one, with its own
        // message.
        bus->addService(QStringLiteral("local"))->registerInterface(QStringLiteral("target"), nullptr);
        result = bus->directCall(QStringLiteral("local"), QStringLiteral("target"), "ping", {});
        break;
    }

    // Every scenario must fail with an invalid result.
    QVERIFY(!result.isValid());
    QCOMPARE(int(KaBusServer::lastCallError()), code);
    QCOMPARE(lastError(), message);
    const KaBusCallFailure failure = KaBusServer::lastCallFailure();
    QCOMPARE(int(failure.error), code);
    QCOMPARE(failure.message, message);
    // The module name is expected to be "ctl" only in rows where a module took part.
    QCOMPARE(failure.moduleName, moduleFile.isEmpty() ? QString() : ctl);
    QCOMPARE(failure.moduleFile, moduleFile);
    // loaderError stays empty except in the %loader row, so other rows expect no module error.
    QCOMPARE(failure.moduleError, loaderError);
    QCOMPARE(failure.remoteErrorName, QString());
    QCOMPARE(log.criticals, critical.isEmpty() ? QStringList() : QStringList(critical));
    QCOMPARE(log.others, QStringList()); // the reason is there for the asking, not printed
    QCOMPARE(target.pings, 0);
}

// The failure record is cleared by a successful call by name, by QMetaMethod, through directCall
// and through a module loaded on demand.
void tst_Diagnostics::successClears()
{
    Target target;
    KaBusInterfaceAdaptor adaptor(&target);
    KaBusServer *bus = kaBus();
    bus->addService(QStringLiteral("local"))->registerInterface(QStringLiteral("target"), &target);

    // Each successful form clears what the failure before it left, including void methods.
    QVERIFY(!adaptor.invoke("add", {1}).isValid());
    // ping returns void, so the result is invalid even though the call succeeded and the record is
    // cleared.
    QVERIFY(!adaptor.invoke("ping", {}).isValid());
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::NoError);
    QCOMPARE(lastError(), QString());

    QVERIFY(!adaptor.invoke("add", {1}).isValid());
    QCOMPARE(adaptor.invoke(target.metaObject()->method(target.metaObject()->indexOfMethod("add(int,int)")), {2, 2}),
             QVariant(4));
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::NoError);

    QVERIFY(!bus->directCall(QStringLiteral("local"), QStringLiteral("nope"), "ping", {}).isValid());
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::NoSuchInterface);
    QCOMPARE(bus->directCall(QStringLiteral("local"), QStringLiteral("target"), "add", {3, 4}), QVariant(7));
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::NoError);

    // asyncCall makes no call, so it leaves the record alone.
    QVERIFY(!bus->directCall(QStringLiteral("local"), QStringLiteral("nope"), "ping", {}).isValid());
    bus->asyncCall(QStringLiteral("local"), QStringLiteral("target"), "ping", {});
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::NoSuchInterface);

    // A module loaded by a call: the call's success is what counts.
    bus->registerModule(ctl, QStringLiteral(CTLMODULE_PATH));
    // greet is served by the module that this call loads; pings is 1 from the single ping above.
    QCOMPARE(bus->directCall(ctl, calc, "greet", {QStringLiteral("you")}), QVariant(QStringLiteral("hello you")));
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::NoError);
    QCOMPARE(target.pings, 1);
}

// The failure inside outer() is replaced by outer's own success and logs no critical message.
void tst_Diagnostics::nestedFailureDoesNotLeak()
{
    Target target;
    MessageLog log;
    QCOMPARE(KaBusInterfaceAdaptor(&target).invoke("outer", {}), QVariant(1));
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::NoError);
    QCOMPARE(log.criticals, QStringList());
}

// Delivering a signal to subscribers leaves the calling thread's record as it was, whether a
// subscriber is called or skipped.
void tst_Diagnostics::deliveryKeepsRecord()
{
    Target good;
    Target picky;
    KaBusServer *bus = kaBus();
    bus->connectSignal(QStringLiteral("player"), QStringLiteral("track"), &good, "ping");
    bus->connectSignal(QStringLiteral("player"), QStringLiteral("track"), &picky, "takeInt");
    KaBusInterfaceAdaptor adaptor(&good);

    // A failure before the delivery survives both a delivered and a skipped subscriber.
    QVERIFY(!adaptor.invoke("add", {1}).isValid());
    const QString before = lastError();
    // good's ping takes no arguments and is called; picky's takeInt needs an int and is skipped
    // for the string.
    bus->emitSignalMessage(QStringLiteral("player"), QStringLiteral("track"), {QStringLiteral("not an int")});
    QCOMPARE(good.pings, 1);
    QCOMPARE(picky.pings, 0);
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::TooFewArguments);
    QCOMPARE(lastError(), before);

    // And a success before it is not turned into the skipped subscriber's failure.
    QCOMPARE(adaptor.invoke("add", {1, 1}), QVariant(2));
    bus->emitSignalMessage(QStringLiteral("player"), QStringLiteral("track"), {QStringLiteral("not an int")});
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::NoError);
    QCOMPARE(good.pings, 2);

    // Subscriptions are removed before good and picky go out of scope.
    bus->disconnectSignal(QStringLiteral("player"), QStringLiteral("track"), &good, "ping");
    bus->disconnectSignal(QStringLiteral("player"), QStringLiteral("track"), &picky, "takeInt");
}

// The record is per thread: a new thread starts clean, and its failure does not change the main
// thread's record.
void tst_Diagnostics::perThread()
{
    Target target;
    KaBusInterfaceAdaptor adaptor(&target);
    QVERIFY(!adaptor.invoke("add", {1}).isValid());
    const QString mainMessage = lastError();

    // Starts as a failure code, so the check below only passes if the thread read NoError for
    // itself.
    KaBusServer::CallError seenAtStart = KaBusServer::TooFewArguments;
    KaBusServer::CallError seenAfter = KaBusServer::NoError;
    QString threadMessage;
    Target threadTarget;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        seenAtStart = KaBusServer::lastCallError();
        KaBusInterfaceAdaptor local(&threadTarget);
        local.invoke("add", {1, QStringLiteral("x")});
        seenAfter = KaBusServer::lastCallError();
        threadMessage = KaBusServer::lastCallErrorString();
    }));
    thread->start();
    // The lambda writes the captured locals; they are read only after the thread has finished,
    // with up to 10 seconds allowed.
    QVERIFY(thread->wait(10000));

    QCOMPARE(seenAtStart, KaBusServer::NoError);
    QCOMPARE(seenAfter, KaBusServer::ArgumentTypeMismatch);
    QCOMPARE(threadMessage, QStringLiteral("argument 2 of Target::add(int,int) has type QString where int is expected"));
    QCOMPARE(KaBusServer::lastCallError(), KaBusServer::TooFewArguments);
    QCOMPARE(lastError(), mainMessage);
}

void tst_Diagnostics::messageOutlivesPlugin()
{
    // The names in the message belong to the plug-in's meta-object; asking after the plug-in is
    // gone must neither crash nor read unmapped memory.
    KaBusServer *bus = kaBus();
    bus->registerModule(ctl, QStringLiteral(CTLMODULE_PATH));
    // scale takes two doubles, so the int 3 in second place fails the type check.
    QVERIFY(!bus->directCall(ctl, calc, "scale", {2.0, 3}).isValid());
    bus->close();
    QCOMPARE(lastError(), QStringLiteral("argument 2 of CtlTarget::scale(double,double) has type int where double is expected"));
}

// With kabus.calls.info enabled each failure is logged once as a non-critical message and a
// success logs nothing; once the rules are cleared, the last failure is not logged.
void tst_Diagnostics::loggingCategory()
{
    Target target;
    KaBusInterfaceAdaptor adaptor(&target);
    MessageLog log;
    QLoggingCategory::setFilterRules(QStringLiteral("kabus.calls.info=true"));
    adaptor.invoke("add", {1});
    QCOMPARE(adaptor.invoke("add", {1, 1}), QVariant(2));
    kaBus()->directCall(QStringLiteral("nowhere"), calc, "add", {});
    QLoggingCategory::setFilterRules(QString());
    adaptor.invoke("add", {1});

    QCOMPARE(log.others, QStringList({QStringLiteral("Target::add(int,int) takes 2 arguments, 1 given"),
                                      QStringLiteral("no service \"nowhere\" and no module registered for it")}));
    QCOMPARE(log.criticals, QStringList());
}

// Builds a QCoreApplication main that runs the tests; qApp carries the initialization properties.
QTEST_GUILESS_MAIN(tst_Diagnostics)

#include "tst_diagnostics.moc"
