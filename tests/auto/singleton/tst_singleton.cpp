/*
 * Runs either as a QtTest suite or, when started with --race or --exit-deleter, as a bare child
 * process that checks the process-wide kaBus() server from a fresh start and reports through its
 * exit code. freshProcess() relaunches this same executable with one of those modes and fails on
 * any nonzero exit, printing the child's output. The codes are 4 for two first calls that
 * disagree, 5 for racing threads that saw different servers, and 3 for a server not destroyed or
 * not null after exit.
 */
#include <kabusserver.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtTest/QTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <unistd.h>

// The process-wide server is created once per process and destroyed at exit, so the tests that
// need a fresh process run this same executable again with one of these modes.
namespace {

// Set by the server's destroyed signal; read from the atexit handler, which runs after the bus's
// deleter.
std::atomic<bool> serverDestroyed{false};

// Registered with atexit() before the first kaBus(), so it runs after the bus's deleter.
void checkAfterExitDeleter()
{
    const bool nullNow = kaBus() == nullptr;
    const bool nullAgain = kaBus() == nullptr;
    // The printed line ends up in the parent's failure message, so it shows which of the two
    // conditions failed.
    std::printf("destroyed=%d null=%d\n", int(serverDestroyed.load()), int(nullNow && nullAgain));
    std::fflush(stdout);
    // _exit() ends the process here with the verdict as its code. The code is 0 only when the
    // server was destroyed and two calls after that both returned null.
    _exit(serverDestroyed && nullNow && nullAgain ? 0 : 3);
}

int exitDeleterMode()
{
    // atexit() handlers run in reverse order of registration, which is why this one must be
    // registered before the first kaBus().
    std::atexit(checkAfterExitDeleter);
    KaBusServer *server = kaBus();
    if (!server || kaBus() != server)
        return 4;
    QObject::connect(server, &QObject::destroyed, [] { serverDestroyed = true; });
    return 0;
}

// Many threads make the very first kaBus() call of the process at once.
int raceMode()
{
    constexpr int threadCount = 16;
    // Each thread counts itself ready and then spins until go is set. Releasing them all at once
    // makes their kaBus() calls overlap as closely as the scheduler allows.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<KaBusServer *> seen(threadCount, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            seen[size_t(i)] = kaBus();
        });
    }
    while (ready.load() < threadCount)
        std::this_thread::yield();
    go = true;
    for (std::thread &thread : threads)
        thread.join();

    // Every thread, and a later call from this one, must have received the same non-null server.
    for (KaBusServer *server : seen) {
        if (!server || server != seen.front() || server != kaBus())
            return 5;
    }
    return 0;
}

} // namespace

class tst_Singleton : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameServerEveryTime();
    void freshProcess_data();
    void freshProcess();
};

void tst_Singleton::sameServerEveryTime()
{
    KaBusServer *server = kaBus();
    QVERIFY(server);
    QCOMPARE(kaBus(), server);
    QVERIFY(!server->parent());
}

void tst_Singleton::freshProcess_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("runs");
    // The race is run five times, in five fresh processes, because a single run may never hit the
    // overlap.
    QTest::newRow("racing first calls") << QStringLiteral("--race") << 5;
    QTest::newRow("null after the exit-time deleter") << QStringLiteral("--exit-deleter") << 1;
}

void tst_Singleton::freshProcess()
{
    QFETCH(QString, mode);
    QFETCH(int, runs);
    for (int run = 0; run < runs; ++run) {
        QProcess process;
        process.start(QCoreApplication::applicationFilePath(), {mode});
        QVERIFY(process.waitForFinished(60000));
        const QByteArray output = process.readAllStandardOutput() + process.readAllStandardError();
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, output.constData());
    }
}

int main(int argc, char **argv)
{
    // The modes are checked before any QCoreApplication exists, so each child's first kaBus() is
    // also the first of its process.
    if (argc > 1 && qstrcmp(argv[1], "--exit-deleter") == 0)
        return exitDeleterMode();
    if (argc > 1 && qstrcmp(argv[1], "--race") == 0)
        return raceMode();

    QCoreApplication app(argc, argv);
    tst_Singleton test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleton.moc"
