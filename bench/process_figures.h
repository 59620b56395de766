#pragma once

// What the kernel accounts for this process: CPU time of all its threads, resident memory,
// context switches.

#include <cstdint>

namespace bench {

std::int64_t monotonicNs();
double cpuMs();             // user + system time, every thread, from getrusage
long residentKb();          // VmRSS
long voluntarySwitches();   // summed over the live threads
long involuntarySwitches(); // summed over the live threads

} // namespace bench
