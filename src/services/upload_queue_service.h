#pragma once

#include "models/auth_session.h"
#include "models/recording_manifest.h"
#include "models/recording_segment.h"
#include "models/recording_status.h"
#include "platform/errors.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <exception>

namespace quillmarch {

class Clock;
class QuillmarchApiClient;
class RecordingAssemblyService;
class RecordingDatabase;
class TelemetryService;
struct FinalizedRecording;
struct PreparedFinalAudio;

// A recording names a chapter that the service answers it does not have (deleted there, or never kept).
// Uploading the audio again would bring back a chapter someone may have removed on purpose, so the
// recording ends as failedFatal with this text and keeps its local audio for the person to remove.
class ChapterGoneError : public Error {
public:
    ChapterGoneError();
};

// Carries stopped recordings from the local database to chapters of the service: assembly, presigned
// upload, chapter creation, removal of the local audio. Every step is saved before the next one starts,
// so a crash or a lost connection always leaves a status the next pass resumes from. The queue itself is
// the set of rows waiting for upload; the only state kept here is which recordings are being processed
// right now, so that no recording is ever uploaded twice at the same time.
class UploadQueueService : public QObject {
    Q_OBJECT

public:
    UploadQueueService(RecordingDatabase &database, QuillmarchApiClient &apiClient,
                       RecordingAssemblyService &assembly, TelemetryService &telemetry, const Clock &clock,
                       QObject *parent = nullptr);

    // Takes one recording through the whole walk and returns its final manifest (complete, processing or
    // failedFatal). On failure the failure state is saved first and the error is raised again. Refuses,
    // with a StateError and without touching anything, a recording whose upload is already under way in
    // this run. A recording that already names a chapter (an earlier attempt made it, then failed) is not
    // uploaded again: its status is read from that chapter and the local audio removed; when the service
    // no longer has that chapter the recording is saved failedFatal and ChapterGoneError raised. Chapter
    // creation carries the recording's id as its idempotency key, so an attempt whose answer was lost
    // (time-out, crash) reaches the same chapter when it is made again.
    QCoro::Task<RecordingManifest> processRecording(RecordingManifest manifest, AuthSession session);

    // Processes every recording waiting for upload, least recently changed first, one after another.
    // Each is taken as it is stored when its turn comes; one that is no longer waiting by then (uploaded
    // by a retry, removed) is passed over, and one already being processed in this run is left to that
    // upload. The first failure ends the pass and reaches the caller; the recordings after it stay as
    // they are.
    QCoro::Task<QList<RecordingManifest>> processQueued(AuthSession session);

    // Finishes what a crash cut short after a chapter was saved: a recording whose chapter is stored
    // (processing, complete or failedFatal) but whose assembled-file fields are still set never got its
    // local audio removed, and no pass would ever take it up again. Its segment files, assembled file and
    // emptied folder are removed and the fields cleared. Looks at `recordings` (start-up's one read of
    // every recording) and answers the manifests it saved. A recording whose stored paths point outside its
    // folder is kept with every file (see keepRecordingWithOutsidePath) and the others go on. Fails with
    // the first other error.
    QCoro::Task<QList<RecordingManifest>> removeAudioLeftByUploads(QList<RecordingManifest> recordings);

    // When `failure` is an OutsidePathError: prints one line naming the recording and stores it, as it is
    // stored now, as failedRecoverable with the error's text, so the person sees why nothing happened to
    // it, and answers it as saved. Any other failure is left to the caller (nothing saved, no answer).
    QCoro::Task<std::optional<RecordingManifest>> keepRecordingWithOutsidePath(QString recordingId,
                                                                               std::exception_ptr failure);

    // True while processRecording runs for this recording id.
    bool isProcessing(const QString &recordingId) const { return m_inFlight.contains(recordingId); }
    QSet<QString> processingRecordingIds() const { return m_inFlight; }

    // "quillmarch-recorder-YYYYMMDD-hhmmss.m4a" from the start instant in local time, or
    // "quillmarch-recorder-<id>.m4a" for a recording without one.
    static QString fallbackUploadFileName(const RecordingManifest &manifest);

    // A failure the network may heal by itself: any HTTP failure without a response, or a connection
    // failure or time-out.
    static bool isTransientNetworkError(const std::exception_ptr &error);
    // The text stored as the recording's failure message.
    static QString describeFailure(const std::exception_ptr &error);

Q_SIGNALS:
    // The PUT of a recording's final audio advanced. Emitted from the event loop as the bytes go out.
    void uploadProgress(const QString &recordingId, qint64 bytesSent, qint64 bytesTotal);
    // A recording's processing began or ended in this run.
    void processingChanged(const QString &recordingId, bool processing);

private:
    // One printed line per recording and run for a row whose paths point outside its folder.
    void reportOutsidePath(const QString &recordingId, const QString &text);
    QCoro::Task<RecordingManifest> walk(RecordingManifest manifest, AuthSession session);
    QCoro::Task<FinalizedRecording> uploadFinalAudio(PreparedFinalAudio prepared, RecordingManifest manifest,
                                                     AuthSession session);
    // Deletes the recording's local audio (segments, assembled file, emptied folder) and saves the
    // assembled-file fields cleared.
    QCoro::Task<RecordingManifest> removeLocalAudio(RecordingManifest current,
                                                    QList<RecordingSegment> segments);
    QCoro::Task<RecordingManifest> save(RecordingManifest current, ManifestChanges changes);

    RecordingDatabase &m_database;
    QuillmarchApiClient &m_apiClient;
    RecordingAssemblyService &m_assembly;
    TelemetryService &m_telemetry;
    const Clock &m_clock;
    QSet<QString> m_inFlight;
    QSet<QString> m_reportedOutsidePaths;
    // Recording id -> chapter made for it whose id has not reached the database yet.
    QHash<QString, QString> m_chaptersNotSaved;
};

} // namespace quillmarch
