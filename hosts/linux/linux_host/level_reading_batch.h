#pragma once

#include <chrono>
#include <vector>

namespace quillmarch::linux_host {

// The microphone's level readings gathered while nobody looks at the level meter, so that the silence
// watch is fed a second at a time instead of ten times. Neighbouring readings on the same side of the
// silence threshold are joined into one (their durations added, the later level kept), which the watch
// reads exactly as it reads them one by one: it only adds up silence and starts again at a sound.
class LevelReadingBatch {
public:
    struct Reading {
        double decibels = 0;
        std::chrono::nanoseconds duration{};
    };

    static constexpr std::chrono::nanoseconds length = std::chrono::seconds(1);

    void add(double decibels, std::chrono::nanoseconds duration);
    // A second of audio or more has been gathered.
    bool isFull() const { return m_gathered >= length; }
    bool isEmpty() const { return m_readings.empty(); }
    // What was gathered, oldest first; the batch starts empty again.
    std::vector<Reading> take();

private:
    std::vector<Reading> m_readings;
    std::chrono::nanoseconds m_gathered{};
};

} // namespace quillmarch::linux_host
