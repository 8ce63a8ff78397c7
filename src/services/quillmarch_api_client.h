#pragma once

#include "models/auth_session.h"
#include "models/campaign_summary.h"
#include "models/chapter_status_snapshot.h"
#include "models/finalized_recording.h"
#include "models/presigned_audio_upload_session.h"
#include "platform/http_file_upload.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>

class QNetworkAccessManager;

namespace quillmarch {

// Called as the PUT body leaves: bytes sent so far and the file's size (the presigned PUT's own callback).
using UploadProgress = HttpUploadProgress;

// The system's only client of the Quillmarch service's HTTP API and of the storage behind its presigned
// upload URLs. It keeps nothing between calls: every call builds its own network access manager (no
// cookie jar, no cache, no connection shared with another call) from the session it is given, so a new
// sign-in counts from the next call on and any number of calls may run at once.
//
// Failures: HttpRequestError for the exchange (status error with its code and any Retry-After; a transport
// failure or an answer of the wrong shape without one), TypeError for a missing or mistyped key of an answer,
// FileSystemError for an upload file that cannot be read. Nothing is caught on the way.
class QuillmarchApiClient {
public:
    // Connections kept open across a run of reads (a poll over many chapters), so the run costs one
    // connection instead of one per read. Holds no cookies; made, used and destroyed on one thread, and
    // outlives every call it is given to.
    class KeptConnections {
    public:
        KeptConnections();
        ~KeptConnections();
        KeptConnections(const KeptConnections &) = delete;
        KeptConnections &operator=(const KeptConnections &) = delete;

    private:
        friend class QuillmarchApiClient;
        // Deleted later: the last answer of a run may end the run from inside one of its replies' signals.
        QNetworkAccessManager *m_manager;
    };

    // How long a request may make no progress at all (connecting, sending or receiving) before it fails
    // with a time-out. A slow but moving upload never times out.
    static constexpr std::chrono::milliseconds kDefaultInactivityTimeout{60'000};
    // Making a chapter may keep the service busy well past that before it answers, and a request given up
    // too early is sent again: POST /chapters waits this many times as long (5 minutes by default).
    static constexpr int kChapterCreationTimeoutFactor = 5;

    QuillmarchApiClient();
    explicit QuillmarchApiClient(std::chrono::milliseconds inactivityTimeout);
    // Tests lower both limits of the presigned PUT: the inactivity limit, and the slowest uplink the end of
    // an upload is waited out for (see HttpFileUploadLimits).
    QuillmarchApiClient(std::chrono::milliseconds inactivityTimeout, qint64 slowestUplinkBytesPerSecond);

    // GET /campaigns: the user's campaigns in the service's order.
    QCoro::Task<QList<CampaignSummary>> fetchCampaigns(AuthSession session) const;

    // POST /chapters/upload-url: where and how to upload a final recording named `fileName`.
    QCoro::Task<PresignedAudioUploadSession>
    createPresignedAudioUpload(AuthSession session, QString campaignId, QString fileName) const;

    // PUT of the file to a presigned URL, streamed from disk with its length announced, on a worker thread
    // of the call's own (HttpFileUpload). Sends the presigned headers in order and nothing of the system's
    // own but Content-Length. Progress arrives on the caller's thread a few times a second.
    QCoro::Task<void> uploadFileToPresignedUrl(QString filePath, HttpHeaderList headers, QString uploadUrl,
                                               UploadProgress onProgress = {}) const;

    // POST /chapters: a chapter of the campaign made from the audio at `audioUrl` (the upload's public URL).
    // A non-empty `idempotencyKey` goes out as the "Idempotency-Key" header: the service answers a second
    // request with the same key and campaign with the chapter the first one made, so a request whose
    // answer was lost can be sent again without making a second chapter. An answer whose id could not
    // name a chapter ("", ".", "..") is a TypeError, not a chapter.
    QCoro::Task<FinalizedRecording> createChapterFromUploadedAudio(AuthSession session, QString campaignId,
                                                                   QString fileName, QString audioUrl,
                                                                   QString idempotencyKey = {}) const;

    // GET /chapters/{chapterId}: the chapter's current status word; the answer's id is checked as above.
    // With `connections`, the request goes over them instead of a connection of its own.
    QCoro::Task<ChapterStatusSnapshot> getChapter(AuthSession session, QString campaignId, QString chapterId,
                                                  KeptConnections *connections = nullptr) const;

private:
    std::chrono::milliseconds m_inactivityTimeout;
    HttpFileUploadLimits m_uploadLimits;
};

} // namespace quillmarch
