// Upload orchestration, recovery after a crash and the following of remote processing.
//
// Start-up calls recoverInterruptedRecordings() before anything that needs a session and, once a stored
// session is loaded, starts a queue pass in the background, and so does a browser sign-in;
// the two background timers call tickQueuedUploads() every 30 seconds and pollRemoteProcessingState()
// every 20.
//
// What a poll asks the service stays flat however long the history: a chapter still processing is read
// at every pass, a complete one (which the service may still turn "FAILED" or "OVER_LIMIT") once after
// start-up, an hour after it completed and then once a day, a few such reads a pass at most; a pass never
// starts while the last one runs, and a pass reads over one kept connection. A chapter whose reads fail
// waits longer after each failure and at least as long as a Retry-After asks (ten minutes at most), and
// its failure is told once, not at every pass.
//
// Two rules hold across all of these, whichever starts first:
// - A recording is uploaded by at most one upload at a time. The upload queue keeps the set of recordings
//   it is processing in this run; the upload button, the retry, the tick and every queue pass consult it,
//   and each takes the recording as it is stored when the upload starts, not as it was shown.
// - A poll never writes back a recording the user deleted meanwhile: it reads the row again right before
//   saving, and skips a recording whose deletion is under way.

#include "controllers/recorder_controller.h"

#include "models/chapter_status.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/retry_after.h"
#include "services/app_bridge.h"
#include "services/native_recorder_bridge.h"
#include "services/recording_database.h"
#include "services/upload_queue_service.h"

#include <QUrl>

#include <algorithm>
#include <chrono>
#include <utility>

namespace quillmarch {

using namespace std::chrono_literals;

namespace {

const QString kRecoveredFailureText =
    QStringLiteral("Recovered after the app closed before upload could start.");
const QString kWaitingForNetworkNotice =
    QStringLiteral("Recording saved locally. Upload will resume when your internet connection is back.");
const QString kChapterFailedText = QStringLiteral("Quillmarch could not finish processing this chapter.");

// How often, at most, the views hear about upload progress.
constexpr auto kProgressNotifyInterval = 250ms;

bool isNotFound(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpRequestError &error) {
        return error.statusCode() == 404;
    } catch (...) {
        return false;
    }
}

// When a failed request's answer asked to be asked again, if it did.
std::optional<Instant> retryAfterOf(const std::exception_ptr &failure, Instant answeredAt) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpRequestError &error) {
        return retryAfterInstant(error.retryAfter(), answeredAt);
    } catch (...) {
        return std::nullopt;
    }
}

// A path segment of the web app's address: every character but the unreserved ones percent-encoded, so
// that an id can never step out of its segment ("/", "..", "?", "#").
QString pathSegment(const QString &value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

} // namespace

// ---- Commands ----

SharedTask RecorderController::uploadStoppedRecordingAsync() {
    if (const std::optional<CommandRefusal> refusal = whyNotUpload())
        return refuseCommand(*refusal);
    return runCommand({.busy = true}, [this, session = *m_session, stopped = *m_activeRecording] {
        return queueStoppedRecording(session, stopped);
    });
}

QCoro::Task<void> RecorderController::queueStoppedRecording(AuthSession session, RecordingManifest stopped) {
    const Guard guard(this);
    ManifestChanges queued;
    queued.status = RecordingStatus::uploadQueued;
    queued.failureMessage = Change<QString>::clear();
    const RecordingManifest saved = stopped.copyWith(m_clock.now(), queued);
    co_await guard(m_database.upsertRecording(saved));
    m_activeRecording.reset();
    co_await guard(reloadRecentRecordings());
    m_noticeMessage = QStringLiteral("Upload started. Safe to close the app now.");
    notifyListeners();
    rememberBackgroundUpload(uploadRecordingInBackground(std::move(session), saved));
}

void RecorderController::retryUpload(const QString &recordingId) {
    for (const RecordingManifest &recording : std::as_const(m_recentRecordings)) {
        if (recording.id == recordingId) {
            retryUpload(recording);
            return;
        }
    }
}

SharedTask RecorderController::retryUpload(RecordingManifest manifest) {
    if (!m_session) {
        refuse(QStringLiteral("Sign in again before retrying uploads."));
        return {};
    }
    // The row offers no retry (uploaded, failed for good, being prepared or sent right now): nothing to say
    // "retrying" about.
    if (!canRetryUpload(manifest, m_uploadProgress.value(manifest.id).bytesTotal > 0))
        return {};
    m_noticeMessage = QStringLiteral("Retrying upload for the saved recording.");
    return runCommand({}, [this, session = *m_session, manifest = std::move(manifest)] {
        return startBackgroundUpload(session, manifest);
    });
}

QCoro::Task<void> RecorderController::startBackgroundUpload(AuthSession session, RecordingManifest manifest) {
    const Guard guard(this);
    // The command ends once the upload is under way; the upload reports its own end.
    rememberBackgroundUpload(uploadRecordingInBackground(std::move(session), std::move(manifest)));
    co_return;
}

void RecorderController::openChapter(const QString &recordingId) {
    for (const RecordingManifest &recording : std::as_const(m_recentRecordings)) {
        if (recording.id == recordingId) {
            openChapter(recording);
            return;
        }
    }
}

SharedTask RecorderController::openChapter(RecordingManifest manifest) {
    if (!canOpenChapter(manifest))
        return {};
    const QString page = m_webAppBaseUrl + QStringLiteral("/campaigns/") + pathSegment(manifest.campaignId) +
                         QStringLiteral("/chapters/") + pathSegment(*manifest.chapterId);
    return runCommand({.clears = Clears::nothing, .quietOnSuccess = true},
                      [this, page] { return openExternalUrlStep(page, std::nullopt); });
}

QCoro::Task<void> RecorderController::waitForBackgroundUploads() {
    return endingQuietlyWhenLost(waitForBackgroundUploadsStep());
}

QCoro::Task<void> RecorderController::waitForBackgroundUploadsStep() {
    const Guard guard(this);
    while (!m_backgroundUploads.isEmpty()) {
        const SharedTask next = m_backgroundUploads.takeFirst();
        // Background uploads report their own failures; only their end matters here.
        co_await guard(next.waitFor(std::chrono::hours(24)));
    }
}

// ---- The background upload ----

SharedTask RecorderController::uploadRecordingInBackground(AuthSession session, RecordingManifest manifest) {
    co_await endingQuietlyWhenLost(backgroundUploadStep(std::move(session), std::move(manifest)));
}

QCoro::Task<void> RecorderController::backgroundUploadStep(AuthSession session, RecordingManifest manifest) {
    const Guard guard(this);
    std::exception_ptr failure;
    RecordingStatus finalStatus = RecordingStatus::processing;
    try {
        const std::optional<RecordingManifest> stored = co_await guard(m_database.getRecording(manifest.id));
        // Removed since, uploaded since the caller looked, or being uploaded right now: a second upload
        // would make a second chapter of the same session, so this one ends here without a word.
        if (!stored || !isUploadPendingStatus(stored->status) || m_uploadQueue.isProcessing(stored->id))
            co_return;
        auto upload = m_uploadQueue.processRecording(*stored, std::move(session));
        finalStatus = (co_await guard(std::move(upload))).status;
    } catch (...) {
        failure = caughtFailure();
    }

    std::exception_ptr reloadFailure;
    try {
        co_await guard(reloadRecentRecordings());
    } catch (...) {
        reloadFailure = caughtFailure();
    }

    BackgroundUploadOutcome outcome = BackgroundUploadOutcome::finished;
    QString outcomeText;
    if (!failure) {
        m_noticeMessage =
            finalStatus == RecordingStatus::complete
                ? QStringLiteral("Upload finished. Your chapter is ready in Quillmarch.")
                : QStringLiteral("Upload finished. Quillmarch is processing your chapter in the background.");
        outcomeText = *m_noticeMessage;
    } else {
        const auto reloaded =
            std::find_if(m_recentRecordings.cbegin(), m_recentRecordings.cend(),
                         [&](const RecordingManifest &row) { return row.id == manifest.id; });
        if (reloaded != m_recentRecordings.cend() && reloaded->status == RecordingStatus::waitingForNetwork) {
            m_noticeMessage = kWaitingForNetworkNotice;
            outcome = BackgroundUploadOutcome::waitingForNetwork;
            outcomeText = *m_noticeMessage;
        } else {
            m_errorMessage = describeError(failure);
            outcome = BackgroundUploadOutcome::failed;
            outcomeText = *m_errorMessage;
        }
    }
    if (reloadFailure)
        m_errorMessage = describeError(reloadFailure);
    notifyListeners();
    Q_EMIT backgroundUploadEnded(outcome, outcomeText);
}

// ---- Queue passes ----

QCoro::Task<bool> RecorderController::resumeQueuedUploads() {
    const Guard guard(this);
    if (!m_session)
        co_return false;
    const AuthSession session = *m_session;
    const QList<RecordingManifest> waiting = co_await guard(m_database.getRecordingsForUpload());
    // Those already being uploaded in this run are that upload's business, not this pass's.
    const auto n = std::count_if(waiting.cbegin(), waiting.cend(), [this](const RecordingManifest &row) {
        return !m_uploadQueue.isProcessing(row.id);
    });
    if (n == 0)
        co_return false;

    std::exception_ptr failure;
    try {
        auto pass = m_uploadQueue.processQueued(session);
        co_await guard(std::move(pass));
    } catch (...) {
        failure = caughtFailure();
    }
    co_await guard(reloadRecentRecordings());
    if (!failure) {
        m_noticeMessage = n == 1 ? QStringLiteral("Resumed 1 queued upload from a previous session.")
                                 : QStringLiteral("Resumed %1 queued uploads from previous sessions.").arg(n);
    } else {
        m_errorMessage = describeError(failure);
        m_noticeMessage = n == 1 ? QStringLiteral("A saved recording is still waiting to upload.")
                                 : QStringLiteral("%1 saved recordings are still waiting to upload.").arg(n);
    }
    co_return true;
}

SharedTask RecorderController::tickQueuedUploads() {
    // A recording being made or waiting for the user's decision, or a long command, comes first.
    if (m_isBusy || m_activeRecording || !m_session)
        return {};
    // A pass still carrying a long upload is this tick's pass too: a second one beside it would only
    // start the next recording in parallel with it.
    if (m_queuePass.isDone())
        m_queuePass = queuePass(false);
    return m_queuePass;
}

SharedTask RecorderController::queuePass(bool showFailure) {
    co_await endingQuietlyWhenLost(queuePassStep(showFailure));
}

QCoro::Task<void> RecorderController::queuePassStep(bool showFailure) {
    const Guard guard(this);
    std::exception_ptr failure;
    bool passed = false;
    try {
        // The pass reads what waits for upload itself and tells whether any of it was idle.
        passed = co_await guard(resumeQueuedUploads());
    } catch (...) {
        // A tick's failure waits for the next tick; start-up's is shown, as start-up always showed it.
        failure = caughtFailure();
    }
    if (failure && showFailure)
        m_errorMessage = describeError(failure);
    if (passed || (failure && showFailure))
        notifyListeners();
}

// ---- Remote processing ----

SharedTask RecorderController::pollRemoteProcessingState() {
    if (m_pollPass.isDone())
        m_pollPass = pollPass();
    return m_pollPass;
}

bool RecorderController::isCompleteChapterDue(const RecordingManifest &recording, Instant now) const {
    // Not read yet in this run: an hour after it completed (its last change), when a late failure on the
    // service's side is most likely; a recording that completed before start-up is due at once.
    const auto next = m_completeChapterChecks.constFind(recording.id);
    const Instant due =
        next == m_completeChapterChecks.cend() ? recording.updatedAt + kFirstCompleteRecheck : *next;
    return due <= now;
}

SharedTask RecorderController::pollPass() {
    co_await endingQuietlyWhenLost(pollPassStep());
}

QCoro::Task<void> RecorderController::pollPassStep() {
    const Guard guard(this);
    if (!m_session || m_isBusy)
        co_return;
    const AuthSession session = *m_session;
    const Instant startedAt = m_clock.now();
    QList<RecordingManifest> candidates;
    int completeReads = 0;
    for (const RecordingManifest &recording : std::as_const(m_recentRecordings)) {
        if (!recording.chapterId || recording.chapterId->isEmpty() ||
            !m_chapterReadBackoff.isDue(recording.id, startedAt))
            continue;
        if (recording.status == RecordingStatus::processing) {
            candidates.append(recording);
        } else if (recording.status == RecordingStatus::complete && completeReads < kCompleteReadsPerPass &&
                   isCompleteChapterDue(recording, startedAt)) {
            candidates.append(recording);
            ++completeReads;
        }
    }
    if (candidates.isEmpty())
        co_return;

    // One connection for the whole pass, however many chapters it reads.
    QuillmarchApiClient::KeptConnections connections;
    bool changed = false;
    bool told = false;
    for (const RecordingManifest &candidate : std::as_const(candidates)) {
        std::exception_ptr failure;
        try {
            auto read =
                m_apiClient.getChapter(session, candidate.campaignId, *candidate.chapterId, &connections);
            const ChapterStatusSnapshot chapter = co_await guard(std::move(read));
            m_chapterReadBackoff.answered(candidate.id);
            const RecordingStatus status = recordingStatusForChapterStatus(chapter.status);
            const std::optional<QString> failureText = status == RecordingStatus::failedFatal
                                                           ? std::optional<QString>(kChapterFailedText)
                                                           : std::nullopt;
            const auto unchanged = [&](const RecordingManifest &row) {
                return row.status == status && row.chapterId == chapter.id &&
                       row.failureMessage == failureText;
            };
            // A complete chapter read now waits a day for its next read; one that has just completed, an
            // hour; any other status is read at every pass.
            const Instant readAt = m_clock.now();
            if (status == RecordingStatus::complete)
                m_completeChapterChecks.insert(candidate.id, candidate.status == RecordingStatus::complete
                                                                 ? readAt + kCompleteRecheck
                                                                 : readAt + kFirstCompleteRecheck);
            else
                m_completeChapterChecks.remove(candidate.id);
            if (unchanged(candidate))
                continue;

            // The request took a while: the row may have been deleted or moved on meanwhile.
            const std::optional<RecordingManifest> stored =
                co_await guard(m_database.getRecording(candidate.id));
            if (!stored || m_recordingsBeingDeleted.contains(candidate.id) ||
                !isRemoteStatus(stored->status) || stored->chapterId != candidate.chapterId ||
                m_uploadQueue.isProcessing(candidate.id) || unchanged(*stored))
                continue;
            ManifestChanges changes;
            changes.status = status;
            changes.chapterId = chapter.id;
            changes.failureMessage = failureText;
            // Written without an await since the checks above, so a deletion starting now comes after it.
            const RecordingManifest saved = stored->copyWith(m_clock.now(), changes);
            auto write = m_database.upsertRecording(saved);
            co_await guard(std::move(write));
            replaceRecentRecording(saved);
            changed = true;
        } catch (...) {
            failure = caughtFailure();
        }
        if (!failure)
            continue;
        // A complete chapter the service cannot answer for now is asked again later, not at every pass.
        if (candidate.status == RecordingStatus::complete)
            m_completeChapterChecks.insert(candidate.id, m_clock.now() + kFirstCompleteRecheck);
        // A chapter the service does not have is no news, and no sign that the service is struggling.
        if (isNotFound(failure)) {
            m_chapterReadBackoff.answered(candidate.id);
            continue;
        }
        const QString text = describeError(failure);
        if (m_chapterReadBackoff.failed(candidate.id, startedAt, text,
                                        retryAfterOf(failure, m_clock.now()))) {
            m_errorMessage = text;
            told = true;
        }
    }
    if (changed || told)
        notifyListeners();
}

// ---- Recovery ----

namespace {

// The recent list as the database orders it after these saves and removals: most recently changed first,
// and of two changed at the same instant the one written later.
QList<RecordingManifest> listAfterChanges(const QList<RecordingManifest> &before,
                                          const QList<RecordingManifest> &savedInOrder,
                                          const QSet<QString> &removed) {
    const auto newerFirst = [](const RecordingManifest &a, const RecordingManifest &b) {
        return a.updatedAt > b.updatedAt;
    };
    // Start-up's usual case, nothing saved or removed: the list read is answered as it is, shared rather
    // than copied row by row, unless stored instant texts in other zones left it out of order.
    if (savedInOrder.isEmpty() && removed.isEmpty() &&
        std::is_sorted(before.cbegin(), before.cend(), newerFirst))
        return before;
    QHash<QString, qsizetype> lastSave;
    for (qsizetype i = 0; i < savedInOrder.size(); ++i)
        lastSave.insert(savedInOrder.at(i).id, i);
    QList<RecordingManifest> after;
    after.reserve(before.size());
    for (qsizetype i = savedInOrder.size() - 1; i >= 0; --i) {
        if (lastSave.value(savedInOrder.at(i).id) == i && !removed.contains(savedInOrder.at(i).id))
            after.append(savedInOrder.at(i));
    }
    for (const RecordingManifest &recording : before) {
        if (!lastSave.contains(recording.id) && !removed.contains(recording.id))
            after.append(recording);
    }
    std::stable_sort(after.begin(), after.end(), newerFirst);
    return after;
}

} // namespace

QCoro::Task<QList<RecordingManifest>>
RecorderController::recoverInterruptedRecordings(QList<RecordingManifest> all) {
    const Guard guard(this);
    QList<RecordingManifest> saved;
    QSet<QString> removed;
    int recovered = 0;
    for (const RecordingManifest &recording : std::as_const(all)) {
        if (recording.status == RecordingStatus::uploading) {
            // Nothing uploads before start-up ends, so this upload died with the app. Nothing would ever
            // pick it up again from here: queue it like the others waiting for upload.
            ManifestChanges requeued;
            requeued.status = RecordingStatus::uploadQueued;
            const RecordingManifest queued = recording.copyWith(m_clock.now(), requeued);
            co_await guard(m_database.upsertRecording(queued));
            saved.append(queued);
            continue;
        }
        if (!isActiveStatus(recording.status))
            continue;
        QList<RecordingSegment> sealed;
        bool sealedRead = false;
        try {
            sealed = co_await guard(m_database.segmentsForRecording(recording.id));
            sealedRead = true;
        } catch (const DatabaseError &error) {
            // A damaged segment row must not keep the recorder from starting: this recording stays as it
            // is, with every file and row, and start-up goes on.
            printConsoleLine(
                QStringLiteral("Quillmarch Recorder cannot recover recording %1 (%2); it is left "
                               "as it is.")
                    .arg(recording.id, QString::fromUtf8(error.what())));
        }
        if (!sealedRead)
            continue;
        // The crash cut the open segment short; what of it can be read is audio the person recorded.
        const RecoveredTail recoveredTail = co_await guard(recoverUnsealedTail(recording.id, sealed));
        if (recoveredTail.stopped)
            continue;
        const QList<RecordingSegment> &tail = recoveredTail.segments;
        if (sealed.isEmpty() && tail.isEmpty() && recoveredTail.failure) {
            // The host could not tell what of the file is readable, which is not the same as nothing being
            // readable: the recording and its file stay, failed with the reason, for the person to decide.
            ManifestChanges failed;
            failed.status = RecordingStatus::failedRecoverable;
            failed.stoppedAt = m_clock.now();
            failed.failureMessage =
                QStringLiteral("The audio left when the app closed could not be recovered: %1")
                    .arg(*recoveredTail.failure);
            const RecordingManifest kept = recording.copyWith(m_clock.now(), failed);
            co_await guard(m_database.upsertRecording(kept));
            saved.append(kept);
            continue;
        }
        if (sealed.isEmpty() && tail.isEmpty()) {
            // Only when the host found nothing readable at all.
            co_await guard(m_database.deleteRecording(recording.id));
            removed.insert(recording.id);
            continue;
        }
        ManifestChanges recovery;
        recovery.status = RecordingStatus::uploadQueued;
        recovery.stoppedAt = m_clock.now();
        recovery.failureMessage = kRecoveredFailureText;
        if (!tail.isEmpty()) {
            qint64 durationMs = recording.totalDurationMs;
            qint64 bytes = recording.totalBytes;
            for (const RecordingSegment &segment : tail) {
                durationMs += segment.durationMs;
                bytes += segment.byteLength;
            }
            recovery.totalDurationMs = durationMs;
            recovery.totalBytes = bytes;
            recovery.lastSealedAt = tail.last().sealedAt;
        }
        const RecordingManifest queued = recording.copyWith(m_clock.now(), recovery);
        co_await guard(m_database.upsertRecording(queued));
        saved.append(queued);
        ++recovered;
    }
    bool cleanedUp = false;
    try {
        saved +=
            co_await guard(m_uploadQueue.removeAudioLeftByUploads(listAfterChanges(all, saved, removed)));
        cleanedUp = true;
    } catch (const std::exception &error) {
        // The audio stays on disk, which costs space and nothing else; the next start tries again.
        printConsoleLine(QStringLiteral("Quillmarch Recorder could not remove the local audio of an uploaded "
                                        "recording: ") +
                         QString::fromUtf8(error.what()));
    }
    if (recovered > 0) {
        m_noticeMessage =
            recovered == 1
                ? QStringLiteral("Recovered 1 local recording after an interrupted session.")
                : QStringLiteral("Recovered %1 local recordings after interrupted sessions.").arg(recovered);
    }
    // A clean-up cut short may have saved rows it could not answer: only then is everything read again.
    if (!cleanedUp)
        co_return co_await guard(m_database.getRecentRecordings());
    co_return listAfterChanges(all, saved, removed);
}

QCoro::Task<RecorderController::RecoveredTail>
RecorderController::recoverUnsealedTail(QString recordingId, QList<RecordingSegment> sealed) {
    const Guard guard(this);
    const qint64 fromIndex = sealed.isEmpty() ? 0 : sealed.last().segmentIndex + 1;
    QList<SealedSegment> found;
    RecoveredTail result;
    try {
        found = co_await guard(m_recorderBridge.recoverUnsealedSegments(recordingId, fromIndex));
    } catch (const std::exception &error) {
        const auto *platform = dynamic_cast<const PlatformError *>(&error);
        if (platform && platform->code() == QLatin1String("CANCELLED")) {
            result.stopped = true;
            co_return result;
        }
        // The sealed segments are safe either way; start-up goes on without the tail.
        printConsoleLine(
            QStringLiteral("Quillmarch Recorder could not recover the unsealed audio of recording "
                           "%1: %2")
                .arg(recordingId, QString::fromUtf8(error.what())));
        result.failure = QString::fromUtf8(error.what());
        co_return result;
    }
    for (const SealedSegment &segment : found) {
        // Stored before the recording is queued, so an upload never starts without it.
        const RecordingSegment stored = segment.toRecordingSegment(recordingId);
        co_await guard(m_database.addSegment(stored));
        result.segments.append(stored);
    }
    co_return result;
}

QCoro::Task<void> RecorderController::finishBeforeExit() {
    return endingQuietlyWhenLost(finishBeforeExitStep());
}

QCoro::Task<void> RecorderController::finishBeforeExitStep() {
    const Guard guard(this);
    if (m_activeRecording && isActiveStatus(m_activeRecording->status) && !m_stopCompleter) {
        co_await guard(runStopRecording());
        if (m_activeRecording && m_activeRecording->status == RecordingStatus::stopped) {
            ManifestChanges queued;
            queued.status = RecordingStatus::uploadQueued;
            queued.failureMessage = kRecoveredFailureText;
            const RecordingManifest saved = m_activeRecording->copyWith(m_clock.now(), queued);
            try {
                co_await guard(m_database.upsertRecording(saved));
            } catch (const std::exception &) {
                // Still stored as stopped, with its audio sealed: nothing is lost, it only waits for the
                // person to upload it.
            }
        }
    }
    co_await guard(m_runtimeEventChain);
}

// ---- Helpers ----

void RecorderController::rememberBackgroundUpload(SharedTask upload) {
    m_backgroundUploads.removeIf([](const SharedTask &earlier) { return earlier.isDone(); });
    if (!upload.isDone())
        m_backgroundUploads.append(std::move(upload));
}

std::optional<RecorderController::UploadProgress>
RecorderController::uploadProgress(const QString &recordingId) const {
    const auto found = m_uploadProgress.constFind(recordingId);
    if (found == m_uploadProgress.cend())
        return std::nullopt;
    return *found;
}

void RecorderController::watchUploadQueue() {
    m_progressNotifyTimer.setSingleShot(true);
    m_progressNotifyTimer.setInterval(kProgressNotifyInterval);
    connect(&m_progressNotifyTimer, &QTimer::timeout, this, &RecorderController::notifyListeners);
    m_uploadProgressSubscription = connect(&m_uploadQueue, &UploadQueueService::uploadProgress, this,
                                           &RecorderController::noteUploadProgress);
    m_uploadProcessingSubscription = connect(&m_uploadQueue, &UploadQueueService::processingChanged, this,
                                             &RecorderController::noteProcessingChanged);
}

void RecorderController::noteUploadProgress(const QString &recordingId, qint64 bytesSent, qint64 bytesTotal) {
    m_uploadProgress.insert(recordingId, UploadProgress{bytesSent, bytesTotal});
    // The PUT reports far more often than anyone can read: one notification per interval carries the
    // latest figures.
    if (!m_disposed && !m_progressNotifyTimer.isActive())
        m_progressNotifyTimer.start();
}

void RecorderController::noteProcessingChanged(const QString &recordingId, bool processing) {
    if (processing || !m_uploadProgress.remove(recordingId))
        return;
    m_recordingsModel.clearUploadProgress(recordingId);
    if (!m_disposed && !m_progressNotifyTimer.isActive())
        m_progressNotifyTimer.start();
}

} // namespace quillmarch
