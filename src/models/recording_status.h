#pragma once

#include <QString>

namespace quillmarch {

enum class RecordingStatus {
    ready,
    recording,
    paused,
    interrupted,
    stopped,
    waitingForNetwork,
    preparingUpload,
    uploadQueued,
    uploading,
    processing,
    complete,
    failedRecoverable,
    failedFatal,
};

// Exact, case-sensitive; any other text reads as ready.
RecordingStatus recordingStatusFromDatabase(const QString &text);
// The same for the stored bytes as they are, which the recent list reads without making a QString.
RecordingStatus recordingStatusFromDatabase(QLatin1String text);
QString recordingStatusToDatabase(RecordingStatus status);

// Capture still belongs to this recording: recording, paused or interrupted.
bool isActiveStatus(RecordingStatus status);
// Waiting for the upload queue: waitingForNetwork, preparingUpload, uploadQueued, failedRecoverable.
bool isUploadPendingStatus(RecordingStatus status);
// The chapter exists on the service: processing or complete.
bool isRemoteStatus(RecordingStatus status);

// The colour family a status is shown in, as the views' tones name them.
enum class StatusTone { neutral, info, success, warning, error };

// What a status means to a person looking at a listed recording.
struct RecordingStatusMeaning {
    // "Needs Retry", "Queued For Upload", ...
    QString label;
    StatusTone tone = StatusTone::neutral;
    // The person may ask for the upload again: failedRecoverable, waitingForNetwork, uploadQueued. Not
    // preparingUpload, although it waits for the queue: that one is resumed by the queue itself.
    bool offersRetry = false;
};
RecordingStatusMeaning recordingStatusMeaning(RecordingStatus status);

} // namespace quillmarch
