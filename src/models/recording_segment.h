#pragma once

#include "platform/instant.h"

#include <QString>

#include <optional>

namespace quillmarch {

// One sealed audio segment file written by the native host.
struct RecordingSegment {
    QString recordingId;
    qint64 segmentIndex = 0;
    QString filePath;
    qint64 durationMs = 0;
    qint64 byteLength = 0;
    QString sha256;
    QString codec = QStringLiteral("aac");
    qint64 sampleRate = 48000;
    qint64 channelCount = 1;
    Instant sealedAt;
    // Reserved: nothing sets these yet, but the stored layout keeps a place for them.
    std::optional<Instant> uploadedAt;
    std::optional<Instant> verifiedAt;

    friend bool operator==(const RecordingSegment &, const RecordingSegment &) = default;
};

} // namespace quillmarch
