#pragma once

#include "models/recording_segment.h"
#include "platform/instant.h"

#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace quillmarch {

enum class RecorderRuntimeEventType {
    levelChanged,
    segmentSealed,
    interrupted,
    sourceLost,
    stopped,
    // Capture stopped for a gap (the sound server went away, the input device vanished, the computer is
    // going to sleep) while the recording stays under way; "reason" says which. The clock holds.
    captureSuspended,
    // Capture goes on after such a gap, in a new segment; "reason" as above, "gapMs" how long it lasted.
    captureResumed,
    // The microphone has been silent for a while.
    microphoneSilent,
    // The sound server reports the recorded source as muted.
    microphoneMuted,
    error
};

// "level_changed", "segment_sealed", "interrupted", "source_lost", "stopped", "capture_suspended",
// "capture_resumed", "microphone_silent" and "microphone_muted" name their types; any other value, text
// or not, and an absent type (null) give error.
RecorderRuntimeEventType recorderRuntimeEventTypeFromWire(const QVariant &type);
// The word the host sends for the type; error has no word of its own and gives "error".
QString recorderRuntimeEventTypeToWire(RecorderRuntimeEventType type);

// The values of a "segment_sealed" event, with the defaults of the optional entries filled in.
struct SealedSegment {
    qint64 index = 0;
    QString path;
    qint64 durationMs = 0;
    qint64 byteLength = 0;
    QString sha256;
    QString codec = QStringLiteral("aac");
    qint64 sampleRate = 48000;
    qint64 channelCount = 1;
    Instant sealedAt;

    RecordingSegment toRecordingSegment(const QString &recordingId) const;

    friend bool operator==(const SealedSegment &, const SealedSegment &) = default;
};

// One event of the native recorder. The payload is the event's whole map as received, "type" included;
// the readers below interpret it for the type at hand and throw TypeError naming the key when a required
// entry is absent or an entry has the wrong kind.
struct RecorderRuntimeEvent {
    RecorderRuntimeEventType type = RecorderRuntimeEventType::error;
    QVariantMap payload;

    // The type is taken from the payload's "type".
    static RecorderRuntimeEvent fromPayload(QVariantMap payload);

    // "level" as a real clamped to 0..1; 0 when absent or NaN.
    double level() const;
    // "reason" of an interruption; none when absent.
    std::optional<QString> reason() const;
    // "message" of an error event, or "Recorder bridge error" when absent.
    QString message() const;
    // The sealed segment: "index", "path", "durationMs", "byteLength", "sha256" and "sealedAt" are required;
    // "codec", "sampleRate" and "channelCount" default to "aac", 48000 and 1. "sealedAt" is ISO-8601 text;
    // text that does not parse throws FormatError.
    SealedSegment sealedSegment() const;

    friend bool operator==(const RecorderRuntimeEvent &, const RecorderRuntimeEvent &) = default;
};

// The reply of "getStorageStatus" as the controller reads it.
struct RecorderStorageStatus {
    std::optional<qint64> freeBytes;
    std::optional<QString> warning;
};
RecorderStorageStatus readRecorderStorageStatus(const QVariantMap &reply);

// The reply of "runPreflight" as the controller reads it. "ready" absent counts as not ready; "reason" is
// read only when not ready and defaults to "Recorder preflight failed."; "freeBytes" absent means "keep
// what you knew"; "warning" absent means "no warning".
struct RecorderPreflight {
    bool ready = false;
    QString reason;
    std::optional<qint64> freeBytes;
    std::optional<QString> warning;
};
RecorderPreflight readRecorderPreflight(const QVariantMap &reply);

} // namespace quillmarch

Q_DECLARE_METATYPE(quillmarch::RecorderRuntimeEvent)
