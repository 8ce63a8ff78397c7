#include "models/recording_status.h"

#include <array>
#include <utility>

namespace quillmarch {

namespace {
constexpr std::array<std::pair<RecordingStatus, const char *>, 13> statusTexts{{
    {RecordingStatus::ready, "READY"},
    {RecordingStatus::recording, "RECORDING"},
    {RecordingStatus::paused, "PAUSED"},
    {RecordingStatus::interrupted, "INTERRUPTED"},
    {RecordingStatus::stopped, "STOPPED"},
    {RecordingStatus::waitingForNetwork, "WAITING_FOR_NETWORK"},
    {RecordingStatus::preparingUpload, "PREPARING_UPLOAD"},
    {RecordingStatus::uploadQueued, "UPLOAD_QUEUED"},
    {RecordingStatus::uploading, "UPLOADING"},
    {RecordingStatus::processing, "PROCESSING"},
    {RecordingStatus::complete, "COMPLETE"},
    {RecordingStatus::failedRecoverable, "FAILED_RECOVERABLE"},
    {RecordingStatus::failedFatal, "FAILED_FATAL"},
}};
} // namespace

RecordingStatus recordingStatusFromDatabase(const QString &text) {
    for (const auto &[status, name] : statusTexts) {
        if (text == QLatin1String(name))
            return status;
    }
    return RecordingStatus::ready;
}

QString recordingStatusToDatabase(RecordingStatus status) {
    for (const auto &[candidate, name] : statusTexts) {
        if (candidate == status)
            return QLatin1String(name);
    }
    return QStringLiteral("READY");
}

bool isActiveStatus(RecordingStatus status) {
    return status == RecordingStatus::recording || status == RecordingStatus::paused ||
           status == RecordingStatus::interrupted;
}

bool isUploadPendingStatus(RecordingStatus status) {
    return status == RecordingStatus::waitingForNetwork || status == RecordingStatus::preparingUpload ||
           status == RecordingStatus::uploadQueued || status == RecordingStatus::failedRecoverable;
}

bool isRemoteStatus(RecordingStatus status) {
    return status == RecordingStatus::processing || status == RecordingStatus::complete;
}

} // namespace quillmarch
