/*
 * Keeps a sliding window of recent turnaround times in arrival order and computes the estimate
 * from a sorted copy.
 */
#include "modbus/turnaround_estimate.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace relay {

void TurnaroundEstimate::add(double turnaroundMs)
{
    // Negated so that NaN, which would break the sort's ordering, is dropped along with negatives.
    if (!(turnaroundMs >= 0))
        return;
    m_recent.push_back(turnaroundMs);
    if (m_recent.size() > Kept)
        m_recent.pop_front();
}

double TurnaroundEstimate::estimateMs() const
{
    if (m_recent.empty())
        return -1;
    std::vector<double> sorted(m_recent.begin(), m_recent.end());
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double fraction) {
        // Nearest rank: 16 samples give ceil(14.4) - 1 = index 14, the second largest.
        return sorted[std::min(sorted.size() - 1, std::size_t(std::ceil(fraction * double(sorted.size()))) - (fraction > 0 ? 1 : 0))];
    };
    const std::size_t middle = (sorted.size() - 1) / 2;
    const double median = sorted.size() % 2 ? sorted[middle] : (sorted[middle] + sorted[middle + 1]) / 2;
    return std::min(at(Percentile), MedianCap * median);
}

} // namespace relay
