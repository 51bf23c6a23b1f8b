/*
 * Unit tests of KaBusServer's two tables: the module table, filled by registerModule and searched
 * by findModule, and the service table, filled by addService and searched by serviceOf. They also
 * pin down ownership. Services stay the server's even after a second addService under the same
 * name pushes them out of the table, close() destroys them with their adaptors, and exposed
 * objects are never owned. Echo answers its slot with its own tag, so an adaptor's invoke("who")
 * shows which object a call reached. QPointer watches for destruction, and MessageLog gathers the
 * messages emitted while the code runs.
 */
#include <kabusinterfaceadaptor.h>
#include <kabusserver.h>
#include <kabusservice.h>

#include "kabusmessagelog.h"

#include <QtCore/QPointer>
#include <QtTest/QTest>

// A test object whose only slot returns the tag it was built with, so two instances can be told
// apart through the adaptors that wrap them.
class Echo : public QObject
{
    Q_OBJECT
public:
    explicit Echo(const QString &tag)
        : tag(tag)
    {
    }
    QString tag;
public Q_SLOTS:
    QString who() { return tag; }
};

class tst_Registry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void moduleTable();
    void addServiceReplacesAndKeepsOwning();
    void serviceOfNeverInserts();
    void closeEmptyServer();
    void closeDestroysServicesAndForgetsModules();
    void closeLeavesServerUsable();
    void removeServiceWorksByName();
    void removeServiceResetsModuleLoader();
    void destructorReleasesTablesOnly();
    void metaObject();
    void interfacesOfAService();
    void registeringAnInterfaceNameTwice();
    void exposedObjectDestroyed();
    void nullObjectRegistered();
    void silence();
};

// Registering "audio" a second time appends an entry rather than replacing one. That gives three
// entries, and findModule returns the first match, index 0, while "/second.so" sits at index 2.
// Lookup is case-sensitive, so "Audio" gives -1, and an empty name also gives -1.
void tst_Registry::moduleTable()
{
    KaBusServer server;
    QVERIFY(server.registerModule(QStringLiteral("audio"), QStringLiteral("/first.so")));
    QVERIFY(server.registerModule(QStringLiteral("video"), QStringLiteral("/video.so")));
    QVERIFY(server.registerModule(QStringLiteral("audio"), QStringLiteral("/second.so")));

    QCOMPARE(server.modules.size(), 3);
    QCOMPARE(server.findModule(QStringLiteral("audio")), 0);
    QCOMPARE(server.findModule(QStringLiteral("video")), 1);
    QCOMPARE(server.findModule(QStringLiteral("Audio")), -1);
    QCOMPARE(server.findModule(QString()), -1);
    QCOMPARE(server.modules.at(2).fileName, QStringLiteral("/second.so"));
    for (const auto &entry : server.modules)
        QVERIFY(!entry.loader);
    // Registration reads no file: nothing is loaded, nothing is checked.
    QVERIFY(server.services.isEmpty());
}

// A second addService under the same name puts a new service in the table entry. The first service
// stays alive, keeps its name and has no QObject parent, and the table still holds one entry.
void tst_Registry::addServiceReplacesAndKeepsOwning()
{
    KaBusServer server;
    QPointer<KaBusService> first = server.addService(QStringLiteral("audio"));
    QPointer<KaBusService> second = server.addService(QStringLiteral("audio"));

    QVERIFY(first && second && first != second);
    QCOMPARE(first->name(), QStringLiteral("audio"));
    QVERIFY(!first->parent());
    QCOMPARE(server.serviceOf(QStringLiteral("audio")), second.data());
    QCOMPARE(server.services.size(), 1);

    // Out of the table, but still the server's: close() destroys it with the rest.
    server.close();
    QVERIFY(!second);
    QVERIFY(!first);
}

// Looking up an unknown or empty name returns null and leaves the table empty, so serviceOf is a
// pure lookup.
void tst_Registry::serviceOfNeverInserts()
{
    KaBusServer server;
    QCOMPARE(server.serviceOf(QStringLiteral("missing")), nullptr);
    QCOMPARE(server.serviceOf(QString()), nullptr);
    QVERIFY(server.services.isEmpty());
}

// close() on a server with nothing registered, called twice in a row, leaves both tables empty and
// does nothing harmful.
void tst_Registry::closeEmptyServer()
{
    KaBusServer server;
    server.close();
    server.close();
    QVERIFY(server.services.isEmpty());
    QVERIFY(server.modules.isEmpty());
}

// One close() must take down the services, the adaptors their registrations created, and the whole
// module table. The Echo it exposes is untouched.
void tst_Registry::closeDestroysServicesAndForgetsModules()
{
    KaBusServer server;
    Echo exposed(QStringLiteral("a"));
    server.registerModule(QStringLiteral("audio"), QStringLiteral("/audio.so"));
    server.registerModule(QStringLiteral("video"), QStringLiteral("/video.so"));
    QPointer<KaBusService> audio = server.addService(QStringLiteral("audio"));
    QPointer<KaBusService> other = server.addService(QStringLiteral("other"));
    audio->registerInterface(QStringLiteral("echo"), &exposed);
    // Held as a QPointer so the check after close() can see that the adaptor was destroyed along
    // with its service.
    QPointer<KaBusInterfaceAdaptor> adaptor = audio->interfaceOf(QStringLiteral("echo"));
    QVERIFY(adaptor);

    server.close();

    QVERIFY(!audio);
    QVERIFY(!other);
    QVERIFY(!adaptor);
    QVERIFY(server.services.isEmpty());
    QVERIFY(server.modules.isEmpty());
    QCOMPARE(server.findModule(QStringLiteral("audio")), -1);
    QCOMPARE(server.findModule(QStringLiteral("video")), -1);
    QCOMPARE(exposed.tag, QStringLiteral("a")); // exposed objects are never owned
}

// Three rounds of register, add, call and close on one server. Each round must reach the Echo
// through a freshly added service and its adaptor, so close() leaves the server ready for new
// registrations.
void tst_Registry::closeLeavesServerUsable()
{
    KaBusServer server;
    Echo exposed(QStringLiteral("again"));
    for (int round = 0; round < 3; ++round) {
        server.registerModule(QStringLiteral("audio"), QStringLiteral("/audio.so"));
        KaBusService *service = server.addService(QStringLiteral("audio"));
        service->registerInterface(QStringLiteral("echo"), &exposed);
        QCOMPARE(server.findModule(QStringLiteral("audio")), 0);
        QCOMPARE(server.serviceOf(QStringLiteral("audio"))->interfaceOf(QStringLiteral("echo"))->invoke("who", {}),
                 QVariant(QStringLiteral("again")));
        server.close();
    }
}

// removeService goes by the service's name, not by the pointer it is given. Removing the displaced
// "first" destroys it and drops the "audio" entry, which held "second", so "second" survives
// outside the table.
void tst_Registry::removeServiceWorksByName()
{
    KaBusServer server;
    QPointer<KaBusService> first = server.addService(QStringLiteral("audio"));
    QPointer<KaBusService> second = server.addService(QStringLiteral("audio"));
    QPointer<KaBusService> video = server.addService(QStringLiteral("video"));

    // Removing the displaced service removes the table entry under its name, which held the
    // second service: that one lives on, outside the table.
    server.removeService(first);
    QVERIFY(!first);
    QVERIFY(second);
    QCOMPARE(server.serviceOf(QStringLiteral("audio")), nullptr);
    QCOMPARE(server.serviceOf(QStringLiteral("video")), video.data());

    server.removeService(nullptr); // tolerated, changes nothing
    // Only "video" remains, and the null call removed nothing.
    QCOMPARE(server.services.size(), 1);

    // "second" is out of the table after the removal, so the test destroys it itself before
    // closing.
    delete second.data();
    server.close();
}

// Two registrations under "audio" and a service of that name. Removing the service destroys it,
// and both module entries stay with no loader, because nothing was ever loaded.
void tst_Registry::removeServiceResetsModuleLoader()
{
    KaBusServer server;
    server.registerModule(QStringLiteral("audio"), QStringLiteral("/audio.so"));
    server.registerModule(QStringLiteral("audio"), QStringLiteral("/audio2.so"));
    QPointer<KaBusService> service = server.addService(QStringLiteral("audio"));

    server.removeService(service);
    QVERIFY(!service);
    // The module registrations stay; only a loader would have been dropped.
    QCOMPARE(server.modules.size(), 2);
    QVERIFY(!server.modules.at(0).loader);
}

// Destroying the server leaves the service still in its table alive. The earlier service it
// displaced under the same name is destroyed, so the test deletes the survivor itself.
void tst_Registry::destructorReleasesTablesOnly()
{
    QPointer<KaBusService> service;
    QPointer<KaBusService> displaced;
    {
        KaBusServer server;
        displaced = server.addService(QStringLiteral("kept"));
        service = server.addService(QStringLiteral("kept"));
    }
    QVERIFY(service);
    QVERIFY(!displaced); // nobody else could reach it, so the server took it along
    delete service.data();
}

// KaBusServer has a meta object of its own, named "KaBusServer" and derived directly from QObject.
// It adds no methods, properties, enumerators, class info or constructors. qt_metacast answers its
// own name and "QObject" with the object, and a null name or "KaBusService" with null.
void tst_Registry::metaObject()
{
    KaBusServer server;
    QObject *asObject = &server;
    QCOMPARE(qobject_cast<KaBusServer *>(asObject), &server);
    QCOMPARE(server.metaObject()->className(), "KaBusServer");
    QCOMPARE(server.metaObject()->superClass(), &QObject::staticMetaObject);
    QCOMPARE(server.metaObject()->methodCount(), QObject::staticMetaObject.methodCount());
    QCOMPARE(server.metaObject()->propertyCount(), QObject::staticMetaObject.propertyCount());
    QCOMPARE(server.metaObject()->enumeratorCount(), 0);
    QCOMPARE(server.metaObject()->classInfoCount(), 0);
    QCOMPARE(server.metaObject()->constructorCount(), 0);
    QCOMPARE(server.qt_metacast(nullptr), nullptr);
    QCOMPARE(server.qt_metacast("KaBusServer"), static_cast<void *>(&server));
    QCOMPARE(server.qt_metacast("QObject"), static_cast<void *>(&server));
    QCOMPARE(server.qt_metacast("KaBusService"), nullptr);

    KaBusService *service = server.addService(QStringLiteral("s"));
    // A service reports "QObject" as its class name, so it carries no meta object of its own.
    QCOMPARE(service->metaObject()->className(), "QObject");
    server.close();
}

// Three registrations over two objects. Each name gets its own adaptor parented to the service,
// even when two names share one object, and an unregistered name gives null.
void tst_Registry::interfacesOfAService()
{
    KaBusServer server;
    Echo one(QStringLiteral("one"));
    Echo two(QStringLiteral("two"));
    KaBusService *service = server.addService(QStringLiteral("svc"));
    QVERIFY(service->registerInterface(QStringLiteral("first"), &one));
    QVERIFY(service->registerInterface(QStringLiteral("second"), &two));
    QVERIFY(service->registerInterface(QStringLiteral("alias"), &one));

    KaBusInterfaceAdaptor *first = service->interfaceOf(QStringLiteral("first"));
    KaBusInterfaceAdaptor *second = service->interfaceOf(QStringLiteral("second"));
    KaBusInterfaceAdaptor *alias = service->interfaceOf(QStringLiteral("alias"));
    QVERIFY(first && second && alias);
    QVERIFY(first != alias); // one object, two names: two adaptors
    QCOMPARE(first->parent(), service);
    QCOMPARE(first->invoke("who", {}), QVariant(QStringLiteral("one")));
    QCOMPARE(second->invoke("who", {}), QVariant(QStringLiteral("two")));
    QCOMPARE(alias->invoke("who", {}), QVariant(QStringLiteral("one")));
    QCOMPARE(service->interfaceOf(QStringLiteral("missing")), nullptr);
    server.close();
}

// Registering "echo" again makes lookup return a new adaptor that reaches the second object. The
// displaced adaptor stays a child of the service, and close() destroys both adaptors.
void tst_Registry::registeringAnInterfaceNameTwice()
{
    KaBusServer server;
    Echo one(QStringLiteral("one"));
    Echo two(QStringLiteral("two"));
    KaBusService *service = server.addService(QStringLiteral("svc"));
    service->registerInterface(QStringLiteral("echo"), &one);
    QPointer<KaBusInterfaceAdaptor> displaced = service->interfaceOf(QStringLiteral("echo"));
    service->registerInterface(QStringLiteral("echo"), &two);
    QPointer<KaBusInterfaceAdaptor> current = service->interfaceOf(QStringLiteral("echo"));

    QVERIFY(displaced && current && displaced != current);
    QCOMPARE(current->invoke("who", {}), QVariant(QStringLiteral("two")));
    QCOMPARE(displaced->parent(), service);

    server.close();
    QVERIFY(!displaced);
    QVERIFY(!current);
}

// The exposed object is deleted while still registered. Lookup returns the same adaptor, and a
// call through it yields an invalid QVariant with no critical message logged.
void tst_Registry::exposedObjectDestroyed()
{
    KaBusServer server;
    KaBusService *service = server.addService(QStringLiteral("svc"));
    auto *exposed = new Echo(QStringLiteral("gone"));
    service->registerInterface(QStringLiteral("echo"), exposed);
    KaBusInterfaceAdaptor *adaptor = service->interfaceOf(QStringLiteral("echo"));
    delete exposed;

    MessageLog messages;
    QCOMPARE(service->interfaceOf(QStringLiteral("echo")), adaptor);
    QVERIFY(!adaptor->invoke("who", {}).isValid());
    QVERIFY(messages.criticals.isEmpty());
    server.close();
}

// A null object is accepted at registration. Calling through its adaptor gives an invalid QVariant
// and logs no critical message.
void tst_Registry::nullObjectRegistered()
{
    KaBusServer server;
    KaBusService *service = server.addService(QStringLiteral("svc"));
    QVERIFY(service->registerInterface(QStringLiteral("nothing"), nullptr));
    MessageLog messages;
    QVERIFY(!service->interfaceOf(QStringLiteral("nothing"))->invoke("who", {}).isValid());
    QVERIFY(messages.criticals.isEmpty());
    server.close();
}

// None of these calls logs anything of any kind: a module path that does not exist, lookups of
// unknown names, a null interface, and close().
void tst_Registry::silence()
{
    MessageLog messages;
    KaBusServer server;
    server.registerModule(QStringLiteral("m"), QStringLiteral("/nowhere.so"));
    server.findModule(QStringLiteral("x"));
    server.serviceOf(QStringLiteral("x"));
    server.addService(QStringLiteral("m"))->registerInterface(QStringLiteral("i"), nullptr);
    server.close();
    QVERIFY(messages.criticals.isEmpty());
    QVERIFY(messages.others.isEmpty());
}

// Runs the tests with a QCoreApplication, since nothing here needs a GUI.
QTEST_GUILESS_MAIN(tst_Registry)
#include "tst_registry.moc"
