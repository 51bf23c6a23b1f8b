// Replays the fuzz target's seed corpus and every input it ever found a fault with, through the
// same driver, so that the ordinary gcc builds check them too; and pins down each fault found.
#include "kabusfuzzdriver.h"
#if KABUS_FUZZ_DBUS
#include "kabusdbusfuzzdriver.h"
#endif

#include <kabusinterfaceadaptor.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QtTest>

#include <climits>

class EnumHolder : public QObject
{
    Q_OBJECT

public:
    enum Small { Zero, One, Two };
    Q_ENUM(Small)
    enum Signed { Minus = -3, Plus = 3 };
    Q_ENUM(Signed)
    enum class Scoped { A, B };
    Q_ENUM(Scoped)

    int calls = 0;

public Q_SLOTS:
    void small(EnumHolder::Small) { ++calls; }
    void withSign(EnumHolder::Signed) { ++calls; }
    void scoped(EnumHolder::Scoped) { ++calls; }
};

class tst_FuzzReplay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void replay_data();
    void replay();
    void enumArgumentInRange_data();
    void enumArgumentInRange();
};

void tst_FuzzReplay::initTestCase()
{
    // Qt 5 knows an enum's type id only once it has been asked for it.
    qRegisterMetaType<EnumHolder::Small>();
    qRegisterMetaType<EnumHolder::Signed>();
    qRegisterMetaType<EnumHolder::Scoped>();
}

void tst_FuzzReplay::replay_data()
{
    QTest::addColumn<QString>("file");
    const QString root = QStringLiteral(KABUS_FUZZ_DIR);
    int rows = 0;
    QStringList directories{QStringLiteral("regressions"), QStringLiteral("corpus")};
#if KABUS_FUZZ_DBUS
    directories << QStringLiteral("dbus-corpus");
#endif
    for (const QString &directory : std::as_const(directories)) {
        const QDir dir(root + QLatin1Char('/') + directory);
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
            QTest::newRow(qPrintable(directory + QLatin1Char('/') + name)) << dir.filePath(name);
            ++rows;
        }
    }
    QVERIFY2(rows > 0, qPrintable(QStringLiteral("no inputs under ") + root));
}

void tst_FuzzReplay::replay()
{
    QFETCH(QString, file);
    QFile input(file);
    QVERIFY2(input.open(QIODevice::ReadOnly), qPrintable(input.errorString()));
    const QByteArray bytes = input.readAll();
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.constData());
#if KABUS_FUZZ_DBUS
    if (file.contains(QLatin1String("/dbus-corpus/"))) {
        const QString failure = KaBusFuzz::runDBus(data, size_t(bytes.size()));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        return;
    }
#endif
    const QString failure = KaBusFuzz::run(data, size_t(bytes.size()));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

// An int passed for an unscoped enum must be a value the enum can hold: any other reaches the
// callee as an undefined enum value (found by the fuzzer as a UBSan report in moc's code).
void tst_FuzzReplay::enumArgumentInRange_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("called");

    QTest::newRow("declared value") << QByteArray("small") << 2 << true;
    QTest::newRow("undeclared, inside the bit range") << QByteArray("small") << 3 << true;
    QTest::newRow("beyond the bit range") << QByteArray("small") << 4 << false;
    QTest::newRow("negative for an unsigned range") << QByteArray("small") << -1 << false;
    QTest::newRow("huge") << QByteArray("small") << INT_MAX << false;
    QTest::newRow("signed, lowest") << QByteArray("withSign") << -4 << true;
    QTest::newRow("signed, highest") << QByteArray("withSign") << 3 << true;
    QTest::newRow("signed, below") << QByteArray("withSign") << -5 << false;
    QTest::newRow("signed, above") << QByteArray("withSign") << 4 << false;
    QTest::newRow("scoped takes any int") << QByteArray("scoped") << INT_MIN << true;
}

void tst_FuzzReplay::enumArgumentInRange()
{
    QFETCH(QByteArray, method);
    QFETCH(int, value);
    QFETCH(bool, called);

    EnumHolder holder;
    KaBusInterfaceAdaptor adaptor(&holder);
    adaptor.invoke(method.constData(), {QVariant(value)});
    QCOMPARE(holder.calls, called ? 1 : 0);
}

QTEST_GUILESS_MAIN(tst_FuzzReplay)

#include "tst_fuzzreplay.moc"
