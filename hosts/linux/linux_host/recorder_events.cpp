/*
 * Builds the maps that tell a listener how a recording is going. Each function returns a fresh map
 * in which "type" names the event and the other keys carry its details. The functions share no
 * state and send nothing; that is left to the caller. Keys and type texts are a contract with the
 * listener, so renaming one breaks whoever reads it.
 */
#include "linux_host/recorder_events.h"

namespace quillmarch::linux_host {

QVariantMap levelChangedEvent(double level) {
    return {{QStringLiteral("type"), QStringLiteral("level_changed")}, {QStringLiteral("level"), level}};
}

// Codec, sample rate and channel count are constants here, not parameters, so they are right only
// while segments are 48 kHz mono AAC. The index is widened to qint64, which gives the integers in
// the map one type and keeps large values positive.
QVariantMap segmentSealedEvent(quint32 index, const QString &path, qint64 durationMs, qint64 byteLength,
                               const QString &sha256, Instant sealedAt) {
    return {
        {QStringLiteral("type"), QStringLiteral("segment_sealed")},
        {QStringLiteral("index"), qint64(index)},
        {QStringLiteral("path"), path},
        {QStringLiteral("durationMs"), durationMs},
        {QStringLiteral("byteLength"), byteLength},
        {QStringLiteral("sha256"), sha256},
        {QStringLiteral("codec"), QStringLiteral("aac")},
        {QStringLiteral("sampleRate"), qint64(48000)},
        {QStringLiteral("channelCount"), qint64(1)},
        {QStringLiteral("sealedAt"), formatInstant(sealedAt)},
    };
}

QVariantMap interruptedEvent(const QString &reason) {
    return {{QStringLiteral("type"), QStringLiteral("interrupted")}, {QStringLiteral("reason"), reason}};
}

QVariantMap sourceLostEvent() {
    return {{QStringLiteral("type"), QStringLiteral("source_lost")}};
}

QVariantMap microphoneSilentEvent() {
    return {{QStringLiteral("type"), QStringLiteral("microphone_silent")}};
}

QVariantMap microphoneMutedEvent() {
    return {{QStringLiteral("type"), QStringLiteral("microphone_muted")}};
}

QVariantMap stoppedEvent() {
    return {{QStringLiteral("type"), QStringLiteral("stopped")}};
}

QVariantMap captureSuspendedEvent(const QString &reason) {
    return {{QStringLiteral("type"), QStringLiteral("capture_suspended")},
            {QStringLiteral("reason"), reason}};
}

QVariantMap captureResumedEvent(const QString &reason, qint64 gapMs) {
    return {{QStringLiteral("type"), QStringLiteral("capture_resumed")},
            {QStringLiteral("reason"), reason},
            {QStringLiteral("gapMs"), gapMs}};
}

QVariantMap errorEvent(const QString &message) {
    return {{QStringLiteral("type"), QStringLiteral("error")}, {QStringLiteral("message"), message}};
}

} // namespace quillmarch::linux_host
