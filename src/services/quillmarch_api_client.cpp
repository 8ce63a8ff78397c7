#include "services/quillmarch_api_client.h"

#include "models/chapter_status.h"
#include "platform/errors.h"
#include "platform/http_file_upload.h"
#include "platform/json.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QUrl>

#include <memory>
#include <optional>
#include <utility>

namespace quillmarch {

namespace {

using Kind = HttpRequestError::Kind;

const QByteArray kMimeType = QByteArrayLiteral("audio/mp4");

// What was seen of a running request, to tell in which phase a time-out struck.
struct Progress {
    qint64 bodyLength = 0;
    qint64 bodySent = 0;
    // The request line and headers went out (Qt says so once they are written, before the body).
    bool requestSent = false;
};

// A finished exchange whose status is in 200..299.
struct Answer {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

// How Qt's network errors become HttpRequestError kinds. A reply that carries an HTTP status outside
// 200..299 is a status error with that code, whatever Qt's error says; every row below is for replies
// without a usable response, so they carry no status code.
//
//   QNetworkReply::NetworkError                                  kind
//   -----------------------------------------------------------  ------------------------------------
//   ConnectionRefusedError, RemoteHostClosedError,               connection failure
//   HostNotFoundError, TemporaryNetworkFailureError,
//   NetworkSessionFailedError, UnknownNetworkError,
//   ProxyConnectionRefusedError, ProxyConnectionClosedError,
//   ProxyNotFoundError
//   TimeoutError, ProxyTimeoutError, OperationCanceledError      by the phase it struck in:
//     (the transfer time-out aborts a request that made no        nothing sent yet -> connect time-out,
//     progress for the whole inactivity time-out)                 body not all sent -> send time-out,
//                                                                 whole request sent -> receive time-out
//   SslHandshakeFailedError and the other TLS errors,            other
//   ProtocolUnknownError, ProtocolFailure, content and
//   server errors without a status, anything else
Kind kindForNetworkError(QNetworkReply::NetworkError error, const Progress &progress) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
        return Kind::ConnectionFailure;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::OperationCanceledError:
        // Nothing here cancels a reply but the transfer time-out.
        if (!progress.requestSent && progress.bodySent == 0)
            return Kind::ConnectTimeout;
        return progress.bodySent < progress.bodyLength ? Kind::SendTimeout : Kind::ReceiveTimeout;
    default:
        return Kind::Other;
    }
}

// Messages name the request by method and URL without its query: a presigned URL's query is its
// credential and error texts reach the screen.
QString describeRequest(const QByteArray &verb, const QUrl &url) {
    return QString::fromLatin1(verb) + QLatin1Char(' ') +
           url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

// A URL the client may send to: http or https with a host. Anything else (a file: URL, a relative or
// host-less one) is refused before a request exists.
QUrl checkedUrl(const QString &text, const QString &what) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty()) {
        throw HttpRequestError(Kind::Other, std::nullopt,
                               QStringLiteral("The %1 \"%2\" is not an http or https URL with a host.")
                                   .arg(what, url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)));
    }
    return url;
}

// A header value that could end the header line early would let outside text add headers of its own.
QByteArray checkedHeaderValue(const QString &name, const QString &value) {
    if (value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')) || value.contains(QChar(0)))
        throw HttpRequestError(Kind::Other, std::nullopt,
                               QStringLiteral("The value of header \"%1\" contains a line break.").arg(name));
    return value.toUtf8();
}

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

// Sends one request on a network access manager of its own and waits for the whole answer. The
// manager, and with it every connection, cookie and credential of the exchange, ends with the call.
// The manager and its reply go away only after the reply's finished signal has
// returned: the coroutine resumes inside that signal, where deleting the reply would pull it out from
// under Qt.
// With `shared`, the request goes out on that manager instead, whose connections outlive the call.
QCoro::Task<Answer> exchange(QNetworkRequest request, QByteArray verb, QByteArray body,
                             std::chrono::milliseconds inactivityTimeout,
                             QNetworkAccessManager *shared = nullptr) {
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(inactivityTimeout.count()));
    const QString description = describeRequest(verb, request.url());

    Progress progress;
    progress.bodyLength = body.size();
    const std::unique_ptr<QNetworkAccessManager, DeleteLater> own(shared ? nullptr
                                                                         : new QNetworkAccessManager);
    QNetworkAccessManager *const manager = shared ? shared : own.get();
    QNetworkReply *reply = nullptr;
    if (verb == "GET")
        reply = manager->get(request);
    else
        reply = manager->sendCustomRequest(request, verb, body);

    // The handlers see this frame's state, so they end with the call.
    const QMetaObject::Connection uploadProgress =
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                         [&progress](qint64 sent, qint64) { progress.bodySent = sent; });
    const QMetaObject::Connection requestSent = QObject::connect(
        reply, &QNetworkReply::requestSent, reply, [&progress] { progress.requestSent = true; });
    const auto endHandlers = qScopeGuard([&] {
        QObject::disconnect(uploadProgress);
        QObject::disconnect(requestSent);
    });

    // Deleted once the call is over, whichever manager sent it: a kept manager would otherwise gather
    // every reply of its run.
    const auto releaseReply = qScopeGuard([reply] { reply->deleteLater(); });
    co_await reply;

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (statusAttribute.isValid()) {
        const int status = statusAttribute.toInt();
        if (status < 200 || status > 299) {
            const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
            throw HttpRequestError(
                Kind::StatusError, status,
                QStringLiteral("%1 answered HTTP %2 %3").arg(description).arg(status).arg(reason).trimmed(),
                QString::fromLatin1(reply->rawHeader("Retry-After")));
        }
        if (error == QNetworkReply::NoError)
            co_return Answer{status, reply->rawHeader("Content-Type"), reply->readAll()};
        // A success status whose body did not arrive whole: the exchange failed in transport.
    }
    const Kind kind = kindForNetworkError(error, progress);
    QString message = reply->errorString();
    message.replace(request.url().toString(), describeRequest({}, request.url()).trimmed());
    if (kind == Kind::ConnectTimeout || kind == Kind::SendTimeout || kind == Kind::ReceiveTimeout) {
        message = QStringLiteral("%1 after %2 ms without progress")
                      .arg(HttpRequestError::kindName(kind))
                      .arg(inactivityTimeout.count());
    }
    throw HttpRequestError(kind, std::nullopt, QStringLiteral("%1 failed: %2").arg(description, message));
}

// _newHttpClient: the request for an API path with the default headers, in order: Authorization,
// Content-Type (on every request, the GETs too) and x-campaign-id when a campaign is given.
QNetworkRequest newHttpClient(const AuthSession &session, const QString &path,
                              const QString &campaignId = {}) {
    checkedUrl(session.baseUrl, QStringLiteral("service base URL"));
    // The path follows the base directly; when the joined text has exactly one ":/", every "//" after it
    // becomes "/", so a base ending in "/" still gives one slash before the path.
    QString joined = session.baseUrl + path;
    const qsizetype marker = joined.indexOf(QLatin1String(":/"));
    if (marker >= 0 && joined.indexOf(QLatin1String(":/"), marker + 1) < 0) {
        QString rest = joined.mid(marker + 2);
        rest.replace(QLatin1String("//"), QLatin1String("/"));
        joined = joined.left(marker + 2) + rest;
    }
    QNetworkRequest request(checkedUrl(joined, QStringLiteral("request URL")));
    request.setRawHeader("Authorization",
                         "Bearer " + checkedHeaderValue(QStringLiteral("Authorization"), session.token));
    request.setRawHeader("Content-Type", "application/json");
    if (!campaignId.isEmpty())
        request.setRawHeader("x-campaign-id",
                             checkedHeaderValue(QStringLiteral("x-campaign-id"), campaignId));
    return request;
}

QByteArray jsonBody(const Json &object) {
    return dumpCompact(object);
}

bool isJsonContentType(const QByteArray &contentType) {
    const QByteArray mediaType = contentType.split(';').first().trimmed().toLower();
    return mediaType == "application/json" || mediaType == "text/json" || mediaType.endsWith("+json");
}

[[noreturn]] void throwShapeError(const QString &what, const QString &expected) {
    throw HttpRequestError(Kind::Other, std::nullopt,
                           QStringLiteral("The answer to %1 was not %2.").arg(what, expected));
}

// Decodes an answer by its content type. JSON types decode as JSON (an empty body is null); any other
// answer is text, which no operation accepts.
Json decode(const Answer &answer, const QString &what, const QString &expected) {
    if (!isJsonContentType(answer.contentType))
        throwShapeError(what, expected);
    if (answer.body.trimmed().isEmpty())
        return nullptr;
    try {
        return parseJson(answer.body);
    } catch (const FormatError &) {
        throwShapeError(what, expected);
    }
}

Json decodeObject(const Answer &answer, const QString &what) {
    const QString expected = QStringLiteral("a JSON object");
    Json json = decode(answer, what, expected);
    if (json.is_null())
        return Json::object();
    if (!json.is_object())
        throwShapeError(what, expected);
    return json;
}

QString statusOrDefault(const Json &object) {
    return optionalString(object, "status").value_or(QLatin1String(kDefaultChapterStatus));
}

HttpHeaderList readHeaders(const Json &object) {
    HttpHeaderList headers;
    const auto it = object.find("headers");
    if (it == object.end() || it->is_null())
        return headers;
    if (!it->is_object())
        throw TypeError(QStringLiteral("\"headers\" must be an object of texts"));
    for (const auto &[name, value] : it->items()) {
        if (!value.is_string())
            throw TypeError(QStringLiteral("\"headers\" entry \"%1\" must be text").arg(toQString(name)));
        headers.append({toQString(name), toQString(value.get<std::string>())});
    }
    return headers;
}

// Whether a chapter id can go into a path as one segment. Percent-encoding keeps "/", "?" and "#" from
// changing the target; "." and ".." would still be read as steps up or across the path.
bool isUsableChapterId(const QString &chapterId) {
    return !chapterId.isEmpty() && chapterId != QLatin1String(".") && chapterId != QLatin1String("..");
}

// The "id" of a chapter answer. An id that could not be read back is no chapter: taking it for one would
// let the caller drop the local audio of a recording the service may not hold.
QString requireChapterId(const Json &object) {
    const QString id = requireString(object, "id");
    if (!isUsableChapterId(id))
        throw TypeError(QStringLiteral("\"id\" must name a chapter, not \"%1\"").arg(id));
    return id;
}

QString chapterPathSegment(const QString &chapterId) {
    if (!isUsableChapterId(chapterId))
        throw HttpRequestError(
            Kind::Other, std::nullopt,
            QStringLiteral("\"%1\" is not a chapter id that can be requested.").arg(chapterId));
    return QString::fromLatin1(QUrl::toPercentEncoding(chapterId));
}

} // namespace

namespace {

// Kept connections carry nothing from one answer to the next request but the connection itself.
class RefusingCookieJar final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
};

} // namespace

QuillmarchApiClient::KeptConnections::KeptConnections()
    : m_manager(new QNetworkAccessManager) {
    m_manager->setCookieJar(new RefusingCookieJar(m_manager));
}

QuillmarchApiClient::KeptConnections::~KeptConnections() {
    m_manager->deleteLater();
}

QuillmarchApiClient::QuillmarchApiClient()
    : QuillmarchApiClient(kDefaultInactivityTimeout) {}

QuillmarchApiClient::QuillmarchApiClient(std::chrono::milliseconds inactivityTimeout)
    : QuillmarchApiClient(inactivityTimeout, HttpFileUploadLimits{}.slowestUplinkBytesPerSecond) {}

QuillmarchApiClient::QuillmarchApiClient(std::chrono::milliseconds inactivityTimeout,
                                         qint64 slowestUplinkBytesPerSecond)
    : m_inactivityTimeout(inactivityTimeout)
    , m_uploadLimits{inactivityTimeout, slowestUplinkBytesPerSecond} {}

// Every operation reads what it needs from the client before its first await, so a call outlives the
// client that started it without touching it again.

QCoro::Task<QList<CampaignSummary>> QuillmarchApiClient::fetchCampaigns(AuthSession session) const {
    const auto timeout = m_inactivityTimeout;
    const QString what = QStringLiteral("GET /campaigns");
    const Answer answer =
        co_await exchange(newHttpClient(session, QStringLiteral("/campaigns")), "GET", {}, timeout);
    const QString expected = QStringLiteral("a JSON array");
    const Json json = decode(answer, what, expected);
    QList<CampaignSummary> campaigns;
    if (json.is_null())
        co_return campaigns;
    if (!json.is_array())
        throwShapeError(what, expected);
    for (const Json &element : json) {
        if (element.is_object())
            campaigns.append(CampaignSummary::fromJson(element));
    }
    co_return campaigns;
}

QCoro::Task<PresignedAudioUploadSession>
QuillmarchApiClient::createPresignedAudioUpload(AuthSession session, QString campaignId,
                                                QString fileName) const {
    const auto timeout = m_inactivityTimeout;
    const Json body = {{"fileName", toStdString(fileName)}, {"mimeType", kMimeType.toStdString()}};
    const Answer answer =
        co_await exchange(newHttpClient(session, QStringLiteral("/chapters/upload-url"), campaignId), "POST",
                          jsonBody(body), timeout);
    const Json object = decodeObject(answer, QStringLiteral("POST /chapters/upload-url"));
    PresignedAudioUploadSession upload;
    upload.uploadUrl = requireString(object, "uploadUrl");
    upload.publicUrl = requireString(object, "publicUrl");
    upload.headers = readHeaders(object);
    co_return upload;
}

QCoro::Task<void> QuillmarchApiClient::uploadFileToPresignedUrl(QString filePath, HttpHeaderList headers,
                                                                QString uploadUrl,
                                                                UploadProgress onProgress) const {
    const HttpFileUploadLimits limits = m_uploadLimits;
    HttpFileUploadRequest request;
    request.filePath = std::move(filePath);
    // No default headers: the storage gets the presigned headers in their order and the true length,
    // never the bearer token, a campaign id or a content type of the system's own.
    for (const auto &[name, value] : std::as_const(headers)) {
        if (name.compare(QLatin1String("Content-Length"), Qt::CaseInsensitive) != 0)
            request.headers.append({name.toUtf8(), checkedHeaderValue(name, value)});
    }
    request.url = checkedUrl(uploadUrl, QStringLiteral("upload URL"));
    co_await HttpFileUpload::put(std::move(request), limits, std::move(onProgress));
}

QCoro::Task<FinalizedRecording>
QuillmarchApiClient::createChapterFromUploadedAudio(AuthSession session, QString campaignId, QString fileName,
                                                    QString audioUrl, QString idempotencyKey) const {
    const auto timeout = m_inactivityTimeout * kChapterCreationTimeoutFactor;
    const Json body = {{"audioUrl", toStdString(audioUrl)},
                       {"fileName", toStdString(fileName)},
                       {"mimeType", kMimeType.toStdString()}};
    QNetworkRequest request = newHttpClient(session, QStringLiteral("/chapters"), campaignId);
    if (!idempotencyKey.isEmpty())
        request.setRawHeader("Idempotency-Key",
                             checkedHeaderValue(QStringLiteral("Idempotency-Key"), idempotencyKey));
    const Answer answer = co_await exchange(std::move(request), "POST", jsonBody(body), timeout);
    const Json object = decodeObject(answer, QStringLiteral("POST /chapters"));
    FinalizedRecording chapter;
    chapter.chapterId = requireChapterId(object);
    chapter.chapterStatus = statusOrDefault(object);
    co_return chapter;
}

QCoro::Task<ChapterStatusSnapshot> QuillmarchApiClient::getChapter(AuthSession session, QString campaignId,
                                                                   QString chapterId,
                                                                   KeptConnections *connections) const {
    const auto timeout = m_inactivityTimeout;
    QNetworkRequest request =
        newHttpClient(session, QStringLiteral("/chapters/") + chapterPathSegment(chapterId), campaignId);
    QNetworkAccessManager *const shared = connections ? connections->m_manager : nullptr;
    const Answer answer = co_await exchange(std::move(request), "GET", {}, timeout, shared);
    const Json object = decodeObject(answer, QStringLiteral("GET /chapters/{id}"));
    ChapterStatusSnapshot snapshot;
    snapshot.id = requireChapterId(object);
    snapshot.status = statusOrDefault(object);
    co_return snapshot;
}

} // namespace quillmarch
