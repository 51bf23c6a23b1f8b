/*
 * Tests KaBusInterfaceAdaptor::invoke, both by method name and by QMetaMethod, against a Target
 * object whose slots append their own names to its log, so each test can tell whether the method
 * really ran. The data-driven tests pair a name and arguments with the expected result and log.
 * The other tests cover unknown names, which yield one critical message, and argument mismatches,
 * which fail with no message. They also cover reference parameters written back into the argument
 * list, signals, subclass hiding, foreign or invalid meta-methods, destroyed targets and an
 * unregistered return type. A MessageLog is created in most tests to catch the messages logged
 * while invoke runs.
 */
#include <kabusinterfaceadaptor.h>

#include "kabusmessagelog.h"

#include <QtCore/QPointer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <memory>

// A return type that is never declared to Qt's meta-type system; unconstructibleReturnType uses it
// to see what becomes of a result Qt cannot construct.
struct Unregistered
{
    int value = 0;
};

class Target : public QObject
{
    Q_OBJECT
public:
    // The enumerators are 1 and 2, so modeValue's int result shows which value arrived: Loud, or
    // the plain int 2, both give 2.
    enum Mode { Quiet = 1, Loud = 2 };
    Q_ENUM(Mode)

    QStringList log;

    // A Q_INVOKABLE rather than a slot, and it writes nothing to log, so the "Q_INVOKABLE" row
    // expects an empty log; targetKind also calls it to show which object arrived.
    Q_INVOKABLE QString kind() const { return QStringLiteral("target"); }

Q_SIGNALS:
    // Invoking this signal by name emits it, as signalIsEmitted checks with a QSignalSpy; there is
    // no return value.
    void fired(int value);

public Q_SLOTS:
    // Each slot logs its name before anything else, so an empty log after a failed invoke shows
    // the mismatch was caught before the call.
    void ping() { log << QStringLiteral("ping"); }
    int add(int a, int b)
    {
        log << QStringLiteral("add");
        return a + b;
    }
    QString greet(const QString &who)
    {
        log << QStringLiteral("greet");
        return QStringLiteral("hello ") + who;
    }
    QVariant echo(const QVariant &value)
    {
        log << QStringLiteral("echo");
        return value;
    }
    QVariant variantResult()
    {
        log << QStringLiteral("variantResult");
        return QVariant(QStringLiteral("text"));
    }
    // Two overloads under one name: a lookup by name reaches only the one with the higher method
    // index, the QString version declared second.
    void overloaded(int) { log << QStringLiteral("overloaded(int)"); }
    void overloaded(const QString &) { log << QStringLiteral("overloaded(QString)"); }
    // moc also emits a clone withDefault(int) after this one; the by-name lookup takes the clone,
    // so arguments {1, 2} give 1 * 100 + 7 = 107 and the 2 is dropped.
    int withDefault(int a, int b = 7)
    {
        log << QStringLiteral("withDefault");
        return a * 100 + b;
    }
    // The adaptor passes the argument's storage to reference parameters, so the 99 written here
    // shows up in the caller's QVariantList.
    void byReference(int &value)
    {
        log << QStringLiteral("byReference");
        value = 99;
    }
    void variantByReference(QVariant &value)
    {
        log << QStringLiteral("variantByReference");
        value = QStringLiteral("replaced");
    }
    int modeValue(Target::Mode mode)
    {
        log << QStringLiteral("modeValue");
        return int(mode);
    }
    // objectName takes any QObject*, targetKind only Target*; together they show that the
    // pointer's actual class decides whether it fits, while a null pointer fits both.
    QString objectName(QObject *object)
    {
        log << QStringLiteral("objectName");
        return object ? object->objectName() : QStringLiteral("null");
    }
    QString targetKind(Target *target)
    {
        log << QStringLiteral("targetKind");
        return target ? target->kind() : QStringLiteral("null");
    }
    // With 1 through 10 the sum is 55, and any dropped or shifted argument changes it.
    int ten(int a, int b, int c, int d, int e, int f, int g, int h, int i, int j)
    {
        log << QStringLiteral("ten");
        return a + b + c + d + e + f + g + h + i + j;
    }
    Unregistered unregistered()
    {
        log << QStringLiteral("unregistered");
        return Unregistered{5};
    }
    // Virtual, so that DerivedTarget can re-declare it as its own slot with the same name.
    virtual QString shadowed() { return QStringLiteral("base"); }

private Q_SLOTS:
    // Private, yet the "private slot" row shows invoke still reaches it by name.
    void secret() { log << QStringLiteral("secret"); }
};

// Its shadowed() gets an index in DerivedTarget's meta-object that Target's meta-object lacks;
// invalidAndForeignMetaMethods relies on that.
class DerivedTarget : public Target
{
    Q_OBJECT
public Q_SLOTS:
    // Hides Target::shadowed by name, and has a higher method index.
    QString shadowed() override { return QStringLiteral("derived"); }
};

// An unrelated class, whose meta-methods the adaptor for a Target must refuse.
class Other : public QObject
{
    Q_OBJECT
public Q_SLOTS:
    void otherSlot() {}
};

// Counts every call that reaches the meta-method form, to show the by-name form goes through it.
class CountingAdaptor : public KaBusInterfaceAdaptor
{
public:
    using KaBusInterfaceAdaptor::KaBusInterfaceAdaptor;
    using KaBusInterfaceAdaptor::invoke;
    // Records the method name and then delegates. Because by-name calls of add and ping show up in
    // seen, the by-name invoke must resolve to a QMetaMethod and dispatch through this virtual.
    QVariant invoke(const QMetaMethod &method, const QList<QVariant> &args) override
    {
        seen << QString::fromLatin1(method.name());
        return KaBusInterfaceAdaptor::invoke(method, args);
    }
    QStringList seen;
};

// Normalizes the signature before lookup; an unknown signature gives index -1, and method(-1)
// yields an invalid QMetaMethod.
static QMetaMethod methodOf(const QObject &object, const char *signature)
{
    const QMetaObject *mo = object.metaObject();
    return mo->method(mo->indexOfMethod(QMetaObject::normalizedSignature(signature).constData()));
}

class tst_Invocation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void invokeByName_data();
    void invokeByName();
    void noSuchSlot_data();
    void noSuchSlot();
    void silentFailure_data();
    void silentFailure();
    void variantParameterTakesTheVariant();
    void referenceParameterWritesIntoArgument();
    void signalIsEmitted();
    void subclassMethodHidesBase();
    void overriddenMetaMethodFormSeesByNameCalls();
    void invalidAndForeignMetaMethods();
    void destroyedTarget();
    void unconstructibleReturnType();
    void adaptorIsPlainQObject();
};

void tst_Invocation::invokeByName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<QStringList>("log");

    QTest::newRow("no parameters, no result") << QByteArray("ping") << QVariantList() << QVariant()
                                              << QStringList{QStringLiteral("ping")};
    QTest::newRow("int result") << QByteArray("add") << QVariantList{2, 3} << QVariant(5) << QStringList{QStringLiteral("add")};
    // Arguments beyond the method's parameter count are ignored: only 2 and 3 reach add.
    QTest::newRow("extra arguments ignored") << QByteArray("add") << QVariantList{2, 3, QStringLiteral("x"), 4.5}
                                             << QVariant(5) << QStringList{QStringLiteral("add")};
    QTest::newRow("QString in and out") << QByteArray("greet") << QVariantList{QStringLiteral("bus")}
                                        << QVariant(QStringLiteral("hello bus")) << QStringList{QStringLiteral("greet")};
    // The slot already returns a QVariant, and invoke hands back that QVariant itself rather than
    // one wrapping it; the userType check below catches a wrapper.
    QTest::newRow("QVariant result is not wrapped") << QByteArray("variantResult") << QVariantList()
                                                    << QVariant(QStringLiteral("text"))
                                                    << QStringList{QStringLiteral("variantResult")};
    QTest::newRow("Q_INVOKABLE") << QByteArray("kind") << QVariantList() << QVariant(QStringLiteral("target")) << QStringList();
    QTest::newRow("private slot") << QByteArray("secret") << QVariantList() << QVariant() << QStringList{QStringLiteral("secret")};
    // Of two overloads only the one with the higher index (the later declaration) is reachable.
    QTest::newRow("overload with the higher index") << QByteArray("overloaded") << QVariantList{QStringLiteral("s")}
                                                    << QVariant() << QStringList{QStringLiteral("overloaded(QString)")};
    // The shortened clone withDefault(int) has the higher index, so the default is used.
    QTest::newRow("default argument") << QByteArray("withDefault") << QVariantList{1, 2} << QVariant(107)
                                      << QStringList{QStringLiteral("withDefault")};
    QTest::newRow("int for an enum") << QByteArray("modeValue") << QVariantList{2} << QVariant(2)
                                     << QStringList{QStringLiteral("modeValue")};
    QTest::newRow("enum for an enum") << QByteArray("modeValue") << QVariantList{QVariant::fromValue(Target::Loud)}
                                      << QVariant(2) << QStringList{QStringLiteral("modeValue")};
    // A null QObject* fits, so the slot runs and takes its "null" branch.
    QTest::newRow("null QObject*") << QByteArray("objectName") << QVariantList{QVariant::fromValue<QObject *>(nullptr)}
                                   << QVariant(QStringLiteral("null")) << QStringList{QStringLiteral("objectName")};
    QTest::newRow("ten arguments") << QByteArray("ten") << QVariantList{1, 2, 3, 4, 5, 6, 7, 8, 9, 10} << QVariant(55)
                                   << QStringList{QStringLiteral("ten")};
}

void tst_Invocation::invokeByName()
{
    QFETCH(QByteArray, name);
    QFETCH(QVariantList, args);
    QFETCH(QVariant, expected);
    QFETCH(QStringList, log);

    Target target;
    KaBusInterfaceAdaptor adaptor(&target);
    MessageLog messages;
    const QVariant result = adaptor.invoke(name.constData(), args);

    // Validity is compared first, and then the type, so that an equal value of another type, such
    // as a wrapped QVariant, still fails.
    QCOMPARE(result.isValid(), expected.isValid());
    if (expected.isValid()) {
        QCOMPARE(result.userType(), expected.userType());
        QCOMPARE(result, expected);
    }
    QCOMPARE(target.log, log);
    // A successful call logs nothing at all.
    QVERIFY2(messages.criticals.isEmpty() && messages.others.isEmpty(), qPrintable(messages.criticals.join(u'\n')));
}

void tst_Invocation::noSuchSlot_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("unknown") << QByteArray("nothingHere");
    // Only bare method names are looked up; a full signature matches nothing.
    QTest::newRow("with parameter list") << QByteArray("add(int,int)");
    // QObject's own deleteLater and destroyed are not reachable, although private slots and
    // Q_INVOKABLEs of Target are.
    QTest::newRow("QObject's own slot") << QByteArray("deleteLater");
    QTest::newRow("QObject's own signal") << QByteArray("destroyed");
    QTest::newRow("wrong case") << QByteArray("Ping");
    QTest::newRow("prefix of a name") << QByteArray("pin");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("non-Latin-1 bytes") << QByteArray("p\xc3\xafng");
}

void tst_Invocation::noSuchSlot()
{
    QFETCH(QByteArray, name);

    Target target;
    KaBusInterfaceAdaptor adaptor(&target);
    MessageLog messages;
    const QVariant result = adaptor.invoke(name.constData(), {1, 2});

    QVERIFY(!result.isValid());
    QVERIFY(target.log.isEmpty());
    // The exact critical text, with two spaces after "invoke" and after the colon, followed by the
    // requested name.
    QCOMPARE(messages.criticals,
             QStringList{QStringLiteral("KaBusInterfaceAdaptor::invoke  no such slot:  ") + QString::fromUtf8(name)});
}

void tst_Invocation::silentFailure_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QVariantList>("args");

    // Each row fails without a message: too few arguments, or a type with no exact match, since
    // invoke converts nothing, not even the double 2.0 to int.
    QTest::newRow("too few arguments") << QByteArray("add") << QVariantList{1};
    QTest::newRow("no arguments for one parameter") << QByteArray("greet") << QVariantList();
    QTest::newRow("QString for int") << QByteArray("add") << QVariantList{QStringLiteral("1"), 2};
    QTest::newRow("double for int") << QByteArray("add") << QVariantList{1, 2.0};
    QTest::newRow("invalid variant for int") << QByteArray("add") << QVariantList{QVariant(), 2};
    QTest::newRow("int for QString") << QByteArray("greet") << QVariantList{1};
    QTest::newRow("QByteArray for QString") << QByteArray("greet") << QVariantList{QByteArray("x")};
    // Only the tenth argument is a double, so every position is checked, not just the first ones.
    QTest::newRow("wrong type among ten") << QByteArray("ten") << QVariantList{1, 2, 3, 4, 5, 6, 7, 8, 9, 10.0};
    QTest::newRow("QString for an enum") << QByteArray("modeValue") << QVariantList{QStringLiteral("Loud")};
    QTest::newRow("int for QObject*") << QByteArray("objectName") << QVariantList{1};
}

void tst_Invocation::silentFailure()
{
    QFETCH(QByteArray, name);
    QFETCH(QVariantList, args);

    Target target;
    KaBusInterfaceAdaptor adaptor(&target);
    MessageLog messages;
    QVERIFY(!adaptor.invoke(name.constData(), args).isValid());
    QVERIFY(target.log.isEmpty());
    QVERIFY(messages.criticals.isEmpty());
}

void tst_Invocation::variantParameterTakesTheVariant()
{
    Target target;
    KaBusInterfaceAdaptor adaptor(&target);

    // The invalid QVariant is included too: echo returns it unchanged, with the same userType.
    const QVariantList values{QVariant(42), QVariant(QStringLiteral("s")), QVariant(QVariantList{1, 2}), QVariant()};
    for (const QVariant &value : values) {
        const QVariant result = adaptor.invoke("echo", {value});
        QCOMPARE(result.userType(), value.userType());
        QCOMPARE(result, value);
    }

    // QObject pointers: the parameter's class decides, a null pointer always fits.
    QObject plain;
    plain.setObjectName(QStringLiteral("plain"));
    Target other;
    QCOMPARE(adaptor.invoke("objectName", {QVariant::fromValue(&plain)}), QVariant(QStringLiteral("plain")));
    // The QVariant holds a QObject*, yet it points at a Target, so it fits the Target* parameter.
    QCOMPARE(adaptor.invoke("targetKind", {QVariant::fromValue<QObject *>(&other)}), QVariant(QStringLiteral("target")));
    QCOMPARE(adaptor.invoke("targetKind", {QVariant::fromValue<Target *>(nullptr)}), QVariant(QStringLiteral("null")));
    target.log.clear();
    // A plain QObject is not a Target, so the call is refused before the slot runs.
    QVERIFY(!adaptor.invoke("targetKind", {QVariant::fromValue(&plain)}).isValid());
    QVERIFY(target.log.isEmpty());
}

void tst_Invocation::referenceParameterWritesIntoArgument()
{
    Target target;
    KaBusInterfaceAdaptor adaptor(&target);
    const QVariantList args{QVariant(1)};
    QVERIFY(!adaptor.invoke("byReference", args).isValid());
    QCOMPARE(target.log, QStringList{QStringLiteral("byReference")});
    // args is const, yet byReference's write of 99 lands in its first element.
    QCOMPARE(args.at(0), QVariant(99));

    const QVariantList variantArgs{QVariant(1)};
    adaptor.invoke("variantByReference", variantArgs);
    QCOMPARE(variantArgs.at(0), QVariant(QStringLiteral("replaced")));

    // The referenced type is checked like any other.
    target.log.clear();
    // A QString for an int& is refused like a by-value mismatch.
    QVERIFY(!adaptor.invoke("byReference", {QStringLiteral("1")}).isValid());
    QVERIFY(target.log.isEmpty());
}

void tst_Invocation::signalIsEmitted()
{
    Target target;
    KaBusInterfaceAdaptor adaptor(&target);
    QSignalSpy spy(&target, &Target::fired);
    QVERIFY(!adaptor.invoke("fired", {7}).isValid());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0), QVariant(7));
}

void tst_Invocation::subclassMethodHidesBase()
{
    DerivedTarget derived;
    KaBusInterfaceAdaptor adaptor(&derived);
    // DerivedTarget's own shadowed() is found instead of the base one.
    QCOMPARE(adaptor.invoke("shadowed", {}), QVariant(QStringLiteral("derived")));
    // Base methods are still found on the subclass.
    QCOMPARE(adaptor.invoke("add", {20, 22}), QVariant(42));
}

void tst_Invocation::overriddenMetaMethodFormSeesByNameCalls()
{
    Target target;
    CountingAdaptor adaptor(&target);
    QCOMPARE(adaptor.invoke("add", {1, 1}), QVariant(2));
    adaptor.invoke("ping", {});
    QCOMPARE(adaptor.seen, (QStringList{QStringLiteral("add"), QStringLiteral("ping")}));
}

void tst_Invocation::invalidAndForeignMetaMethods()
{
    Target target;
    Other other;
    DerivedTarget derived;
    KaBusInterfaceAdaptor adaptor(&target);
    MessageLog messages;

    // A default-constructed QMetaMethod is invalid and gives an invalid result without any
    // message.
    QVERIFY(!adaptor.invoke(QMetaMethod(), {}).isValid());
    // A method of an unrelated class, or of a subclass of the target's class, would be taken by
    // index as some other method of the target: refused.
    QVERIFY(!adaptor.invoke(methodOf(other, "otherSlot()"), {}).isValid());
    // This method comes from a subclass of the target's class, so Target itself does not have it.
    QVERIFY(!adaptor.invoke(methodOf(derived, "shadowed()"), {}).isValid());
    QVERIFY(target.log.isEmpty());
    QVERIFY(messages.criticals.isEmpty());

    // A method of the target's own class chain is fine, including QObject's own.
    QCOMPARE(adaptor.invoke(methodOf(target, "add(int,int)"), {3, 4}), QVariant(7));
    KaBusInterfaceAdaptor onDerived(&derived);
    // An adaptor on DerivedTarget accepts a method of its base class Target.
    QCOMPARE(onDerived.invoke(methodOf(target, "add(int,int)"), {3, 4}), QVariant(7));
}

void tst_Invocation::destroyedTarget()
{
    auto target = std::make_unique<Target>();
    KaBusInterfaceAdaptor adaptor(target.get());
    const QMetaMethod add = methodOf(*target, "add(int,int)");
    // The target is destroyed while the adaptor and the QMetaMethod live on.
    target.reset();

    KaBusInterfaceAdaptor nullAdaptor(nullptr);
    MessageLog messages;
    // Each call fails silently, even for "nothingHere", which on a live target logs a critical; a
    // null target behaves the same way.
    QVERIFY(!adaptor.invoke("add", {1, 2}).isValid());
    QVERIFY(!adaptor.invoke("nothingHere", {}).isValid());
    QVERIFY(!adaptor.invoke(add, {1, 2}).isValid());
    QVERIFY(!nullAdaptor.invoke("add", {1, 2}).isValid());
    QVERIFY(!nullAdaptor.invoke(add, {1, 2}).isValid());
    QVERIFY(messages.criticals.isEmpty());
}

void tst_Invocation::unconstructibleReturnType()
{
    Target target;
    KaBusInterfaceAdaptor adaptor(&target);
    // The slot runs in both Qt versions; only whether its result comes back differs.
    const QVariant result = adaptor.invoke("unregistered", {});
    QCOMPARE(target.log, QStringList{QStringLiteral("unregistered")});
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 5 cannot construct a type that was never registered: the method runs, the result is lost.
    QVERIFY(!result.isValid());
#else
    // Qt 6's moc registers every return type itself.
    QVERIFY(result.isValid());
#endif
}

void tst_Invocation::adaptorIsPlainQObject()
{
    Target target;
    KaBusInterfaceAdaptor adaptor(&target);
    // The adaptor reports QObject's meta-object, so it exposes no methods of its own. It does not
    // become the target's parent, nor the target its.
    QCOMPARE(adaptor.metaObject()->className(), "QObject");
    QVERIFY(!adaptor.parent());
    QCOMPARE(target.parent(), nullptr);
}

QTEST_GUILESS_MAIN(tst_Invocation)
#include "tst_invocation.moc"
