/*
 * Restarts the test program through setpriv, limited to one test function and data row, and turns
 * the child's exit code and printed results into an Outcome. The macro acts only when the
 * effective user is root: a run that could not be made becomes a skip, one that was made becomes a
 * pass or failure with the child's output as the message. In the child the effective user is no
 * longer root, so the macro falls through and the test body runs there.
 */
#pragma once

// A test of what an ordinary user may not do proves nothing as root, which a CI runner often is.
// There RUN_AS_ORDINARY_USER() runs the test function (with its current data row) again in a
// child copy of the test program as the user nobody, and reports that run's outcome.

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

namespace unprivileged {

struct Outcome {
    bool ran = false;    // false: no way to become nobody here; why in output
    bool passed = false;
    QString output;
};

inline Outcome runAsNobody(const char *testFunction, const char *dataTag)
{
    const passwd *nobody = ::getpwnam("nobody");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (!nobody || setpriv.isEmpty())
        return {false, false, QStringLiteral("no user nobody or no setpriv")};
    QString selector = QString::fromLatin1(testFunction);
    // Qt Test selects one data row as function:tag; without a tag the bare function name runs all
    // its rows.
    if (dataTag && *dataTag)
        selector += QLatin1Char(':') + QString::fromLatin1(dataTag);
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Root's supplementary groups have to go too, or the child would keep access through them.
    child.start(setpriv, {QStringLiteral("--reuid=%1").arg(nobody->pw_uid), QStringLiteral("--regid=%1").arg(nobody->pw_gid),
                          QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(), selector});
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        return {true, false, QStringLiteral("the run as nobody did not end")};
    }
    const QString output = QString::fromLocal8Bit(child.readAll());
    // By convention 126 and 127 mean that setpriv could not execute the program, for instance one
    // in a folder closed to nobody; that is no test result.
    if (child.exitStatus() == QProcess::NormalExit && (child.exitCode() == 126 || child.exitCode() == 127))
        return {false, false, QStringLiteral("nobody may not run this test program: ") + output};
    const QString passLine = QStringLiteral("PASS   : ");
    const QString ofTheFunction = QStringLiteral("::") + QString::fromLatin1(testFunction) + QLatin1Char('(');
    bool passed = false;
    // Exit code 0 alone is not enough, since a skipped test gives it too. The opening bracket ends
    // the name, so ::save( does not match ::saveAll().
    for (const QString &line : output.split(QLatin1Char('\n')))
        passed = passed || (line.startsWith(passLine) && line.contains(ofTheFunction));
    passed = passed && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    return {true, passed, output};
}

} // namespace unprivileged

// Belongs at the start of a void test function: it returns from that function in the root process,
// so nothing after it runs as root.
#define RUN_AS_ORDINARY_USER()                                                                              \
    do {                                                                                                    \
        if (::geteuid() == 0) {                                                                             \
            const unprivileged::Outcome outcome =                                                           \
                unprivileged::runAsNobody(QTest::currentTestFunction(), QTest::currentDataTag());           \
            if (!outcome.ran)                                                                               \
                QSKIP(qPrintable(QStringLiteral("root, and cannot run as nobody: ") + outcome.output));     \
            QVERIFY2(outcome.passed, qPrintable(outcome.output));                                           \
            return;                                                                                         \
        }                                                                                                   \
    } while (false)
