#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace quillmarch::linux_host {

// Where the microphone's audio comes from. QUILLMARCH_MIC_SOURCE chooses it: unset means the sound
// server's default source; "test-tone" a generated live signal and "file:<path>" a WAV file played in
// real time serve machines without sound hardware (CI, headless development).
struct MicrophoneSetting {
    enum class Kind { SoundServer, TestTone, WavFile, Unrecognised };
    Kind kind = Kind::SoundServer;
    // The WAV file for WavFile; the text that was not understood for Unrecognised.
    QString value;

    static MicrophoneSetting fromEnvironment();
    QString describe() const;
};

// How long one sealed segment runs: 60 seconds, or QUILLMARCH_SEGMENT_SECONDS (a positive number,
// fractions allowed) so that tests see several segments in a few seconds.
std::chrono::nanoseconds segmentLengthFromEnvironment();

// How long a recording waits for its sound server, or for an input device, to come back after losing it:
// 60 seconds, or QUILLMARCH_RECONNECT_LIMIT_SECONDS (a positive number, fractions allowed) so that tests
// see a recording give up in a few seconds.
std::chrono::milliseconds reconnectLimitFromEnvironment();
// How long the microphone stays silent before the recorder says so: silenceLimit (a minute), or
// QUILLMARCH_SILENCE_LIMIT_SECONDS (a positive number, fractions allowed) so that tests wait seconds.
std::chrono::nanoseconds silenceLimitFromEnvironment();

// QUILLMARCH_FAKE_FREE_BYTES replaces the measured free space, so that tests can put the disk below the
// warning and refusal thresholds.
std::optional<qint64> fakeFreeBytesFromEnvironment();

// "<application support>/recordings": one directory per recording below it.
QString recordingsDirectory();

// The directory of one recording below it. Throws PlatformError (INVALID_ARGUMENT) when the id is not a
// plain identifier of letters, digits, '-' and '_'.
QString recordingDirectory(const QString &recordingId);

} // namespace quillmarch::linux_host
