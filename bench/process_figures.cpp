/*
 * Reads the process's own accounting from the kernel: clock and CPU time by system call, memory
 * and context switches by looking up a key in /proc status files, thread by thread for the
 * switches.
 */
#include "bench/process_figures.h"

#include <QDir>

#include <cstdlib>
#include <fstream>
#include <string>

#include <ctime>
#include <sys/resource.h>

namespace bench {
namespace {

// The number after "key:" in a /proc status file, or -1. (Files in /proc report a size of
// 0, so they are read as streams.)
long statusField(const QString &path, const std::string &key)
{
    std::ifstream file(path.toStdString());
    std::string line;
    while (std::getline(file, line)) {
        // Matching from the start of the line keeps voluntary_ctxt_switches from finding the
        // nonvoluntary line; strtol skips the blanks and stops before a unit.
        if (line.compare(0, key.size() + 1, key + ':') == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return -1;
}

long summedOverThreads(const std::string &key)
{
    long total = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        total += std::max(0L, statusField(tasks.filePath(task) + QStringLiteral("/status"), key));
    return total;
}

} // namespace

std::int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long residentKb() { return statusField(QStringLiteral("/proc/self/status"), "VmRSS"); }

long voluntarySwitches() { return summedOverThreads("voluntary_ctxt_switches"); }

long involuntarySwitches() { return summedOverThreads("nonvoluntary_ctxt_switches"); }

} // namespace bench
