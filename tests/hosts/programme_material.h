#pragma once

// Programme material for the sound-server tests: spoken words from espeak-ng made into a loop of exact
// length, tones, and the files the fake applications and the microphone's feed play over and over.

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

namespace quillmarch::testing {

constexpr int materialRate = 48000;

// The spoken text as 48 kHz mono floats, as espeak-ng says it; empty with the reason in why when it
// cannot be made here.
inline std::vector<float> spokenSamples(const QString &text, QString *why) {
    for (const char *program : {"espeak-ng", "gst-launch-1.0"}) {
        if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty()) {
            *why = QStringLiteral("%1 is not installed (scripts/install-deps)").arg(QLatin1String(program));
            return {};
        }
    }
    QTemporaryDir folder;
    const QString wav = folder.filePath(QStringLiteral("spoken.wav"));
    const QString raw = folder.filePath(QStringLiteral("spoken.raw"));
    QProcess speak;
    speak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), wav, text});
    QProcess convert;
    if (speak.waitForFinished(30000) && speak.exitCode() == 0) {
        convert.start(QStringLiteral("gst-launch-1.0"),
                      {QStringLiteral("-q"), QStringLiteral("filesrc"), QStringLiteral("location=") + wav,
                       QStringLiteral("!"), QStringLiteral("wavparse"), QStringLiteral("!"),
                       QStringLiteral("audioconvert"), QStringLiteral("!"), QStringLiteral("audioresample"),
                       QStringLiteral("!"),
                       QStringLiteral("audio/x-raw,format=F32LE,rate=%1,channels=1").arg(materialRate),
                       QStringLiteral("!"), QStringLiteral("filesink"), QStringLiteral("location=") + raw});
        convert.waitForFinished(30000);
    }
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly)) {
        *why =
            QStringLiteral("espeak-ng said nothing: ") + QString::fromLocal8Bit(speak.readAllStandardError());
        return {};
    }
    const QByteArray bytes = file.readAll();
    std::vector<float> samples(std::size_t(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

// Exactly `seconds` of the samples (cut, or padded with silence), faded in and out over 5 ms so that the
// loop has no click, and scaled to peak at `peak`.
inline std::vector<float> loopOf(std::vector<float> samples, double seconds, double peak) {
    samples.resize(std::size_t(seconds * materialRate), 0.0f);
    const std::size_t fade = materialRate / 200;
    for (std::size_t i = 0; i < fade && i < samples.size(); ++i) {
        const float gain = float(i) / float(fade);
        samples[i] *= gain;
        samples[samples.size() - 1 - i] *= gain;
    }
    float loudest = 0.0f;
    for (const float sample : samples)
        loudest = std::max(loudest, std::abs(sample));
    if (loudest > 0.0f) {
        for (float &sample : samples)
            sample = float(double(sample) * peak / double(loudest));
    }
    return samples;
}

// Whole periods of a sine at `amplitude` filling `seconds`.
inline std::vector<float> toneLoop(double frequency, double seconds, double amplitude) {
    std::vector<float> samples(std::size_t(seconds * materialRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(amplitude * std::sin(2.0 * M_PI * frequency * double(i) / materialRate));
    return samples;
}

// Writes the samples as raw 48 kHz float, the same on each of `channels` (interleaved).
inline bool writeRawMaterial(const QString &path, const std::vector<float> &samples, int channels) {
    std::vector<float> interleaved;
    interleaved.reserve(samples.size() * std::size_t(channels));
    for (const float sample : samples)
        interleaved.insert(interleaved.end(), std::size_t(channels), sample);
    QFile file(path);
    const auto bytes = qint64(interleaved.size() * sizeof(float));
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char *>(interleaved.data()), bytes) == bytes;
}

inline double rmsOf(const std::vector<float> &samples, std::size_t from = 0,
                    std::size_t count = std::size_t(-1)) {
    const std::size_t end =
        count == std::size_t(-1) ? samples.size() : std::min(samples.size(), from + count);
    if (end <= from)
        return 0.0;
    double sum = 0.0;
    for (std::size_t i = from; i < end; ++i)
        sum += double(samples[i]) * double(samples[i]);
    return std::sqrt(sum / double(end - from));
}

// The level of a recording of a loop: the median RMS over windows one loop long (any such window holds
// the whole loop once, wherever it starts), past the first half second (the start's ramp).
inline double loopLevel(const std::vector<float> &recorded, std::size_t loopLength) {
    std::vector<double> levels;
    for (std::size_t from = materialRate / 2; from + loopLength <= recorded.size(); from += materialRate / 4)
        levels.push_back(rmsOf(recorded, from, loopLength));
    if (levels.empty())
        return 0.0;
    std::nth_element(levels.begin(), levels.begin() + std::ptrdiff_t(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

inline float peakOf(const std::vector<float> &samples) {
    float peak = 0.0f;
    for (const float sample : samples)
        peak = std::max(peak, std::abs(sample));
    return peak;
}

} // namespace quillmarch::testing
