/*
 * Walks the chunks of a RIFF file in the constructor until the samples begin, then hands them out
 * in whole frames. A constructor that returns has set the format fields and m_remainingBytes and
 * left the file at the first sample; otherwise it has thrown through fail. readFrames continues
 * from that position and counts m_remainingBytes down, so chunks behind the samples are not read
 * as sound.
 */
#include "linux_host/wav_reader.h"

#include "platform/errors.h"

#include <QtEndian>

namespace quillmarch::linux_host {

namespace {
constexpr quint16 formatPcm = 1;
constexpr quint16 formatFloat = 3;
constexpr quint16 formatExtensible = 0xFFFE;
} // namespace

WavReader::WavReader(const QString &path)
    : m_file(path) {
    if (!m_file.open(QIODevice::ReadOnly))
        fail(m_file.errorString());
    const QByteArray riff = m_file.read(12);
    if (riff.size() < 12 || !riff.startsWith("RIFF") || riff.mid(8, 4) != "WAVE")
        fail(QStringLiteral("not a WAV file"));

    bool haveFormat = false;
    while (true) {
        const QByteArray header = m_file.read(8);
        // This also ends the loop for a file without a data chunk, since every pass uses up at
        // least a header.
        if (header.size() < 8)
            fail(QStringLiteral("no audio data"));
        const QByteArray id = header.left(4);
        const quint32 size = qFromLittleEndian<quint32>(header.constData() + 4);
        if (id == "fmt ") {
            const QByteArray format = m_file.read(size);
            if (format.size() < 16 || format.size() < static_cast<qsizetype>(size))
                fail(QStringLiteral("truncated format chunk"));
            quint16 tag = qFromLittleEndian<quint16>(format.constData());
            // The extensible format keeps the actual tag in the first two bytes of its sub-format,
            // at offset 24, so 26 bytes are needed. A shorter chunk keeps the extensible tag and
            // is refused below.
            if (tag == formatExtensible && format.size() >= 26)
                tag = qFromLittleEndian<quint16>(format.constData() + 24);
            m_channels = qFromLittleEndian<quint16>(format.constData() + 2);
            m_sampleRate = static_cast<int>(qFromLittleEndian<quint32>(format.constData() + 4));
            const int bits = qFromLittleEndian<quint16>(format.constData() + 14);
            if (tag == formatPcm && bits == 16)
                m_float = false;
            else if (tag == formatFloat && bits == 32)
                m_float = true;
            else
                fail(QStringLiteral("only 16-bit PCM and 32-bit float samples are supported"));
            // A rate too large for int turns negative in the cast and is refused here too. At
            // least one channel also keeps m_bytesPerFrame above zero, which readFrames divides
            // by.
            if (m_channels < 1 || m_channels > 8 || m_sampleRate < 8000 || m_sampleRate > 192000)
                fail(QStringLiteral("unsupported channel count or sample rate"));
            m_bytesPerFrame = m_channels * bits / 8;
            haveFormat = true;
        } else if (id == "data") {
            if (!haveFormat)
                fail(QStringLiteral("audio data before the format chunk"));
            const qint64 available = m_file.size() - m_file.pos();
            // A size of 0 or all ones is taken as unknown, and the samples then run to the end of
            // the file. Any other size is cut to what the file holds.
            m_remainingBytes = (size == 0 || size == 0xFFFFFFFFu) ? available : qMin<qint64>(size, available);
            return;
        } else if (!m_file.seek(m_file.pos() + size + (size & 1))) {
            fail(QStringLiteral("truncated chunk"));
        }
        // Chunks are padded to an even length. The seek above includes the pad byte, but the
        // format chunk was read, so a size of 17 leaves one byte to skip.
        if (size & 1 && id == "fmt ")
            m_file.read(1);
    }
}

qint64 WavReader::readFrames(char *buffer, qint64 maxFrames) {
    const qint64 wanted = qMin(maxFrames * m_bytesPerFrame, m_remainingBytes);
    // With 4-byte frames and 10 bytes left, 8 are read and 2 frames returned; the next call finds
    // 2 bytes, less than a frame, and returns 0.
    const qint64 wholeFrames = wanted / m_bytesPerFrame * m_bytesPerFrame;
    if (wholeFrames <= 0)
        return 0;
    const qint64 got = m_file.read(buffer, wholeFrames);
    if (got < 0)
        fail(m_file.errorString());
    m_remainingBytes -= got;
    // A short read ends the samples, so the next call returns 0.
    if (got < wholeFrames)
        m_remainingBytes = 0;
    return got / m_bytesPerFrame;
}

void WavReader::fail(const QString &reason) const {
    throw PlatformError(
        QStringLiteral("MICROPHONE_UNAVAILABLE"),
        QStringLiteral("The WAV file %1 cannot be played: %2").arg(m_file.fileName(), reason));
}

} // namespace quillmarch::linux_host
