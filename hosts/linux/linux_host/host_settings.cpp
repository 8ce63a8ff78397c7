#include "linux_host/host_settings.h"

#include "linux_host/silence_watch.h"
#include "platform/app_paths.h"
#include "platform/errors.h"

#include <QDir>
#include <QRegularExpression>

#include <cmath>

namespace quillmarch::linux_host {

MicrophoneSetting MicrophoneSetting::fromEnvironment() {
    const QString text = qEnvironmentVariable("QUILLMARCH_MIC_SOURCE").trimmed();
    if (text.isEmpty())
        return {Kind::SoundServer, {}};
    if (text == QLatin1String("test-tone"))
        return {Kind::TestTone, {}};
    if (text.startsWith(QLatin1String("file:")) && text.size() > 5)
        return {Kind::WavFile, text.mid(5)};
    return {Kind::Unrecognised, text};
}

QString MicrophoneSetting::describe() const {
    switch (kind) {
    case Kind::SoundServer:
        return QStringLiteral("the sound server's default microphone");
    case Kind::TestTone:
        return QStringLiteral("a generated test tone");
    case Kind::WavFile:
        return QStringLiteral("the WAV file %1").arg(value);
    case Kind::Unrecognised:
        break;
    }
    return QStringLiteral("an unknown source \"%1\"").arg(value);
}

std::chrono::nanoseconds segmentLengthFromEnvironment() {
    constexpr std::chrono::nanoseconds standard = std::chrono::seconds(60);
    bool ok = false;
    const double seconds = qEnvironmentVariable("QUILLMARCH_SEGMENT_SECONDS").toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0.1 || seconds > 3600)
        return standard;
    return std::chrono::nanoseconds(static_cast<qint64>(std::llround(seconds * 1e9)));
}

std::chrono::milliseconds reconnectLimitFromEnvironment() {
    // Long enough for a sound server restarted by hand, by an update or by its watchdog, and for a
    // headset's profile switch; short enough that a server that is gone for good ends the recording
    // while the person is still likely to notice, instead of holding it open and silent all evening.
    constexpr std::chrono::milliseconds standard = std::chrono::seconds(60);
    bool ok = false;
    const double seconds = qEnvironmentVariable("QUILLMARCH_RECONNECT_LIMIT_SECONDS").toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0.1 || seconds > 3600)
        return standard;
    return std::chrono::milliseconds(std::llround(seconds * 1e3));
}

std::chrono::nanoseconds silenceLimitFromEnvironment() {
    bool ok = false;
    const double seconds = qEnvironmentVariable("QUILLMARCH_SILENCE_LIMIT_SECONDS").toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0.1 || seconds > 3600)
        return silenceLimit;
    return std::chrono::nanoseconds(static_cast<qint64>(std::llround(seconds * 1e9)));
}

std::optional<qint64> fakeFreeBytesFromEnvironment() {
    bool ok = false;
    const qint64 bytes = qEnvironmentVariable("QUILLMARCH_FAKE_FREE_BYTES").toLongLong(&ok);
    if (!ok || bytes < 0)
        return std::nullopt;
    return bytes;
}

QString recordingsDirectory() {
    return applicationSupportPath(QStringLiteral("recordings"));
}

QString recordingDirectory(const QString &recordingId) {
    // The id becomes a directory name, so it must not be able to name any other place.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$"));
    if (!plain.match(recordingId).hasMatch()) {
        throw PlatformError(QStringLiteral("INVALID_ARGUMENT"),
                            QStringLiteral("The recording id must be letters, digits, '-' and '_' only."));
    }
    return QDir(recordingsDirectory()).filePath(recordingId);
}

} // namespace quillmarch::linux_host
