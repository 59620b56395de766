#pragma once

#include <cstddef>
#include <deque>

namespace relay {

// How long modules on a line take to begin their replies, from the recent ones: a high
// percentile, never more than half as much again as the median, so that one slow reply on a busy machine
// does not stretch every later wait (a module slower than the estimate is still heard: its
// late reply is set aside and noted).
class TurnaroundEstimate
{
public:
    static constexpr std::size_t Kept = 16;
    static constexpr double Percentile = 0.9;
    static constexpr double MedianCap = 1.5;

    void add(double turnaroundMs);
    bool empty() const { return m_recent.empty(); }
    // -1 while there is none.
    double estimateMs() const;

private:
    std::deque<double> m_recent;
};

} // namespace relay
