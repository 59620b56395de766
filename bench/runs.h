#pragma once

// The measurements that bench-console makes, one per mode. Each prints one line of
// "name value" pairs on stdout and returns the exit code.

#include <QStringList>

namespace bench {

class BenchApplication;

// The value after a "--name" argument, or the fallback.
double option(const QStringList &arguments, const char *name, double fallback);
QString textOption(const QStringList &arguments, const char *name);

int runPolling(BenchApplication &app, const QStringList &arguments);
int runLatency(BenchApplication &app, const QStringList &arguments);
int runNoise(BenchApplication &app, const QStringList &arguments);
int runIdle(BenchApplication &app, const QStringList &arguments);
int runSoak(BenchApplication &app, const QStringList &arguments);

} // namespace bench
