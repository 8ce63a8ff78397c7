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
QString recordingStatusToDatabase(RecordingStatus status);

// Capture still belongs to this recording: recording, paused or interrupted.
bool isActiveStatus(RecordingStatus status);
// Waiting for the upload queue: waitingForNetwork, preparingUpload, uploadQueued, failedRecoverable.
bool isUploadPendingStatus(RecordingStatus status);
// The chapter exists on the service: processing or complete.
bool isRemoteStatus(RecordingStatus status);

} // namespace quillmarch
