#pragma once

#include <chrono>

namespace quillmarch::linux_host {

// Below this the microphone hears nothing at all: ordinary speech into a sensibly set microphone reads
// -35 to -20 dBFS and a quiet player a little under that, while a room's own noise through a live
// microphone stays above it. Only a muted, unplugged or dead microphone reads lower.
inline constexpr double silenceThresholdDb = -60.0;

// NaN reads as silence too: the level meter gives no number for a buffer of zeros on every version.
inline bool isSilentReading(double decibels) {
    return !(decibels >= silenceThresholdDb);
}

// Longer than any pause in a conversation at the table (a player thinking, the group reading a handout):
// silence this long means the microphone, not the players.
inline constexpr std::chrono::nanoseconds silenceLimit = std::chrono::seconds(60);

// Tells when the microphone's level has stayed below silenceThresholdDb for the limit. It counts the audio
// it is fed, not time on a clock, so paused time and a stalled pipeline count for nothing. One silent
// stretch is told once; the next begins after a reading at or above the threshold.
class SilenceWatch {
public:
    explicit SilenceWatch(std::chrono::nanoseconds limit = silenceLimit)
        : m_limit(limit) {}

    // One level reading (the loudest channel's RMS in dBFS; -inf or NaN for digital silence) over this
    // much audio. True on the reading that completes a silent stretch, and on no other.
    bool feed(double decibels, std::chrono::nanoseconds duration);

    // Forgets the stretch under way, as at the start of a recording.
    void reset();

private:
    std::chrono::nanoseconds m_limit;
    std::chrono::nanoseconds m_silentFor{};
    bool m_told = false;
};

} // namespace quillmarch::linux_host
