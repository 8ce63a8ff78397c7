// Upload orchestration, recovery after a crash and the polling of remote processing.
//
// These are the places where the upload workflow joins the controller: start-up calls
// recoverInterruptedRecordings() before anything that needs a session and resumeQueuedUploads() once a
// stored session is loaded, a browser sign-in calls resumeQueuedUploads(), and the two background timers
// call tickQueuedUploads() every 30 seconds and pollRemoteProcessingState() every 20. The upload queue
// service is not part of this build yet, so each of them does nothing for now.

#include "controllers/recorder_controller.h"

namespace quillmarch {

QCoro::Task<void> RecorderController::recoverInterruptedRecordings() {
    co_return;
}

QCoro::Task<void> RecorderController::resumeQueuedUploads() {
    co_return;
}

void RecorderController::tickQueuedUploads() {}

void RecorderController::pollRemoteProcessingState() {}

} // namespace quillmarch
