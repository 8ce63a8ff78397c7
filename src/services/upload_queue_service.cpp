#include "services/upload_queue_service.h"

#include "models/chapter_status.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "platform/recording_folder.h"
#include "services/quillmarch_api_client.h"
#include "services/recording_assembly_service.h"
#include "services/recording_database.h"
#include "services/telemetry_service.h"

#include <QDateTime>

#include <utility>

namespace quillmarch {

namespace {

QString twoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

Json failurePayload(const QString &recordingId, const QString &failureText) {
    Json payload = Json::object();
    payload["recordingId"] = toStdString(recordingId);
    payload["error"] = toStdString(failureText);
    return payload;
}

bool isChapterGone(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const ChapterGoneError &) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isOutsidePath(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const OutsidePathError &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

ChapterGoneError::ChapterGoneError()
    : Error(QStringLiteral("Quillmarch no longer has the chapter of this recording. The audio is still on "
                           "this computer; remove the local backup when you no longer need it.")) {}

UploadQueueService::UploadQueueService(RecordingDatabase &database, QuillmarchApiClient &apiClient,
                                       RecordingAssemblyService &assembly, TelemetryService &telemetry,
                                       const Clock &clock, QObject *parent)
    : QObject(parent)
    , m_database(database)
    , m_apiClient(apiClient)
    , m_assembly(assembly)
    , m_telemetry(telemetry)
    , m_clock(clock) {}

QCoro::Task<RecordingManifest> UploadQueueService::processRecording(RecordingManifest manifest,
                                                                    AuthSession session) {
    const QString recordingId = manifest.id;
    // Checked and marked before the first await, so two callers in the same turn of the event loop cannot
    // both get through.
    if (m_inFlight.contains(recordingId))
        throw StateError(QStringLiteral("This recording is already being uploaded."));
    m_inFlight.insert(recordingId);
    Q_EMIT processingChanged(recordingId, true);

    std::exception_ptr failure;
    RecordingManifest result;
    try {
        result = co_await walk(std::move(manifest), std::move(session));
    } catch (...) {
        failure = std::current_exception();
    }
    m_inFlight.remove(recordingId);
    Q_EMIT processingChanged(recordingId, false);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<QList<RecordingManifest>> UploadQueueService::processQueued(AuthSession session) {
    const QList<RecordingManifest> waiting = co_await m_database.getRecordingsForUpload();
    QList<RecordingManifest> results;
    for (const RecordingManifest &listed : waiting) {
        // By the time a pass reaches a recording, a retry or another pass may have uploaded it, or the
        // user may have removed it: taking the list as read at the start would upload it a second time
        // (a second chapter) or bring it back. Only a recording that is still waiting goes, as it is
        // stored now.
        const std::optional<RecordingManifest> current = co_await m_database.getRecording(listed.id);
        if (!current || !isUploadPendingStatus(current->status))
            continue;
        // Its upload is already under way in this run (started by the user or another pass).
        if (m_inFlight.contains(listed.id))
            continue;
        auto upload = processRecording(*current, session);
        results.append(co_await std::move(upload));
    }
    co_return results;
}

QCoro::Task<QList<RecordingManifest>>
UploadQueueService::removeAudioLeftByUploads(QList<RecordingManifest> recordings) {
    QList<RecordingManifest> saved;
    for (const RecordingManifest &recording : std::as_const(recordings)) {
        const bool heldByTheService = recording.status == RecordingStatus::processing ||
                                      recording.status == RecordingStatus::complete ||
                                      recording.status == RecordingStatus::failedFatal;
        if (!heldByTheService || !recording.chapterId || recording.chapterId->isEmpty() ||
            !recording.assembledFilePath || m_inFlight.contains(recording.id))
            continue;
        const QList<RecordingSegment> segments = co_await m_database.segmentsForRecording(recording.id);
        std::exception_ptr failure;
        try {
            saved.append(co_await removeLocalAudio(recording, segments));
        } catch (const OutsidePathError &) {
            failure = std::current_exception();
        }
        if (failure) {
            if (std::optional<RecordingManifest> kept =
                    co_await keepRecordingWithOutsidePath(recording.id, failure))
                saved.append(*kept);
        }
    }
    co_return saved;
}

QCoro::Task<std::optional<RecordingManifest>>
UploadQueueService::keepRecordingWithOutsidePath(QString recordingId, std::exception_ptr failure) {
    QString text;
    try {
        std::rethrow_exception(failure);
    } catch (const OutsidePathError &error) {
        text = error.text();
    } catch (...) {
        co_return std::nullopt;
    }
    reportOutsidePath(recordingId, text);
    const std::optional<RecordingManifest> stored = co_await m_database.getRecording(recordingId);
    if (!stored)
        co_return std::nullopt;
    ManifestChanges failed;
    failed.status = RecordingStatus::failedRecoverable;
    failed.failureMessage = text;
    co_return co_await save(*stored, failed);
}

void UploadQueueService::reportOutsidePath(const QString &recordingId, const QString &text) {
    // The queue retries a failed recording on every pass; the console hears of it once a run.
    if (m_reportedOutsidePaths.contains(recordingId))
        return;
    m_reportedOutsidePaths.insert(recordingId);
    printConsoleLine(
        QStringLiteral("Quillmarch Recorder left recording %1 as it is: %2").arg(recordingId, text));
}

QCoro::Task<RecordingManifest> UploadQueueService::walk(RecordingManifest manifest, AuthSession session) {
    ManifestChanges starting;
    starting.status = RecordingStatus::preparingUpload;
    starting.failureMessage = Change<QString>::clear();
    // A failure of this first save reaches the caller with nothing else done.
    RecordingManifest current = co_await save(manifest, starting);

    std::exception_ptr failure;
    try {
        const QList<RecordingSegment> segments = co_await m_database.segmentsForRecording(current.id);

        FinalizedRecording finalized;
        std::optional<QString> madeChapter = current.chapterId;
        if (!madeChapter || madeChapter->isEmpty())
            madeChapter = m_chaptersNotSaved.value(current.id);
        if (madeChapter && !madeChapter->isEmpty()) {
            // An earlier attempt made the chapter and failed afterwards (saving its id, removing the local
            // audio, or logging it). The service holds this recording already: uploading it again would
            // make a second chapter of the same session, so finish from the chapter as it stands.
            std::optional<ChapterStatusSnapshot> chapter;
            try {
                auto read = m_apiClient.getChapter(session, manifest.campaignId, *madeChapter);
                chapter = co_await std::move(read);
            } catch (const HttpRequestError &error) {
                if (error.statusCode() == 404)
                    throw ChapterGoneError();
                throw;
            }
            finalized = FinalizedRecording{chapter->id, chapter->status};
        } else {
            const PreparedFinalAudio prepared = co_await m_assembly.prepareFinalAudio(current, segments);

            ManifestChanges assembled;
            assembled.assembledFilePath = prepared.filePath;
            assembled.assembledByteLength = prepared.byteLength;
            assembled.assembledSha256 = prepared.sha256;
            current = co_await save(current, assembled);

            ManifestChanges uploading;
            uploading.status = RecordingStatus::uploading;
            current = co_await save(current, uploading);

            finalized = co_await uploadFinalAudio(prepared, manifest, session);
            // Kept until the id is saved: when the database refuses the save (another program holding
            // its lock past the wait), the next attempt in this run reads this chapter instead of making
            // another one.
            m_chaptersNotSaved.insert(current.id, finalized.chapterId);
        }

        ManifestChanges created;
        created.status = recordingStatusForChapterStatus(finalized.chapterStatus);
        created.chapterId = finalized.chapterId;
        created.failureMessage = Change<QString>::clear();
        current = co_await save(current, created);
        m_chaptersNotSaved.remove(current.id);

        // The service holds the audio now, whatever it makes of it, so the local copy goes for every
        // chapter status.
        current = co_await removeLocalAudio(current, segments);

        Json payload = Json::object();
        payload["recordingId"] = toStdString(current.id);
        payload["chapterId"] = toStdString(finalized.chapterId);
        payload["chapterStatus"] = toStdString(finalized.chapterStatus);
        co_await m_telemetry.track(TelemetryEvent::uploadCompleted, payload);
        co_return current;
    } catch (...) {
        failure = std::current_exception();
    }

    const bool transient = isTransientNetworkError(failure);
    const QString failureText = describeFailure(failure);
    if (isOutsidePath(failure))
        reportOutsidePath(current.id, failureText);
    // `current` is the last copy that reached the database, so whatever was already stored (assembled
    // file, chapter id) survives into the failure state.
    ManifestChanges failed;
    failed.status = isChapterGone(failure) ? RecordingStatus::failedFatal
                    : transient            ? RecordingStatus::waitingForNetwork
                                           : RecordingStatus::failedRecoverable;
    failed.failureMessage = failureText;
    current = co_await save(current, failed);
    const Json payload = failurePayload(current.id, failureText);
    co_await m_telemetry.track(
        transient ? TelemetryEvent::uploadRetried : TelemetryEvent::uploadFailedTerminal, payload);
    std::rethrow_exception(failure);
}

QCoro::Task<FinalizedRecording> UploadQueueService::uploadFinalAudio(PreparedFinalAudio prepared,
                                                                     RecordingManifest manifest,
                                                                     AuthSession session) {
    // One name for all three calls: the chapter is created from the very object that was uploaded.
    const QString fileName = fallbackUploadFileName(manifest);
    const PresignedAudioUploadSession target =
        co_await m_apiClient.createPresignedAudioUpload(session, manifest.campaignId, fileName);
    const QString recordingId = manifest.id;
    auto reportProgress = [this, recordingId](qint64 bytesSent, qint64 bytesTotal) {
        Q_EMIT uploadProgress(recordingId, bytesSent, bytesTotal);
    };
    co_await m_apiClient.uploadFileToPresignedUrl(prepared.filePath, target.headers, target.uploadUrl,
                                                  std::move(reportProgress));
    // The recording's id as the idempotency key: whichever attempt at this recording reaches the service,
    // it gets the one chapter made for it.
    co_return co_await m_apiClient.createChapterFromUploadedAudio(session, manifest.campaignId, fileName,
                                                                  target.publicUrl, manifest.id);
}

QCoro::Task<RecordingManifest> UploadQueueService::removeLocalAudio(RecordingManifest current,
                                                                    QList<RecordingSegment> segments) {
    co_await m_assembly.deleteLocalArtifacts(current, segments);
    ManifestChanges cleared;
    cleared.assembledFilePath = Change<QString>::clear();
    cleared.assembledByteLength = Change<qint64>::clear();
    cleared.assembledSha256 = Change<QString>::clear();
    co_return co_await save(current, cleared);
}

QCoro::Task<RecordingManifest> UploadQueueService::save(RecordingManifest current, ManifestChanges changes) {
    RecordingManifest next = current.copyWith(m_clock.now(), changes);
    co_await m_database.upsertRecording(next);
    co_return next;
}

QString UploadQueueService::fallbackUploadFileName(const RecordingManifest &manifest) {
    if (!manifest.startedAt)
        return QStringLiteral("quillmarch-recorder-") + manifest.id + QStringLiteral(".m4a");
    const QDateTime local =
        QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch(*manifest.startedAt), Qt::LocalTime);
    const QDate date = local.date();
    const QTime time = local.time();
    return QStringLiteral("quillmarch-recorder-%1%2%3-%4%5%6.m4a")
        .arg(QStringLiteral("%1").arg(date.year(), 4, 10, QLatin1Char('0')), twoDigits(date.month()),
             twoDigits(date.day()), twoDigits(time.hour()), twoDigits(time.minute()),
             twoDigits(time.second()));
}

bool UploadQueueService::isTransientNetworkError(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpRequestError &httpError) {
        if (!httpError.statusCode())
            return true;
        switch (httpError.kind()) {
        case HttpRequestError::Kind::ConnectionFailure:
        case HttpRequestError::Kind::ConnectTimeout:
        case HttpRequestError::Kind::SendTimeout:
        case HttpRequestError::Kind::ReceiveTimeout:
            return true;
        case HttpRequestError::Kind::StatusError:
        case HttpRequestError::Kind::Other:
            return false;
        }
        return false;
    } catch (...) {
        return false;
    }
}

QString UploadQueueService::describeFailure(const std::exception_ptr &error) {
    if (isTransientNetworkError(error))
        return QStringLiteral(
            "Recording saved locally. Upload will resume when your internet connection is back.");
    try {
        std::rethrow_exception(error);
    } catch (const HttpRequestError &httpError) {
        if (httpError.statusCode())
            return QStringLiteral("Quillmarch API request failed with HTTP %1.").arg(*httpError.statusCode());
        if (!httpError.message().isEmpty())
            return httpError.message();
        return httpError.text();
    } catch (const Error &ownError) {
        return ownError.text();
    } catch (const std::exception &other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
        return QStringLiteral("Unknown error.");
    }
}

} // namespace quillmarch
