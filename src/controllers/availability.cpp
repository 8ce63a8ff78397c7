/*
 * Derives the row actions from the recording: retry follows the shown status, so a stored status
 * has no say while sending, and a missing or empty chapterId means no chapter to open.
 */
#include "controllers/availability.h"

namespace quillmarch {

RecordingStatus shownRecordingStatus(const RecordingManifest &recording, bool sending) {
    return sending ? RecordingStatus::uploading : recording.status;
}

bool canRetryUpload(const RecordingManifest &recording, bool sending) {
    return recordingStatusMeaning(shownRecordingStatus(recording, sending)).offersRetry;
}

bool canOpenChapter(const RecordingManifest &recording) {
    return recording.chapterId && !recording.chapterId->isEmpty();
}

} // namespace quillmarch
