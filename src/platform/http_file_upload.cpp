#include "platform/http_file_upload.h"

#include "platform/errors.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace quillmarch {

namespace {

using Kind = HttpRequestError::Kind;
using Clock = std::chrono::steady_clock;

// How often the worker looks at the transfer when the socket is quiet: the time-outs' resolution and the
// longest a stop can wait for the worker to notice it (a stop also wakes the worker at once).
constexpr std::chrono::milliseconds kLookInterval{100};
// Progress reaches the caller at most this often.
constexpr std::chrono::milliseconds kProgressInterval{200};
// Bytes per read from the file and per write to the socket. Larger than libcurl's 64 KiB default: an
// upload of hundreds of megabytes then costs a sixteenth of the wake-ups and system calls.
constexpr long kUploadBufferBytes = 1048576L;
// Used for the drain allowance when the socket's send buffer cannot be read: Linux's largest default.
constexpr qint64 kAssumedSendBufferBytes = 4 * 1024 * 1024;
// The most of an answer (status line, headers and body) that counts: a storage's answer to a PUT is a few
// hundred bytes. What a server sends beyond this is dropped and is not progress.
constexpr qint64 kAnswerCapBytes = 64 * 1024;

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

QString describeRequest(const QUrl &url) {
    return QStringLiteral("PUT ") +
           url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

// RFC 9110 token characters: anything else in a header name would change the request's shape.
bool isHeaderName(const QByteArray &name) {
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !name.isEmpty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               kSymbols.find(c) != std::string_view::npos;
    });
}

bool isHeaderValue(const QByteArray &value) {
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

// Bytes written to the socket that its peer has not acknowledged yet, where the system tells.
std::optional<qint64> unacknowledgedBytes(curl_socket_t socket) {
#if defined(__linux__)
    int queued = 0;
    if (ioctl(socket, SIOCOUTQ, &queued) == 0)
        return queued;
#elif defined(SO_NWRITE)
    int queued = 0;
    socklen_t length = sizeof queued;
    if (getsockopt(socket, SOL_SOCKET, SO_NWRITE, &queued, &length) == 0)
        return queued;
#else
    Q_UNUSED(socket);
#endif
    return std::nullopt;
}

qint64 sendBufferBytes(std::optional<curl_socket_t> socket) {
    int bytes = 0;
    socklen_t length = sizeof bytes;
    if (socket && getsockopt(*socket, SOL_SOCKET, SO_SNDBUF, &bytes, &length) == 0 && bytes > 0)
        return bytes;
    return kAssumedSendBufferBytes;
}

// One look at a running transfer.
struct Sample {
    // The request line and headers are on their way: connecting (and the TLS handshake) is over.
    bool requestStarted = false;
    qint64 bodySent = 0;
    // Of what was written to the socket, what the peer has not acknowledged; unknown when not asked.
    std::optional<qint64> unacknowledged;
    qint64 answerBytes = 0;
};

// The status code of an HTTP/1.x status line, 0 when it has none.
long statusCodeOf(const QByteArray &statusLine) {
    const QList<QByteArray> words = statusLine.split(' ');
    bool ok = false;
    const long code = words.size() >= 2 ? words.at(1).toLong(&ok) : 0;
    return ok ? code : 0;
}

// Tells when a transfer has gone too long without progress, and which time-out that is. Progress is any
// body byte leaving this process, any byte leaving the socket's send queue once the body is all in it, and
// any byte of the answer. Connecting is libcurl's to time.
//
// Once the whole body is in the kernel, the send buffer may hold megabytes that a slow uplink takes
// minutes to carry, and the server answers only after the last of them: the answer is then awaited for the
// buffer's drain time at the slowest uplink allowed for, on top of the inactivity limit.
//
// Once the whole body is sent and the answer has begun, the answer has the inactivity limit in all to end,
// however its bytes trickle: an answer that never ends must not hold the upload queue.
class StallWatch {
public:
    StallWatch(HttpFileUploadLimits limits, qint64 bodySize, Clock::time_point now)
        : m_limits(limits)
        , m_bodySize(bodySize)
        , m_lastProgress(now) {}

    std::optional<Kind> look(Clock::time_point now, const Sample &sample,
                             const std::function<qint64()> &sendBuffer) {
        const bool progressed = !sample.requestStarted || sample.bodySent != m_last.bodySent ||
                                sample.answerBytes != m_last.answerBytes ||
                                (sample.unacknowledged && m_last.unacknowledged &&
                                 *sample.unacknowledged < *m_last.unacknowledged);
        if (progressed || (sample.unacknowledged && !m_last.unacknowledged))
            m_last = sample;
        if (progressed)
            m_lastProgress = now;
        if (sample.requestStarted && sample.bodySent >= m_bodySize && !m_drainAllowance) {
            const qint64 rate = std::max<qint64>(m_limits.slowestUplinkBytesPerSecond, 1);
            m_drainAllowance = std::chrono::milliseconds(sendBuffer() * 1000 / rate);
        }
        if (sample.requestStarted && sample.bodySent >= m_bodySize && sample.answerBytes > 0 &&
            !m_answerStarted)
            m_answerStarted = now;
        if (m_answerStarted && now - *m_answerStarted >= m_limits.inactivity) {
            m_answerOverran = true;
            return Kind::ReceiveTimeout;
        }
        if (now - m_lastProgress < limit())
            return std::nullopt;
        const bool bodyStillHere = sample.bodySent < m_bodySize || sample.unacknowledged.value_or(0) > 0;
        return sample.answerBytes == 0 && bodyStillHere ? Kind::SendTimeout : Kind::ReceiveTimeout;
    }

    std::chrono::milliseconds limit() const {
        return m_limits.inactivity + m_drainAllowance.value_or(std::chrono::milliseconds(0));
    }

    // The last time-out was the answer's own limit, not a stall.
    bool answerOverran() const { return m_answerOverran; }

private:
    HttpFileUploadLimits m_limits;
    qint64 m_bodySize;
    Clock::time_point m_lastProgress;
    Sample m_last;
    std::optional<std::chrono::milliseconds> m_drainAllowance;
    std::optional<Clock::time_point> m_answerStarted;
    bool m_answerOverran = false;
};

} // namespace

// How a transfer ended, as the worker saw it.
struct HttpFileUpload::Outcome {
    CURLcode code = CURLE_OK;
    // The answer's status and reason phrase; 0 when no answer arrived.
    long status = 0;
    QByteArray reason;
    long systemError = 0;
    QByteArray curlMessage;
    std::optional<Kind> timedOut;
    std::chrono::milliseconds waited{0};
    // The time-out was the answer not ending within its limit, though bytes may have kept coming.
    bool answerOverran = false;
    // Body bytes libcurl handed to the connection before the transfer ended.
    qint64 bodySent = 0;
    bool cancelled = false;
    // Why the file could not be read to its end.
    QString fileError;
};

// The worker's side of one transfer: what libcurl's callbacks read and write.
struct HttpFileUpload::Transfer {
    int file = -1;
    qint64 remaining = 0;
    qint64 size = 0;
    QString fileError;
    QByteArray statusLine;
    // The headers of a final answer (not 1xx) have all arrived.
    bool finalAnswer = false;
    // Answer bytes up to kAnswerCapBytes; the rest is not progress.
    qint64 answerBytes = 0;
    std::vector<curl_socket_t> sockets;

    static size_t readBody(char *buffer, size_t size, size_t count, void *data) {
        auto *transfer = static_cast<Transfer *>(data);
        const size_t wanted =
            static_cast<size_t>(std::min<qint64>(qint64(size * count), transfer->remaining));
        if (wanted == 0)
            return 0;
        ssize_t got = 0;
        do {
            got = ::read(transfer->file, buffer, wanted);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            transfer->fileError = QString::fromLocal8Bit(std::strerror(errno));
            return CURL_READFUNC_ABORT;
        }
        if (got == 0) {
            // The length was announced up front; a file cut short meanwhile cannot keep that promise.
            transfer->fileError = QStringLiteral("the file ended after %1 of %2 bytes")
                                      .arg(transfer->size - transfer->remaining)
                                      .arg(transfer->size);
            return CURL_READFUNC_ABORT;
        }
        transfer->remaining -= got;
        return static_cast<size_t>(got);
    }

    static size_t takeHeader(char *buffer, size_t size, size_t count, void *data) {
        auto *transfer = static_cast<Transfer *>(data);
        const size_t length = size * count;
        const QByteArray line(buffer, qsizetype(std::min<size_t>(length, size_t(kAnswerCapBytes))));
        if (line.startsWith("HTTP/"))
            transfer->statusLine = line.trimmed();
        else if (line == "\r\n" || line == "\n")
            transfer->finalAnswer = statusCodeOf(transfer->statusLine) >= 200;
        transfer->countAnswer(length);
        return length;
    }

    // The answer's body is not needed; up to the cap it counts as progress.
    static size_t takeBody(char *, size_t size, size_t count, void *data) {
        static_cast<Transfer *>(data)->countAnswer(size * count);
        return size * count;
    }

    void countAnswer(size_t bytes) {
        answerBytes = std::min<qint64>(answerBytes + qint64(std::min<size_t>(bytes, size_t(kAnswerCapBytes))),
                                       kAnswerCapBytes);
    }

    static int noteSocket(void *data, curl_socket_t socket, curlsocktype) {
        static_cast<Transfer *>(data)->sockets.push_back(socket);
        return CURL_SOCKOPT_OK;
    }

    static int closeSocket(void *data, curl_socket_t socket) {
        auto &sockets = static_cast<Transfer *>(data)->sockets;
        sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
        return ::close(socket);
    }

    // The connection's socket once libcurl has settled on one (it may try several addresses at once).
    std::optional<curl_socket_t> socket() const {
        if (sockets.size() != 1)
            return std::nullopt;
        return sockets.front();
    }
};

void HttpFileUpload::initializeLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            qFatal("libcurl could not be initialised");
    });
}

HttpFileUpload::HttpFileUpload(HttpFileUploadRequest request, HttpFileUploadLimits limits)
    : m_request(std::move(request))
    , m_limits(limits)
    , m_transfer(std::make_unique<Transfer>())
    , m_outcome(std::make_unique<Outcome>()) {
    initializeLibrary();
    for (const auto &[name, value] : std::as_const(m_request.headers)) {
        if (!isHeaderName(name) || !isHeaderValue(value))
            throw HttpRequestError(
                Kind::Other, std::nullopt,
                QStringLiteral("The header \"%1\" cannot be sent as it is.").arg(QString::fromUtf8(name)));
    }
    const QByteArray path = QFile::encodeName(m_request.filePath);
    // The queue took this path from the recording's own folder; a link put in its place since is not
    // followed.
    m_file = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat status {};
    if (m_file < 0 || ::fstat(m_file, &status) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        if (m_file >= 0)
            ::close(m_file);
        throw FileSystemError(QStringLiteral("open"), m_request.filePath, reason);
    }
    // Only a regular file has a length to announce up front.
    if (!S_ISREG(status.st_mode)) {
        ::close(m_file);
        throw FileSystemError(QStringLiteral("open"), m_request.filePath,
                              QStringLiteral("Not a regular file"));
    }
    m_size = status.st_size;
    m_multi = curl_multi_init();
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &HttpFileUpload::stop);
}

HttpFileUpload::~HttpFileUpload() {
    stop();
    curl_multi_cleanup(m_multi);
    ::close(m_file);
}

void HttpFileUpload::start() {
    if (m_worker.joinable() || m_finished)
        return;
    m_worker = std::thread([this] { run(); });
}

void HttpFileUpload::stop() {
    if (!m_worker.joinable())
        return;
    m_stopRequested = true;
    curl_multi_wakeup(m_multi);
    m_worker.join();
}

void HttpFileUpload::rethrowFailure() const {
    if (m_failure)
        std::rethrow_exception(m_failure);
}

void HttpFileUpload::reportProgress(qint64 sent) {
    QMetaObject::invokeMethod(
        this, [this, sent] { Q_EMIT progress(sent, m_size); }, Qt::QueuedConnection);
}

void HttpFileUpload::run() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "quillmarch-put");
#elif defined(__APPLE__)
    pthread_setname_np("quillmarch-put");
#endif
    Transfer &transfer = *m_transfer;
    transfer.file = m_file;
    transfer.remaining = m_size;
    transfer.size = m_size;
    Outcome &outcome = *m_outcome;

    // libcurl would add "Expect: 100-continue" and "Accept: */*" by itself; an empty value leaves a header
    // out, and a custom Content-Length takes the place of libcurl's own, so the list below is the request.
    curl_slist *headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, "Accept:");
    for (const auto &[name, value] : std::as_const(m_request.headers)) {
        // "Name:" alone would drop the header; "Name;" is libcurl's way of sending it with an empty value.
        const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
        headers = curl_slist_append(headers, line.constData());
    }

    char errorText[CURL_ERROR_SIZE] = {};
    CURL *easy = curl_easy_init();
    const QByteArray url = m_request.url.toEncoded();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(m_size));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::readBody);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::takeHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::takeBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Transfer::noteSocket);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::closeSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    // The storage's address is used as given: no proxy from the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Nothing is shared between calls: the connection closes with the transfer.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(m_limits.inactivity.count()));
    curl_multi_add_handle(m_multi, easy);

    StallWatch watch(m_limits, m_size, Clock::now());
    const auto sendBuffer = [&transfer] { return sendBufferBytes(transfer.socket()); };
    qint64 reportedSent = 0;
    Clock::time_point nextReport = Clock::now();
    for (;;) {
        int running = 0;
        const CURLMcode performed = curl_multi_perform(m_multi, &running);
        curl_off_t sent = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        const Clock::time_point now = Clock::now();
        if (sent != reportedSent && (now >= nextReport || sent == m_size)) {
            reportedSent = sent;
            nextReport = now + kProgressInterval;
            reportProgress(sent);
        }
        if (performed != CURLM_OK) {
            outcome.code = CURLE_FAILED_INIT;
            outcome.curlMessage = curl_multi_strerror(performed);
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (CURLMsg *message = curl_multi_info_read(m_multi, &queued)) {
                if (message->msg == CURLMSG_DONE)
                    outcome.code = message->data.result;
            }
            break;
        }
        if (m_stopRequested) {
            outcome.cancelled = true;
            break;
        }
        // A final answer while the body is still going out: whatever it says, the storage does not have
        // the file, and waiting for the rest of the body to leave only holds the queue.
        if (transfer.finalAnswer && sent < m_size)
            break;
        curl_off_t requestStarted = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &requestStarted);
        Sample sample{requestStarted > 0, sent, std::nullopt, transfer.answerBytes};
        if (sent >= m_size && transfer.socket())
            sample.unacknowledged = unacknowledgedBytes(*transfer.socket());
        if (const std::optional<Kind> timedOut = watch.look(now, sample, sendBuffer)) {
            outcome.timedOut = timedOut;
            outcome.answerOverran = watch.answerOverran();
            outcome.waited = watch.answerOverran() ? m_limits.inactivity : watch.limit();
            break;
        }
        curl_multi_poll(m_multi, nullptr, 0, int(kLookInterval.count()), nullptr);
    }

    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
    curl_off_t bodySent = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &bodySent);
    outcome.bodySent = qint64(bodySent);
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &outcome.systemError);
    if (outcome.status > 0)
        outcome.reason = transfer.statusLine.split(' ').mid(2).join(' ');
    outcome.curlMessage = outcome.curlMessage.isEmpty() ? QByteArray(errorText) : outcome.curlMessage;
    if (outcome.curlMessage.isEmpty() && outcome.code != CURLE_OK)
        outcome.curlMessage = curl_easy_strerror(outcome.code);
    outcome.fileError = transfer.fileError;
    curl_multi_remove_handle(m_multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);

    QMetaObject::invokeMethod(
        this, [this] { finishOnOwnThread(); }, Qt::QueuedConnection);
}

// How libcurl's results read as HttpRequestError kinds. An answer with a status outside 200..299 is a
// status error with that code, whatever else went wrong; every row below is for transfers without one.
//
//   libcurl result                                          kind                  message
//   ------------------------------------------------------  --------------------  ----------------------
//   COULDNT_RESOLVE_HOST                                    connection failure    Host <host> not found
//   COULDNT_CONNECT                                         connection failure    Connection refused, or
//                                                                                 libcurl's text
//   SEND_ERROR, RECV_ERROR, GOT_NOTHING, PARTIAL_FILE       connection failure    Connection closed
//   OPERATION_TIMEDOUT (only connecting is timed by it)     connect time-out      ... without progress
//   the worker's own time-outs                              send or receive       ... without progress
//   an answer that has not ended within the inactivity limit receive              ... did not end within
//   a 2xx answer before the whole body was sent              other                 ... answered before the
//                                                                                 whole file was sent
//   SSL_*, PEER_FAILED_VERIFICATION                         other                 SSL handshake failed: ...
//   a stop                                                  other                 Operation canceled
//   anything else                                           other                 libcurl's text
void HttpFileUpload::finishOnOwnThread() {
    if (m_worker.joinable())
        m_worker.join();
    const Outcome &outcome = *m_outcome;
    const QString description = describeRequest(m_request.url);
    const auto fail = [&](Kind kind, const QString &message) {
        m_failure = std::make_exception_ptr(
            HttpRequestError(kind, std::nullopt, QStringLiteral("%1 failed: %2").arg(description, message)));
    };
    const auto timeOut = [&](Kind kind, std::chrono::milliseconds after) {
        fail(kind, QStringLiteral("%1 after %2 ms without progress")
                       .arg(HttpRequestError::kindName(kind))
                       .arg(after.count()));
    };

    if (outcome.status > 0 && (outcome.status < 200 || outcome.status > 299)) {
        const QString reason = QString::fromLatin1(outcome.reason).trimmed();
        m_failure = std::make_exception_ptr(HttpRequestError(Kind::StatusError, int(outcome.status),
                                                             QStringLiteral("%1 answered HTTP %2 %3")
                                                                 .arg(description)
                                                                 .arg(outcome.status)
                                                                 .arg(reason)
                                                                 .trimmed()));
    } else if (!outcome.fileError.isEmpty()) {
        m_failure = std::make_exception_ptr(
            FileSystemError(QStringLiteral("read"), m_request.filePath, outcome.fileError));
    } else if (outcome.status > 0 && outcome.bodySent < m_size) {
        // A success that came before the storage could have had the whole file is no success: the queue
        // keeps the file and tries again.
        fail(Kind::Other,
             QStringLiteral("the storage answered before the whole file was sent (%1 of %2 bytes)")
                 .arg(outcome.bodySent)
                 .arg(m_size));
    } else if (outcome.cancelled) {
        fail(Kind::Other, QStringLiteral("Operation canceled"));
    } else if (outcome.timedOut && outcome.answerOverran) {
        fail(*outcome.timedOut, QStringLiteral("%1: the answer did not end within %2 ms")
                                    .arg(HttpRequestError::kindName(*outcome.timedOut))
                                    .arg(outcome.waited.count()));
    } else if (outcome.timedOut) {
        timeOut(*outcome.timedOut, outcome.waited);
    } else if (outcome.code != CURLE_OK || outcome.status == 0) {
        QString message = QString::fromUtf8(outcome.curlMessage).trimmed();
        // Error texts reach the screen; a presigned URL's query is its credential.
        message.replace(QString::fromUtf8(m_request.url.toEncoded()), description.mid(4));
        switch (outcome.code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            fail(Kind::ConnectionFailure, QStringLiteral("Host %1 not found").arg(m_request.url.host()));
            break;
        case CURLE_COULDNT_CONNECT:
            fail(Kind::ConnectionFailure,
                 outcome.systemError == ECONNREFUSED ? QStringLiteral("Connection refused") : message);
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            fail(Kind::ConnectionFailure, QStringLiteral("Connection closed"));
            break;
        case CURLE_OPERATION_TIMEDOUT:
            timeOut(Kind::ConnectTimeout, m_limits.inactivity);
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_PEER_FAILED_VERIFICATION:
            fail(Kind::Other, QStringLiteral("SSL handshake failed: ") + message);
            break;
        default:
            fail(Kind::Other, message);
            break;
        }
    }
    m_finished = true;
    Q_EMIT finished();
}

QCoro::Task<void> HttpFileUpload::put(HttpFileUploadRequest request, HttpFileUploadLimits limits,
                                      HttpUploadProgress onProgress) {
    // The coroutine resumes inside the upload's finished signal, so the upload goes away only after that
    // signal has returned.
    const std::unique_ptr<HttpFileUpload, DeleteLater> upload(new HttpFileUpload(std::move(request), limits));
    if (onProgress)
        connect(upload.get(), &HttpFileUpload::progress, upload.get(), std::move(onProgress));
    upload->start();
    co_await qCoro(upload.get(), &HttpFileUpload::finished);
    upload->rethrowFailure();
}

} // namespace quillmarch
