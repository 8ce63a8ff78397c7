#include "models/recording_status.h"

#include <array>

namespace quillmarch {

namespace {

// Everything a status means, in one place: its stored word, what a listed recording shows for it, and
// which rules it answers to. The views and the command line read these rules through the functions below
// instead of keeping lists of their own.
struct StatusRow {
    RecordingStatus status;
    const char *word;
    const char *label;
    StatusTone tone;
    bool uploadPending;
    bool offersRetry;
};

constexpr std::array<StatusRow, 13> kStatusTable{{
    // Columns: status, stored word, label, tone, waits for the upload queue, offers a retry.
    {RecordingStatus::ready, "READY", "Ready", StatusTone::neutral, false, false},
    {RecordingStatus::recording, "RECORDING", "Recording", StatusTone::neutral, false, false},
    {RecordingStatus::paused, "PAUSED", "Paused", StatusTone::neutral, false, false},
    {RecordingStatus::interrupted, "INTERRUPTED", "Interrupted", StatusTone::neutral, false, false},
    {RecordingStatus::stopped, "STOPPED", "Stopped", StatusTone::neutral, false, false},
    {RecordingStatus::waitingForNetwork, "WAITING_FOR_NETWORK", "Waiting For Network", StatusTone::warning,
     true, true},
    {RecordingStatus::preparingUpload, "PREPARING_UPLOAD", "Preparing Upload", StatusTone::info, true, false},
    {RecordingStatus::uploadQueued, "UPLOAD_QUEUED", "Queued For Upload", StatusTone::neutral, true, true},
    {RecordingStatus::uploading, "UPLOADING", "Uploading", StatusTone::info, false, false},
    {RecordingStatus::processing, "PROCESSING", "Processing", StatusTone::info, false, false},
    {RecordingStatus::complete, "COMPLETE", "Complete", StatusTone::success, false, false},
    {RecordingStatus::failedRecoverable, "FAILED_RECOVERABLE", "Needs Retry", StatusTone::warning, true,
     true},
    {RecordingStatus::failedFatal, "FAILED_FATAL", "Failed", StatusTone::error, false, false},
}};

const StatusRow &rowOf(RecordingStatus status) {
    for (const StatusRow &row : kStatusTable) {
        if (row.status == status)
            return row;
    }
    return kStatusTable.front();
}

} // namespace

RecordingStatus recordingStatusFromDatabase(const QString &text) {
    for (const StatusRow &row : kStatusTable) {
        if (text == QLatin1String(row.word))
            return row.status;
    }
    return RecordingStatus::ready;
}

RecordingStatus recordingStatusFromDatabase(QLatin1String text) {
    for (const StatusRow &row : kStatusTable) {
        if (text == QLatin1String(row.word))
            return row.status;
    }
    return RecordingStatus::ready;
}

QString recordingStatusToDatabase(RecordingStatus status) {
    return QLatin1String(rowOf(status).word);
}

bool isActiveStatus(RecordingStatus status) {
    return status == RecordingStatus::recording || status == RecordingStatus::paused ||
           status == RecordingStatus::interrupted;
}

bool isUploadPendingStatus(RecordingStatus status) {
    return rowOf(status).uploadPending;
}

bool isRemoteStatus(RecordingStatus status) {
    return status == RecordingStatus::processing || status == RecordingStatus::complete;
}

RecordingStatusMeaning recordingStatusMeaning(RecordingStatus status) {
    const StatusRow &row = rowOf(status);
    return {QLatin1String(row.label), row.tone, row.offersRetry};
}

} // namespace quillmarch
