/*
 * Turns the recorder's untyped maps into typed values. Building an event only classifies it and
 * keeps the whole map; its entries are read when a reader is called, so a malformed entry throws
 * there and not when the event is made. One word table serves both directions of the type
 * conversion. A sealed segment is read in two steps: sealedSegment() checks and converts the map,
 * then toRecordingSegment() adds the recording's id, which the segment itself lacks. The two reply
 * readers at the end use the same entry helpers on maps that are not events.
 */
#include "models/recorder_runtime_event.h"

#include "platform/codec_reader.h"
#include "platform/errors.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillmarch {

namespace {
struct TypeWord {
    RecorderRuntimeEventType type;
    QLatin1StringView word;
};

// error has no row, because both lookups fall back to it after their loop. A new type without a
// row here would read as error and be written as "error".
constexpr TypeWord typeWords[] = {
    {RecorderRuntimeEventType::levelChanged, QLatin1StringView("level_changed")},
    {RecorderRuntimeEventType::segmentSealed, QLatin1StringView("segment_sealed")},
    {RecorderRuntimeEventType::interrupted, QLatin1StringView("interrupted")},
    {RecorderRuntimeEventType::sourceLost, QLatin1StringView("source_lost")},
    {RecorderRuntimeEventType::stopped, QLatin1StringView("stopped")},
    {RecorderRuntimeEventType::captureSuspended, QLatin1StringView("capture_suspended")},
    {RecorderRuntimeEventType::captureResumed, QLatin1StringView("capture_resumed")},
    {RecorderRuntimeEventType::microphoneSilent, QLatin1StringView("microphone_silent")},
    {RecorderRuntimeEventType::microphoneMuted, QLatin1StringView("microphone_muted")},
};
} // namespace

RecorderRuntimeEventType recorderRuntimeEventTypeFromWire(const QVariant &type) {
    // toString() would also convert other kinds, such as numbers, so the kind is checked first.
    // The invalid QVariant of a missing key ends here too.
    if (type.typeId() != QMetaType::QString)
        return RecorderRuntimeEventType::error;
    const QString text = type.toString();
    for (const TypeWord &entry : typeWords) {
        if (text == entry.word)
            return entry.type;
    }
    return RecorderRuntimeEventType::error;
}

QString recorderRuntimeEventTypeToWire(RecorderRuntimeEventType type) {
    for (const TypeWord &entry : typeWords) {
        if (entry.type == type)
            return entry.word;
    }
    return QStringLiteral("error");
}

// Renames index and path to segmentIndex and filePath; uploadedAt and verifiedAt stay unset.
RecordingSegment SealedSegment::toRecordingSegment(const QString &recordingId) const {
    RecordingSegment segment;
    segment.recordingId = recordingId;
    segment.segmentIndex = index;
    segment.filePath = path;
    segment.durationMs = durationMs;
    segment.byteLength = byteLength;
    segment.sha256 = sha256;
    segment.codec = codec;
    segment.sampleRate = sampleRate;
    segment.channelCount = channelCount;
    segment.sealedAt = sealedAt;
    return segment;
}

RecorderRuntimeEvent RecorderRuntimeEvent::fromPayload(QVariantMap payload) {
    RecorderRuntimeEvent event;
    // The type has to be read before the next line moves the map away.
    event.type = recorderRuntimeEventTypeFromWire(payload.value(QStringLiteral("type")));
    event.payload = std::move(payload);
    return event;
}

double RecorderRuntimeEvent::level() const {
    const double level = optionalRealEntry(payload, QStringLiteral("level")).value_or(0.0);
    // A NaN would slip through the clamp and reach the meter as is.
    if (std::isnan(level))
        return 0.0;
    // 1.7 becomes 1.0 and -0.2 becomes 0.0; infinities land on the nearer end.
    return std::clamp(level, 0.0, 1.0);
}

std::optional<QString> RecorderRuntimeEvent::reason() const {
    return optionalTextEntry(payload, QStringLiteral("reason"));
}

QString RecorderRuntimeEvent::message() const {
    return optionalTextEntry(payload, QStringLiteral("message"))
        .value_or(QStringLiteral("Recorder bridge error"));
}

SealedSegment RecorderRuntimeEvent::sealedSegment() const {
    SealedSegment segment;
    // The required readers throw, so a caller gets either a complete segment or none.
    segment.index = requireIntegerEntry(payload, QStringLiteral("index"));
    segment.path = requireTextEntry(payload, QStringLiteral("path"));
    segment.durationMs = requireIntegerEntry(payload, QStringLiteral("durationMs"));
    segment.byteLength = requireIntegerEntry(payload, QStringLiteral("byteLength"));
    segment.sha256 = requireTextEntry(payload, QStringLiteral("sha256"));
    // An absent optional entry leaves the member as SealedSegment initialised it, so the defaults
    // are kept in the struct alone.
    if (auto codec = optionalTextEntry(payload, QStringLiteral("codec")))
        segment.codec = *codec;
    if (auto sampleRate = optionalIntegerEntry(payload, QStringLiteral("sampleRate")))
        segment.sampleRate = *sampleRate;
    if (auto channelCount = optionalIntegerEntry(payload, QStringLiteral("channelCount")))
        segment.channelCount = *channelCount;
    segment.sealedAt = parseInstant(requireTextEntry(payload, QStringLiteral("sealedAt")));
    return segment;
}

RecorderStorageStatus readRecorderStorageStatus(const QVariantMap &reply) {
    RecorderStorageStatus status;
    // Left empty when absent, since 0 would read as a full disk.
    status.freeBytes = optionalIntegerEntry(reply, QStringLiteral("freeBytes"));
    status.warning = optionalTextEntry(reply, QStringLiteral("warning"));
    return status;
}

RecorderPreflight readRecorderPreflight(const QVariantMap &reply) {
    RecorderPreflight preflight;
    preflight.ready = optionalBoolEntry(reply, QStringLiteral("ready")).value_or(false);
    preflight.freeBytes = optionalIntegerEntry(reply, QStringLiteral("freeBytes"));
    preflight.warning = optionalTextEntry(reply, QStringLiteral("warning"));
    // When ready, reason stays empty even if the reply carries one.
    if (!preflight.ready) {
        preflight.reason = optionalTextEntry(reply, QStringLiteral("reason"))
                               .value_or(QStringLiteral("Recorder preflight failed."));
    }
    return preflight;
}

} // namespace quillmarch
