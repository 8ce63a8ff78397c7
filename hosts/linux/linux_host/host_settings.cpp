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

namespace {

// A length the tests set through the environment: a number of seconds (fractions allowed) from a tenth of
// a second to an hour; anything else leaves the standard length.
template <typename Duration>
Duration lengthFromEnvironment(const char *variable, Duration standard) {
    bool ok = false;
    const double seconds = qEnvironmentVariable(variable).toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0.1 || seconds > 3600)
        return standard;
    return std::chrono::round<Duration>(std::chrono::duration<double>(seconds));
}

} // namespace

std::chrono::nanoseconds segmentLengthFromEnvironment() {
    return lengthFromEnvironment<std::chrono::nanoseconds>("QUILLMARCH_SEGMENT_SECONDS",
                                                           std::chrono::seconds(60));
}

std::chrono::milliseconds reconnectLimitFromEnvironment() {
    // Long enough for a sound server restarted by hand, by an update or by its watchdog, and for a
    // headset's profile switch; short enough that a server that is gone for good ends the recording
    // while the person is still likely to notice, instead of holding it open and silent all evening.
    return lengthFromEnvironment<std::chrono::milliseconds>("QUILLMARCH_RECONNECT_LIMIT_SECONDS",
                                                            std::chrono::seconds(60));
}

std::chrono::nanoseconds silenceLimitFromEnvironment() {
    return lengthFromEnvironment("QUILLMARCH_SILENCE_LIMIT_SECONDS", silenceLimit);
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
