#pragma once

#include <QFile>
#include <QString>

namespace quillmarch::linux_host {

// Reads the samples of a PCM WAV file (16-bit integer or 32-bit float, any rate and channel count).
// Throws PlatformError naming the file when it cannot be opened or is not such a file.
class WavReader {
public:
    explicit WavReader(const QString &path);

    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }
    int bytesPerFrame() const { return m_bytesPerFrame; }
    // "S16LE" or "F32LE", as GStreamer's raw audio caps name it.
    const char *sampleFormat() const { return m_float ? "F32LE" : "S16LE"; }

    // Reads whole frames, at most maxFrames of them; 0 at the end of the samples. Throws on read errors.
    qint64 readFrames(char *buffer, qint64 maxFrames);

private:
    [[noreturn]] void fail(const QString &reason) const;

    QFile m_file;
    int m_sampleRate = 0;
    int m_channels = 0;
    int m_bytesPerFrame = 0;
    bool m_float = false;
    qint64 m_remainingBytes = 0;
};

} // namespace quillmarch::linux_host
