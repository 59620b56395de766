#pragma once

// relay-ctl run as a process to its end, by the tests that drive it against a device.

#include "sim_fixture.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

struct CtlRun {
    int exitCode = -1;
    QStringList lines;  // standard output
    QString errors;     // standard error
};

inline CtlRun runCtl(const QStringList &arguments, const QString &program = QStringLiteral(RELAY_CTL_PROGRAM),
                     const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    simtest::waitFor([&] { return process.state() == QProcess::NotRunning; });
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

inline QStringList words(const QString &text) { return text.split(QLatin1Char(' '), Qt::SkipEmptyParts); }

inline QString described(const CtlRun &run)
{
    return QStringLiteral("exit %1\nstdout:\n%2\nstderr:\n%3").arg(run.exitCode).arg(run.lines.join(QLatin1Char('\n')), run.errors);
}

// The port a child that prints "ready PORT" (or relay-sim's "serving ...://127.0.0.1:PORT") listens on.
inline quint16 announcedPort(simtest::ChildProcess &child, const QString &tag)
{
    if (!child.waitForLines(tag))
        return 0;
    for (const QString &line : child.lines()) {
        if (line.startsWith(tag + QLatin1Char(' ')))
            return quint16(line.section(QLatin1Char(' '), 1, 1).section(QLatin1Char(':'), -1).toUInt());
    }
    return 0;
}
