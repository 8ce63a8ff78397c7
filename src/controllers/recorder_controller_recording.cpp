// Recording session control: start, pause, resume and stop, the native recorder's runtime events, the
// running clock, and the removal of local recordings.

#include "controllers/recorder_controller.h"

#include "controllers/failures.h"
#include "models/recording_delete_messaging.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/detach.h"
#include "platform/errors.h"
#include "services/native_recorder_bridge.h"
#include "services/recording_assembly_service.h"
#include "services/recording_database.h"
#include "services/telemetry_service.h"
#include "services/upload_queue_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <chrono>

namespace quillmarch {

using namespace std::chrono_literals;

namespace {

// A host that never confirms the stop holds the user up this long, no longer.
constexpr auto kStoppedEventWait = 2s;

const QString kMicrophoneSilentWarning =
    QStringLiteral("Your microphone has been silent for a minute. Check that it is not muted.");
const QString kMicrophoneMutedWarning =
    QStringLiteral("Your microphone is muted in the system's sound settings.");

// A change of status that also clears the failure message, as every command's status change does.
ManifestChanges statusChange(RecordingStatus status) {
    ManifestChanges changes;
    changes.status = status;
    changes.failureMessage = std::nullopt;
    return changes;
}

} // namespace

void RecorderController::startRecording(CaptureModeForView::Value mode) {
    const std::optional<CaptureMode> known = fromView(mode);
    if (!known) {
        refuseUnknownValue(QStringLiteral("capture mode"));
        return;
    }
    startRecording(*known);
}

SharedTask RecorderController::startRecording(CaptureMode mode) {
    if (const std::optional<CommandRefusal> refusal = whyNotRecord(mode))
        return refuseCommand(*refusal);
    return runCommand({.busy = true, .clears = Clears::errorAndNotice, .plainFailureText = true},
                      [this, mode, campaign = *m_selectedCampaign, source = m_selectedAppAudioSource] {
                          return startRecordingStep(mode, campaign, source);
                      });
}

QCoro::Task<void> RecorderController::startRecordingStep(CaptureMode mode, CampaignSummary campaign,
                                                         std::optional<RecorderSource> source) {
    const Guard guard(this);
    // A warning about the last recording's microphone says nothing about the next one.
    m_warningMessage.reset();
    const std::optional<QString> sourceId = source ? std::optional<QString>(source->id) : std::nullopt;
    const std::optional<QString> sourceName =
        source ? std::optional<QString>(source->displayName) : std::nullopt;

    const QVariantMap answer = co_await guard(m_recorderBridge.runPreflight(mode, sourceId));
    const RecorderPreflight preflight = readRecorderPreflight(answer);
    if (preflight.freeBytes)
        m_freeBytes = preflight.freeBytes;
    m_storageWarning = preflight.warning;

    if (!preflight.ready) {
        const QString reason = preflight.reason;
        m_errorMessage = reason;
        const Json payload{{"reason", toStdString(reason)}};
        co_await guard(m_telemetry.track(TelemetryEvent::permissionDenied, payload));
        co_return;
    }

    std::optional<QString> microphoneNotice;
    const std::optional<QString> microphoneId = co_await guard(microphoneForRecording(&microphoneNotice));

    const Instant now = m_clock.now();
    RecordingManifest manifest;
    manifest.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    manifest.campaignId = campaign.id;
    manifest.captureMode = mode;
    manifest.platform = m_platform;
    manifest.appVersion = m_appVersion;
    manifest.status = RecordingStatus::recording;
    manifest.createdAt = now;
    manifest.updatedAt = now;
    manifest.startedAt = now;
    manifest.sourceDisplayName = mode == CaptureMode::micPlusAppAudio ? sourceName.value_or(QString())
                                                                      : QStringLiteral("Microphone only");

    // Stored before the host makes the folder: a kill at any point after leaves a row that start-up
    // recovery finds, queues or removes, never a folder that nothing refers to.
    co_await guard(m_database.upsertRecording(manifest));
    std::exception_ptr refused;
    try {
        co_await guard(m_recorderBridge.startRecording(campaign.id, mode, manifest.id, sourceName, sourceId,
                                                       microphoneId));
    } catch (...) {
        refused = caughtFailure();
    }
    if (refused) {
        // Nothing was recorded: the row goes, and the host's own failure is what the person reads.
        try {
            co_await guard(m_database.deleteRecording(manifest.id));
        } catch (const std::exception &error) {
            printConsoleLine(
                QStringLiteral("Quillmarch Recorder could not remove the row of a recording that "
                               "did not start (%1): %2")
                    .arg(manifest.id, QString::fromUtf8(error.what())));
        }
        std::rethrow_exception(refused);
    }

    m_activeRecording = manifest;
    m_inputLevel = 0;
    m_runningSince = now;
    startElapsedTimer();
    if (m_storageWarning)
        m_noticeMessage = m_storageWarning;
    if (microphoneNotice) {
        m_noticeMessage =
            m_noticeMessage ? *m_noticeMessage + QLatin1Char(' ') + *microphoneNotice : *microphoneNotice;
    }
    const Json payload{{"recordingId", toStdString(manifest.id)},
                       {"captureMode", toStdString(captureModeToWire(mode))}};
    co_await guard(m_telemetry.track(TelemetryEvent::recordingStarted, payload));
    co_await guard(reloadRecentRecordings());
}

SharedTask RecorderController::pauseRecordingAsync() {
    if (const std::optional<CommandRefusal> refusal = whyNotPause())
        return refuseCommand(*refusal);
    return runCommand({}, [this, remembered = *m_activeRecording] { return pauseRecordingStep(remembered); });
}

QCoro::Task<void> RecorderController::pauseRecordingStep(RecordingManifest remembered) {
    const Guard guard(this);
    co_await guard(m_recorderBridge.pauseRecording());
    // A segment sealed by the pause arrives before the host's answer; it is stored and counted before the
    // paused status is written.
    co_await guard(m_runtimeEventChain);
    const RecordingManifest paused =
        m_activeRecording.value_or(remembered).copyWith(m_clock.now(), statusChange(RecordingStatus::paused));
    m_activeRecording = paused;
    stopElapsedTimer();
    co_await guard(m_database.upsertRecording(paused));
    co_await guard(reloadRecentRecordings());
}

SharedTask RecorderController::resumeRecordingAsync() {
    if (const std::optional<CommandRefusal> refusal = whyNotResume())
        return refuseCommand(*refusal);
    return runCommand({},
                      [this, remembered = *m_activeRecording] { return resumeRecordingStep(remembered); });
}

QCoro::Task<void> RecorderController::resumeRecordingStep(RecordingManifest remembered) {
    const Guard guard(this);
    co_await guard(m_recorderBridge.resumeRecording());
    const Instant now = m_clock.now();
    const RecordingManifest resumed = remembered.copyWith(now, statusChange(RecordingStatus::recording));
    m_activeRecording = resumed;
    m_runningSince = now;
    m_heldTailMs.reset();
    startElapsedTimer();
    co_await guard(m_database.upsertRecording(resumed));
    co_await guard(reloadRecentRecordings());
}

SharedTask RecorderController::stopRecordingAsync() {
    if (const std::optional<CommandRefusal> refusal = whyNotStop())
        return refuseCommand(*refusal);
    return runStopRecording();
}

SharedTask RecorderController::runStopRecording() {
    if (!m_activeRecording)
        return {};
    return runCommand({.busy = true},
                      [this, remembered = *m_activeRecording] { return stopRecordingStep(remembered); });
}

QCoro::Task<void> RecorderController::stopRecordingStep(RecordingManifest remembered) {
    const Guard guard(this);
    m_stopCompleter.emplace();
    const SharedTask stoppedEvent = m_stopCompleter->future();

    std::exception_ptr failure;
    try {
        co_await guard(m_recorderBridge.stopRecording());
        // The host sends the last segment and then "stopped"; a host that never does costs two seconds.
        co_await guard(stoppedEvent.waitFor(kStoppedEventWait));
        co_await guard(m_runtimeEventChain);
        const Instant now = m_clock.now();
        ManifestChanges changes = statusChange(RecordingStatus::stopped);
        changes.stoppedAt = now;
        const RecordingManifest stopped = m_activeRecording.value_or(remembered).copyWith(now, changes);
        co_await guard(m_database.upsertRecording(stopped));
        m_activeRecording = stopped;
        m_warningMessage.reset();
        stopElapsedTimer();
        co_await guard(reloadRecentRecordings());
        notifyListeners();
    } catch (...) {
        failure = caughtFailure();
    }
    // The listeners told above may have let the controller go.
    if (guard.lost())
        co_return;
    m_stopCompleter.reset();
    if (failure)
        std::rethrow_exception(failure);
}

qint64 RecorderController::durationMsForManifest(const RecordingManifest &manifest) const {
    if (!m_activeRecording || manifest.id != m_activeRecording->id ||
        m_activeRecording->status != RecordingStatus::recording)
        return manifest.totalDurationMs;
    return manifest.totalDurationMs + (m_heldTailMs ? *m_heldTailMs : runningTailMs());
}

qint64 RecorderController::runningTailMs() const {
    if (!m_runningSince)
        return 0;
    const auto tail = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() - *m_runningSince);
    // A sealing instant a little ahead of this machine's clock must not make the clock run backwards.
    return std::max<qint64>(0, tail.count());
}

qint64 RecorderController::activeRecordingDurationMs() const {
    return m_activeRecording ? durationMsForManifest(*m_activeRecording) : 0;
}

void RecorderController::startElapsedTimer() {
    if (!m_disposed && m_windowShown)
        m_elapsedTimer.start();
}

void RecorderController::setWindowShown(bool shown) {
    if (m_disposed || shown == m_windowShown)
        return;
    m_windowShown = shown;
    detach(m_recorderBridge.setMeterShown(shown),
           QStringLiteral("Telling the recorder whether its meter shows"));
    if (!shown) {
        m_elapsedTimer.stop();
        return;
    }
    // The clock reads its time from when the run began, so it is right again from the first tick.
    if (m_runningSince) {
        m_clockTicked = true;
        startElapsedTimer();
        notifyListeners();
    }
}

void RecorderController::stopElapsedTimer() {
    m_elapsedTimer.stop();
    m_runningSince.reset();
    m_heldTailMs.reset();
    m_inputLevel = 0;
}

QCoro::Task<void> RecorderController::handleRuntimeEvent(RecorderRuntimeEvent event) {
    const Guard guard(this);
    if (event.type == RecorderRuntimeEventType::stopped) {
        if (m_stopCompleter) {
            m_stopCompleter->complete();
            m_stopCompleter.reset();
        }
        co_return;
    }
    if (!m_activeRecording)
        co_return;

    switch (event.type) {
    case RecorderRuntimeEventType::levelChanged:
        m_inputLevel = event.level();
        notifyListeners();
        break;
    case RecorderRuntimeEventType::segmentSealed:
        co_await guard(handleSegmentSealed(std::move(event)));
        break;
    case RecorderRuntimeEventType::interrupted:
        co_await guard(handleInterrupted(std::move(event)));
        break;
    case RecorderRuntimeEventType::sourceLost:
        co_await guard(handleSourceLost());
        break;
    case RecorderRuntimeEventType::error:
        m_errorMessage = event.message();
        notifyListeners();
        break;
    case RecorderRuntimeEventType::microphoneSilent:
        warnAboutMicrophone(kMicrophoneSilentWarning);
        break;
    case RecorderRuntimeEventType::microphoneMuted:
        warnAboutMicrophone(kMicrophoneMutedWarning);
        break;
    case RecorderRuntimeEventType::captureSuspended:
        handleCaptureSuspended();
        break;
    case RecorderRuntimeEventType::captureResumed:
        co_await guard(handleCaptureResumed(std::move(event)));
        break;
    case RecorderRuntimeEventType::stopped:
        break;
    }
}

// The host tells each silent stretch and each change to muted once, so every event is news: the same text
// as the one showing is cleared first and published empty, which makes it a new toast (and a new desktop
// notification) rather than no change. A late event for a recording that has ended warns of nothing.
void RecorderController::warnAboutMicrophone(const QString &text) {
    const RecordingStatus status = m_activeRecording->status;
    if (status != RecordingStatus::recording && status != RecordingStatus::paused)
        return;
    if (m_warningMessage == text) {
        m_warningMessage.reset();
        notifyListeners();
    }
    m_warningMessage = text;
    notifyListeners();
}

QCoro::Task<void> RecorderController::handleSegmentSealed(RecorderRuntimeEvent event) {
    const Guard guard(this);
    // A handler that overlaps a command works on the recording as it was when the handler began.
    const RecordingManifest current = *m_activeRecording;
    const RecordingSegment segment = event.sealedSegment().toRecordingSegment(current.id);
    co_await guard(m_database.addSegment(segment));
    ManifestChanges changes;
    changes.totalDurationMs = current.totalDurationMs + segment.durationMs;
    changes.totalBytes = current.totalBytes + segment.byteLength;
    changes.lastSealedAt = segment.sealedAt;
    changes.failureMessage = std::nullopt;
    const RecordingManifest updated = current.copyWith(m_clock.now(), changes);
    m_activeRecording = updated;
    if (updated.status == RecordingStatus::recording && m_heldTailMs)
        m_heldTailMs = std::max<qint64>(0, *m_heldTailMs - segment.durationMs);
    else if (updated.status == RecordingStatus::recording)
        m_runningSince = segment.sealedAt;
    co_await guard(m_database.upsertRecording(updated));
    const Json payload{{"recordingId", toStdString(updated.id)},
                       {"index", segment.segmentIndex},
                       {"byteLength", segment.byteLength}};
    co_await guard(m_telemetry.track(TelemetryEvent::segmentSealed, payload));
    // Only this recording changed: a segment a minute must not cost a read of the whole history.
    replaceRecentRecording(updated);
    notifyListeners();
}

QCoro::Task<void> RecorderController::handleInterrupted(RecorderRuntimeEvent event) {
    const Guard guard(this);
    const std::optional<QString> reason = event.reason();
    ManifestChanges changes;
    changes.status = RecordingStatus::interrupted;
    changes.failureMessage = reason;
    const RecordingManifest interrupted = m_activeRecording->copyWith(m_clock.now(), changes);
    m_activeRecording = interrupted;
    m_warningMessage.reset();
    stopElapsedTimer();
    co_await guard(m_database.upsertRecording(interrupted));
    const Json payload{{"recordingId", toStdString(interrupted.id)},
                       {"reason", reason ? Json(toStdString(*reason)) : Json(nullptr)}};
    co_await guard(m_telemetry.track(TelemetryEvent::interruptionEntered, payload));
    notifyListeners();
}

QCoro::Task<void> RecorderController::handleSourceLost() {
    const Guard guard(this);
    const QString recordingId = m_activeRecording->id;
    m_noticeMessage = QStringLiteral("The selected desktop audio source stopped producing audio.");
    const Json payload{{"recordingId", toStdString(recordingId)}};
    co_await guard(m_telemetry.track(TelemetryEvent::sourceLost, payload));
    notifyListeners();
}

// The status stays "recording" through the gap; only the clock holds.
void RecorderController::handleCaptureSuspended() {
    if (m_activeRecording->status != RecordingStatus::recording || m_heldTailMs)
        return;
    m_heldTailMs = runningTailMs();
    m_runningSince.reset();
    m_elapsedTimer.stop();
    m_inputLevel = 0;
    notifyListeners();
}

QCoro::Task<void> RecorderController::handleCaptureResumed(RecorderRuntimeEvent event) {
    const Guard guard(this);
    const QString recordingId = m_activeRecording->id;
    const QString reason = event.reason().value_or(QString());
    const qint64 gapMs = event.payload.value(QStringLiteral("gapMs")).toLongLong();
    if (m_activeRecording->status == RecordingStatus::recording && m_heldTailMs) {
        // The held segment's seal came before this event; any tail it did not cover holds no audio.
        m_heldTailMs.reset();
        m_runningSince = m_clock.now();
        startElapsedTimer();
    }
    m_noticeMessage = reason == QLatin1String("sleep")
                          ? QStringLiteral("The computer slept; recording resumed.")
                          : QStringLiteral("The sound server restarted; recording goes on.");
    const Json payload{
        {"recordingId", toStdString(recordingId)}, {"reason", toStdString(reason)}, {"gapMs", gapMs}};
    co_await guard(m_telemetry.track(TelemetryEvent::captureResumed, payload));
    notifyListeners();
}

SharedTask RecorderController::discardStoppedRecordingAsync() {
    if (const std::optional<CommandRefusal> refusal = whyNotDiscard())
        return refuseCommand(*refusal);
    const RecordingManifest remembered = *m_activeRecording;
    m_activeRecording.reset();
    notifyListeners();
    return deleteRecording(remembered);
}

void RecorderController::deleteRecording(const QString &recordingId) {
    for (const RecordingManifest &recording : std::as_const(m_recentRecordings)) {
        if (recording.id == recordingId) {
            deleteRecording(recording);
            return;
        }
    }
    if (m_activeRecording && m_activeRecording->id == recordingId)
        deleteRecording(*m_activeRecording);
}

SharedTask RecorderController::deleteRecording(RecordingManifest manifest) {
    if (m_activeRecording && m_activeRecording->id == manifest.id) {
        refuse(QStringLiteral("Stop the active recording before deleting it."));
        return {};
    }
    return runCommand({.clears = Clears::errorAndNotice},
                      [this, manifest = std::move(manifest)] { return removeRecording(manifest); });
}

QCoro::Task<void> RecorderController::removeRecording(RecordingManifest manifest) {
    const Guard guard(this);
    // From here until the row is gone, a poll that read the recording earlier must not write it back.
    m_recordingsBeingDeleted.insert(manifest.id);
    std::exception_ptr failure;
    try {
        const QList<RecordingSegment> segments = co_await guard(m_database.segmentsForRecording(manifest.id));
        // Named rather than written into the co_await: GCC 12 destroys a lambda temporary there twice.
        auto removeFiles = [id = manifest.id, segments, assembled = manifest.assembledFilePath] {
            removeRecordingFiles(id, segments, assembled);
        };
        co_await guard(runOffEventLoop(std::move(removeFiles)));
        co_await guard(m_database.deleteRecording(manifest.id));
        co_await guard(reloadRecentRecordings());
    } catch (...) {
        failure = caughtFailure();
    }
    m_recordingsBeingDeleted.remove(manifest.id);
    if (failure) {
        co_await guard(m_uploadQueue.keepRecordingWithOutsidePath(manifest.id, failure));
        co_await guard(reloadRecentRecordings());
        std::rethrow_exception(failure);
    }
    m_noticeMessage = buildRecordingDeleteSuccessMessage(manifest);
}

} // namespace quillmarch
