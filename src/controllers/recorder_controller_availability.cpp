// What the user may do now. One predicate per user command: the views bind their enabled states to the
// properties made from them, the command line prints their texts, and each command refuses through its
// own before anything runs.

#include "controllers/recorder_controller.h"

#include "services/upload_queue_service.h"

namespace quillmarch {

namespace {

// A refusal met only by pressing again while the first press works, or with nothing to act on: the control
// is greyed out and a call anyway says nothing.
CommandRefusal quiet(const QString &text) {
    return {.text = text, .reported = false, .offered = false};
}

// A refusal the person can do something about; a call anyway says it in errorMessage.
CommandRefusal reported(const QString &text) {
    return {.text = text, .reported = true, .offered = false};
}

const QString kBusy = QStringLiteral("The recorder is busy; try again in a moment.");
const QString kNothingRecording = QStringLiteral("Nothing is being recorded.");
const QString kFinished = QStringLiteral("The recording is finished; upload or discard it in the window.");
const QString kNothingFinished = QStringLiteral("There is no finished recording to upload or discard.");

bool isPausedStatus(RecordingStatus status) {
    return status == RecordingStatus::paused || status == RecordingStatus::interrupted;
}

} // namespace

std::optional<CommandRefusal> RecorderController::whyNotRecord(CaptureMode mode) const {
    if (m_isBusy)
        return quiet(kBusy);
    if (!m_session || !m_selectedCampaign)
        return reported(QStringLiteral("Sign in and choose a campaign before recording."));
    if (mode == CaptureMode::micPlusAppAudio && !m_selectedAppAudioSource)
        return reported(
            QStringLiteral("Pick the desktop app whose audio should be captured before you start."));
    if (m_activeRecording)
        return reported(QStringLiteral("Finish the current recording before you start another one."));
    return std::nullopt;
}

std::optional<CommandRefusal> RecorderController::whyNotPause() const {
    if (!m_activeRecording)
        return quiet(kNothingRecording);
    if (isPausedStatus(m_activeRecording->status))
        return quiet(QStringLiteral("The recording is already paused."));
    if (m_activeRecording->status != RecordingStatus::recording)
        return quiet(kFinished);
    if (m_isBusy)
        return quiet(kBusy);
    return std::nullopt;
}

std::optional<CommandRefusal> RecorderController::whyNotResume() const {
    if (!m_activeRecording)
        return quiet(kNothingRecording);
    if (m_activeRecording->status == RecordingStatus::recording)
        return quiet(QStringLiteral("The recording is not paused."));
    if (!isPausedStatus(m_activeRecording->status))
        return quiet(kFinished);
    if (m_isBusy)
        return quiet(kBusy);
    return std::nullopt;
}

std::optional<CommandRefusal> RecorderController::whyNotStop() const {
    if (!m_activeRecording)
        return quiet(kNothingRecording);
    // Only capture can be finished: a stopped recording waits for upload or discard.
    if (!isActiveStatus(m_activeRecording->status))
        return quiet(kFinished);
    if (m_isBusy)
        return quiet(kBusy);
    return std::nullopt;
}

std::optional<CommandRefusal> RecorderController::whyNotUpload() const {
    if (!m_activeRecording || m_activeRecording->status != RecordingStatus::stopped)
        return quiet(kNothingFinished);
    // A second press while the first is still handing the recording over would queue it twice.
    if (m_isBusy || m_uploadQueue.isProcessing(m_activeRecording->id))
        return quiet(kBusy);
    // The button stays offered: pressing it tells the person what to do.
    if (!m_session)
        return CommandRefusal{
            .text = QStringLiteral("Sign in again before uploading."), .reported = true, .offered = true};
    return std::nullopt;
}

std::optional<CommandRefusal> RecorderController::whyNotDiscard() const {
    // Never a recording that still captures: its files are being written.
    if (!m_activeRecording || m_activeRecording->status != RecordingStatus::stopped)
        return quiet(kNothingFinished);
    if (m_isBusy)
        return quiet(kBusy);
    return std::nullopt;
}

std::array<std::optional<CommandRefusal>, 6> RecorderController::currentRefusals() const {
    return {whyNotRecord(m_captureMode),
            whyNotPause(),
            whyNotResume(),
            whyNotStop(),
            whyNotUpload(),
            whyNotDiscard()};
}

SharedTask RecorderController::refuseCommand(const CommandRefusal &refusal) {
    if (refusal.reported)
        refuse(refusal.text);
    return {};
}

void RecorderController::selectCaptureMode(CaptureMode mode) {
    m_captureMode = mode;
    notifyListeners();
    if (mode == CaptureMode::micPlusAppAudio)
        refreshAppAudioSourcesAsync();
}

void RecorderController::selectCaptureMode(CaptureModeForView::Value mode) {
    const std::optional<CaptureMode> known = fromView(mode);
    if (!known) {
        refuseUnknownValue(QStringLiteral("capture mode"));
        return;
    }
    selectCaptureMode(*known);
}

} // namespace quillmarch
