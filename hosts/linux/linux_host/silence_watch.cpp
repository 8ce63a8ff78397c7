/*
 * Adds up consecutive silent audio until the limit is reached, then latches so that the same
 * stretch is not told again.
 */
#include "linux_host/silence_watch.h"

#include <algorithm>
#include <cmath>

namespace quillmarch::linux_host {

bool SilenceWatch::feed(double decibels, std::chrono::nanoseconds duration) {
    if (!isSilentReading(decibels)) {
        m_silentFor = {};
        m_told = false;
        return false;
    }
    if (m_told)
        return false;
    // A negative duration counts as zero, so it cannot shorten the stretch.
    m_silentFor += std::max(duration, std::chrono::nanoseconds::zero());
    if (m_silentFor < m_limit)
        return false;
    m_told = true;
    return true;
}

void SilenceWatch::reset() {
    m_silentFor = {};
    m_told = false;
}

} // namespace quillmarch::linux_host
