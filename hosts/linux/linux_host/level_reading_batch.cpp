/*
 * Merges runs of level readings while counting their total duration, which take() resets together
 * with the list.
 */
#include "linux_host/level_reading_batch.h"

#include "linux_host/silence_watch.h"

#include <utility>

namespace quillmarch::linux_host {

void LevelReadingBatch::add(double decibels, std::chrono::nanoseconds duration) {
    m_gathered += duration;
    // Readings of 100 ms that are silent, silent and loud become two entries, of 200 ms and 100
    // ms.
    if (!m_readings.empty() && isSilentReading(m_readings.back().decibels) == isSilentReading(decibels)) {
        m_readings.back().decibels = decibels;
        m_readings.back().duration += duration;
        return;
    }
    m_readings.push_back({decibels, duration});
}

std::vector<LevelReadingBatch::Reading> LevelReadingBatch::take() {
    m_gathered = {};
    return std::exchange(m_readings, {});
}

} // namespace quillmarch::linux_host
