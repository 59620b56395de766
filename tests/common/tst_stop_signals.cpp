/*
 * Raises real signals in the test process and checks who receives them: the object under test,
 * which passes them on as a Qt signal, or the handler that was there before it. The test's own
 * handler only counts its calls, so zero means the signal was taken over and one per raise means
 * it was given back. Each test installs that handler first, since what is given back is what was
 * found.
 */
#include "common/stop_signals.h"

#include <QSignalSpy>
#include <QTest>

#include <csignal>

using namespace relay;

namespace {

// A signal handler may interrupt the code at any point; this is the type the standard lets it
// write.
volatile std::sig_atomic_t g_ownHandlerCalls = 0;
void ownHandler(int) { g_ownHandlerCalls = g_ownHandlerCalls + 1; }

// Gives SIGUSR1 and SIGUSR2 a handler of the test's own while it lives.
class OwnHandlers
{
public:
    OwnHandlers()
    {
        g_ownHandlerCalls = 0;
        std::signal(SIGUSR1, ownHandler);
        std::signal(SIGUSR2, ownHandler);
    }
    ~OwnHandlers()
    {
        std::signal(SIGUSR1, SIG_DFL);
        std::signal(SIGUSR2, SIG_DFL);
    }
};

} // namespace

class TestStopSignals : public QObject
{
    Q_OBJECT

private slots:
    void caughtSignalReachesTheEventLoop_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("first of two") << SIGUSR1;
        QTest::newRow("second of two") << SIGUSR2;
    }
    void caughtSignalReachesTheEventLoop()
    {
        QFETCH(int, signalNumber);
        const OwnHandlers own;
        StopSignals stop({SIGUSR1, SIGUSR2});
        QVERIFY(stop.installed());
        QSignalSpy requested(&stop, &StopSignals::stopRequested);
        QCOMPARE(::raise(signalNumber), 0);
        // The handler has already run when raise returns, but stopRequested comes only once wait
        // runs the event loop.
        QVERIFY(requested.wait(5000));
        QCOMPARE(requested.takeFirst().value(0).toInt(), signalNumber);
        QCOMPARE(int(g_ownHandlerCalls), 0);
    }

    // SIGKILL cannot be caught: the signals before it must not be left caught by a pipe nobody reads.
    void failedInstallLeavesEarlierSignalsAsTheyWere()
    {
        const OwnHandlers own;
        // SIGKILL comes last, so the other two are already caught when the install fails and have
        // to be undone.
        StopSignals stop({SIGUSR1, SIGUSR2, SIGKILL});
        QVERIFY(!stop.installed());
        QCOMPARE(::raise(SIGUSR1), 0);
        QCOMPARE(::raise(SIGUSR2), 0);
        QCOMPARE(int(g_ownHandlerCalls), 2);
    }

    void endingGivesBackThePreviousHandlers()
    {
        const OwnHandlers own;
        {
            StopSignals stop({SIGUSR1});
            QVERIFY(stop.installed());
        }
        QCOMPARE(::raise(SIGUSR1), 0);
        QCOMPARE(int(g_ownHandlerCalls), 1);
    }
};

QTEST_GUILESS_MAIN(TestStopSignals)
#include "tst_stop_signals.moc"
