#pragma once

// A relay between two pseudo-terminals that hands each byte on only after its character time at
// the baud rate (11 bits), so that what runs across it keeps the wire's own time.

#include <atomic>
#include <chrono>

namespace bench {

using Clock = std::chrono::steady_clock;

// The terminal in raw mode: every byte as it is.
bool makeRaw(int fd);

// One direction of the wire: a byte read from `from` reaches `to` one character time after the
// line is free, as on a real line; bytes behind it queue up.
// lastOutNs: when this direction last handed a byte on; turnaroundNs: the longest time from the
// other direction's last byte to the first of a chunk here (a module's turnaround), if given.
void pace(int from, int to, std::chrono::nanoseconds character, const std::atomic<bool> &stop, std::atomic<long long> &firstByteNs,
          std::atomic<long long> &lastOutNs, const std::atomic<long long> *otherLastOutNs, std::atomic<long long> *turnaroundNs);

} // namespace bench
