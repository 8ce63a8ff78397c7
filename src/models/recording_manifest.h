#pragma once

#include "models/capture_mode.h"
#include "models/recording_status.h"
#include "platform/instant.h"
#include "platform/tri_state.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace quillmarch {

// What a RecordingManifest::copyWith may change. Plain optionals: absent keeps the value. Change<T>:
// not given keeps, a value replaces, std::nullopt clears.
struct ManifestChanges {
    std::optional<RecordingStatus> status;
    std::optional<qint64> totalDurationMs;
    std::optional<qint64> totalBytes;
    Change<Instant> stoppedAt;
    Change<QString> chapterId;
    Change<Instant> lastSealedAt;
    Change<QString> assembledFilePath;
    Change<qint64> assembledByteLength;
    Change<QString> assembledSha256;
    Change<QString> failureMessage;
};

// One recording session, from the start of capture until its chapter is done or the local copy removed.
struct RecordingManifest {
    QString id;
    QString campaignId;
    CaptureMode captureMode = CaptureMode::micOnly;
    QString platform;
    QString appVersion;
    RecordingStatus status = RecordingStatus::ready;
    Instant createdAt;
    Instant updatedAt;
    std::optional<Instant> startedAt;
    std::optional<Instant> stoppedAt;
    qint64 totalDurationMs = 0;
    qint64 totalBytes = 0;
    std::optional<QString> chapterId;
    std::optional<QString> sourceDisplayName;
    std::optional<Instant> lastSealedAt;
    std::optional<QString> assembledFilePath;
    std::optional<qint64> assembledByteLength;
    std::optional<QString> assembledSha256;
    std::optional<QString> failureMessage;

    // A new manifest equal to this one but for `changes`; updatedAt always takes the given instant.
    RecordingManifest copyWith(Instant newUpdatedAt, const ManifestChanges &changes = {}) const;

    friend bool operator==(const RecordingManifest &, const RecordingManifest &) = default;
};

} // namespace quillmarch

// Every member moves by its bytes (QString, optionals of it, plain values), so a growing list of a long
// history is reallocated in place rather than moved one manifest at a time.
Q_DECLARE_TYPEINFO(quillmarch::RecordingManifest, Q_RELOCATABLE_TYPE);
