/*
 * Builds a 44-byte RIFF header in memory and writes it, followed by the caller's samples, for
 * tests that need audio input.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <cstring>

namespace quillmarch::testing {

// Writes 16-bit little-endian PCM samples (interleaved when there are several channels) as a WAV file.
inline bool writeWav(const QString &path, const QByteArray &samples, int sampleRate, int channels) {
    QByteArray header(44, '\0');
    char *h = header.data();
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
    qToLittleEndian<quint32>(quint32(36 + samples.size()), h + 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    qToLittleEndian<quint32>(16, h + 16);
    qToLittleEndian<quint16>(1, h + 20); // PCM
    qToLittleEndian<quint16>(quint16(channels), h + 22);
    qToLittleEndian<quint32>(quint32(sampleRate), h + 24);
    // Bytes per second: 16000 Hz mono gives 16000 * 1 * 2 = 32000.
    qToLittleEndian<quint32>(quint32(sampleRate * channels * 2), h + 28);
    qToLittleEndian<quint16>(quint16(channels * 2), h + 32);
    qToLittleEndian<quint16>(16, h + 34);
    std::memcpy(h + 36, "data", 4);
    qToLittleEndian<quint32>(quint32(samples.size()), h + 40);
    QFile file(path);
    // A short write also returns false, leaving a partial file behind.
    return file.open(QIODevice::WriteOnly) && file.write(header) == header.size() &&
           file.write(samples) == samples.size();
}

} // namespace quillmarch::testing
