/*
 * Runs a QuillmarchApiClient against a local HTTP service and checks both sides of each exchange:
 * the request the service logged and the value or error the client made of the answer. Most
 * failures are staged by adding a fault rule to the service before the call; a few need a small
 * loopback server or a stopped service instead. One service lasts for the whole run, with its
 * request log cleared before every test and its faults after. A test that needs preparatory calls
 * must therefore clear the log again before it asks for the single request. Table-driven tests
 * pair a _data method with the slot of the same name.
 */
#include "models/chapter_status.h"
#include "platform/errors.h"
#include "services/quillmarch_api_client.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"
#include "support/loopback_http_server.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#include <thread>

using namespace quillmarch;
using namespace quillmarch::testing;
using Kind = HttpRequestError::Kind;

// QTest keeps table cells by meta-type, so both enums are declared here before they serve as
// addColumn and QFETCH types.
Q_DECLARE_METATYPE(quillmarch::RecordingStatus)
Q_DECLARE_METATYPE(quillmarch::HttpRequestError::Kind)

namespace {

// Must be a campaign the service knows: an unknown one is answered with 403, as the status error
// table shows.
const QString kCampaign = QStringLiteral("campaign-1");
// The expected request bodies pair this .m4a name with the type audio/mp4.
const QString kFileName = QStringLiteral("quillmarch-recorder-20260301-210503.m4a");
// Marks a table row that keeps the running service's own address, which is unknown while the table
// is built. An empty string could not do this, because an empty base URL is itself one of the
// rows.
const QString kSessionBase = QStringLiteral("<the stand-in's>");

// Headers every request carries for the transport itself; the checks below look at the others.
bool isTransportHeader(const QString &name) {
    // Entries must be lower case, since the name is lowered before the lookup. Content-Length is
    // in the list, so tests that care about it read it through headerValues; Transfer-Encoding is
    // not, so it would show up among the application headers.
    static const QStringList names = {QStringLiteral("host"),
                                      QStringLiteral("connection"),
                                      QStringLiteral("accept-encoding"),
                                      QStringLiteral("accept-language"),
                                      QStringLiteral("user-agent"),
                                      QStringLiteral("content-length")};
    return names.contains(name.toLower());
}

// "Name: value" for each header of a logged request that is not a transport header, in order.
QStringList applicationHeaders(const Json &request) {
    QStringList headers;
    // Each logged header is a pair, name at index 0 and value at index 1, in a list rather than a
    // map, so order and repeated names survive into the comparison.
    for (const Json &header : request["headers"]) {
        const QString name = toQString(header[0].get<std::string>());
        if (!isTransportHeader(name))
            headers << name + QStringLiteral(": ") + toQString(header[1].get<std::string>());
    }
    return headers;
}

// JSON written with single quotes, which keeps the tables readable.
QByteArray jsonText(const char *singleQuoted) {
    // Every single quote is swapped, with no way to keep one. Nested JSON needs a backslash before
    // the inner quotes: \'id\' becomes \"id\", which is a correctly escaped quote inside a JSON
    // string.
    return QByteArray(singleQuoted).replace('\'', '"');
}

// Gathers every value sent under a name, whatever its case. A duplicate header shows as two
// entries and an absent one as an empty list, so one comparison checks value, count and presence.
QStringList headerValues(const Json &request, const QString &name) {
    QStringList values;
    for (const Json &header : request["headers"]) {
        if (toQString(header[0].get<std::string>()).compare(name, Qt::CaseInsensitive) == 0)
            values << toQString(header[1].get<std::string>());
    }
    return values;
}

QString text(const Json &json, const char *key) {
    return toQString(json[key].get<std::string>());
}

// Turns a captured failure back into a typed error by rethrowing it and catching by type. Another
// std::exception aborts the run with its text, and so does a null pointer, which means the call
// succeeded although it should have failed.
HttpRequestError httpFailure(std::exception_ptr failure) {
    try {
        // Rethrowing a null exception_ptr is undefined, so null skips past the try block to the
        // final qFatal. That call does not return, which is why the function needs no return value
        // after it.
        if (failure)
            std::rethrow_exception(failure);
    } catch (const HttpRequestError &error) {
        return error;
    } catch (const std::exception &error) {
        qFatal("expected an HttpRequestError, got: %s", error.what());
    }
    qFatal("expected the call to fail");
}

// Flattens the list to text such as "b=Beta,a=Untitled Campaign", so a single comparison covers
// ids, names, order and count, and a mismatch prints readably. An empty list gives an empty
// string.
QString describe(const QList<CampaignSummary> &campaigns) {
    QStringList parts;
    for (const CampaignSummary &campaign : campaigns)
        parts << campaign.id + QLatin1Char('=') + campaign.name;
    return parts.join(QLatin1Char(','));
}

// Keeps the list's order and the names' case, both of which the upload tests compare.
QString describe(const HttpHeaderList &headers) {
    QStringList parts;
    for (const auto &[name, value] : headers)
        parts << name + QStringLiteral(": ") + value;
    return parts.join(QLatin1Char(','));
}

} // namespace

// Holds one service, one client with default limits and one scratch directory for all tests. Only
// the request log and the faults are reset between tests, so a check on stored uploads looks at
// the newest entry rather than at a count.
class QuillmarchApiClientTest : public QObject {
    Q_OBJECT

private:
    // Built in initTestCase and released in cleanupTestCase, so it is null outside those two calls
    // and service() and session() must not be used there.
    std::unique_ptr<DevServiceFixture> m_service;
    // Runs with the default limits. Tests about time-outs build their own client with shorter
    // ones, but still use this one to obtain an upload target.
    QuillmarchApiClient m_client;
    // Removed with its contents when the test object goes. Tests may reuse a file name, because
    // writeFile truncates what was there.
    QTemporaryDir m_files;

    DevServiceFixture &service() { return *m_service; }
    // Answers a copy, so a test can change the address or token for its own call without touching
    // the session others get.
    AuthSession session() const { return m_service->session(); }

    // Answers the one request logged since the log was last cleared. Any other count ends the run,
    // so a retry, a redirect or a forgotten clearRequests() after preparatory calls does not pass
    // unnoticed.
    Json onlyRequest() {
        const Json requests = service().requests();
        // QVERIFY returns from its function without a value, so it cannot be used in one that
        // returns Json; hence qFatal.
        if (requests.size() != 1)
            qFatal("expected one request, the stand-in saw %d", int(requests.size()));
        return requests[0];
    }

    // Writes a file of exactly the given size in blocks of 64 KiB, the last one cut short. For
    // 1,000,001 bytes that is 15 full blocks, 983,040 bytes, and then 16,961. Size 0 skips the
    // loop and leaves an empty file.
    QString writeFile(const QString &name, qint64 size) {
        const QString path = m_files.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(path));
        // May start uninitialized only because the loop below sets every byte before anything is
        // written.
        QByteArray block(64 * 1024, Qt::Uninitialized);
        // The size shifts the pattern, so files of different sizes generally differ in content
        // too. For size 1000 the first byte is 1000 % 251 = 247 and the second 1131 % 251 = 127.
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = char((i * 131 + size) % 251);
        for (qint64 written = 0; written < size; written += block.size())
            file.write(block.constData(), std::min<qint64>(block.size(), size - written));
        // The QFile is closed as the function returns, which flushes its buffer, so the caller can
        // open the path at once and find all the bytes.
        return path;
    }

    // Hashes straight from the device, so the file is not loaded whole. The result is lower-case
    // hex, the form compared with the hash the service reports.
    static QString sha256Of(const QString &path) {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&file);
        return QString::fromLatin1(hash.result().toHex());
    }

    // A finished upload the service will accept for a chapter; answers its public URL.
    QString finishedUpload() {
        // Leaves two requests in the log, the POST for the target and the PUT of the file. Callers
        // that use onlyRequest() afterwards must clear the log first.
        const auto target = await(m_client.createPresignedAudioUpload(session(), kCampaign, kFileName));
        // The headers go back exactly as they were answered: the storage refuses a PUT that lacks
        // its Content-Type.
        await(m_client.uploadFileToPresignedUrl(writeFile(QStringLiteral("chapter.m4a"), 1000),
                                                target.headers, target.uploadUrl));
        return target.publicUrl;
    }

    // Goes through the whole sequence of target, upload and creation, because the service answers
    // 422 for audio that was not uploaded. It adds three requests to the log.
    QString newChapter() {
        return await(
                   m_client.createChapterFromUploadedAudio(session(), kCampaign, kFileName, finishedUpload()))
            .chapterId;
    }

    // Makes the service answer the next matching request with this body.
    void answerWith(const QString &method, const QString &path, const QByteArray &body,
                    const QByteArray &contentType = QByteArrayLiteral("application/json"), int status = 200) {
        // The single use lets later matching requests reach the service's normal handling. Tests
        // give a path with a final slash, such as /api/chapters/, to cover targets that go on
        // after it.
        service().addFault({{"method", toStdString(method)},
                            {"path", toStdString(path)},
                            {"status", status},
                            {"body", body.toStdString()},
                            {"contentType", contentType.toStdString()},
                            {"times", 1}});
    }

private Q_SLOTS:
    void initTestCase() {
        // If this fails, QTest runs none of the tests, so none of them meets a missing service or
        // an unusable directory.
        QVERIFY(m_files.isValid());
        m_service = std::make_unique<DevServiceFixture>();
    }

    // Ends the service while m_files still exists, instead of leaving it to the order of member
    // destruction.
    void cleanupTestCase() { m_service.reset(); }

    // QTest calls this before every data row as well as every plain test, so each row starts with
    // an empty log.
    void init() { service().clearRequests(); }

    // Also runs after a failed row, so a rule added without a use limit cannot leak into the next
    // one.
    void cleanup() { service().clearFaults(); }

    // --- what each operation sends and what it makes of the answer --------------------------------------

    void fetchCampaignsRequestAndAnswer() {
        const auto campaigns = await(m_client.fetchCampaigns(session()));
        QCOMPARE(describe(campaigns),
                 QStringLiteral("campaign-1=The Sunken Archive,campaign-2=Ashes over Vellmoor"));

        const Json request = onlyRequest();
        QCOMPARE(text(request, "method"), QStringLiteral("GET"));
        QCOMPARE(text(request, "target"), QStringLiteral("/api/campaigns"));
        // The exact list also shows what is absent: no x-campaign-id, since this call belongs to
        // no campaign. Content-Type is expected although a GET carries no body.
        QCOMPARE(applicationHeaders(request),
                 QStringList({QStringLiteral("Authorization: Bearer dev-token"),
                              QStringLiteral("Content-Type: application/json")}));
        QCOMPARE(text(request, "body"), QString());
    }

    void createPresignedAudioUploadRequestAndAnswer() {
        const auto upload = await(m_client.createPresignedAudioUpload(session(), kCampaign, kFileName));
        // The service's address and the upload's number vary between runs, so only the fixed parts
        // of the URLs are compared.
        QVERIFY2(upload.uploadUrl.startsWith(service().baseUrl() + QStringLiteral("/storage/upload-")),
                 qPrintable(upload.uploadUrl));
        QVERIFY(upload.uploadUrl.contains(QStringLiteral("?signature=")));
        QVERIFY(upload.publicUrl.startsWith(service().baseUrl() + QStringLiteral("/media/upload-")));
        QCOMPARE(describe(upload.headers), QStringLiteral("Content-Type: audio/mp4"));

        const Json request = onlyRequest();
        QCOMPARE(text(request, "method"), QStringLiteral("POST"));
        QCOMPARE(text(request, "target"), QStringLiteral("/api/chapters/upload-url"));
        QCOMPARE(applicationHeaders(request), QStringList({QStringLiteral("Authorization: Bearer dev-token"),
                                                           QStringLiteral("Content-Type: application/json"),
                                                           QStringLiteral("x-campaign-id: campaign-1")}));
        // Comparing raw text rather than parsed JSON pins the key order and the absence of white
        // space as well as the values.
        QCOMPARE(text(request, "body"),
                 QStringLiteral("{\"fileName\":\"%1\",\"mimeType\":\"audio/mp4\"}").arg(kFileName));
    }

    void createChapterRequestAndAnswer() {
        const QString publicUrl = finishedUpload();
        // Drops the two requests that finishedUpload made, leaving the creation as the only one.
        service().clearRequests();

        // The last argument comes out as the Idempotency-Key header below. It is optional, and the
        // other tests leave it out.
        const auto chapter = await(m_client.createChapterFromUploadedAudio(
            session(), kCampaign, kFileName, publicUrl, QStringLiteral("rec-7")));
        QVERIFY(chapter.chapterId.startsWith(QStringLiteral("chapter-")));
        QCOMPARE(chapter.chapterStatus, QStringLiteral("TRANSCRIBING"));

        const Json request = onlyRequest();
        QCOMPARE(text(request, "method"), QStringLiteral("POST"));
        QCOMPARE(text(request, "target"), QStringLiteral("/api/chapters"));
        QCOMPARE(applicationHeaders(request), QStringList({QStringLiteral("Authorization: Bearer dev-token"),
                                                           QStringLiteral("Content-Type: application/json"),
                                                           QStringLiteral("x-campaign-id: campaign-1"),
                                                           QStringLiteral("Idempotency-Key: rec-7")}));
        // The two-argument arg() fills both places in one pass, so a percent sequence inside the
        // URL is not taken for a placeholder.
        QCOMPARE(text(request, "body"),
                 QStringLiteral("{\"audioUrl\":\"%1\",\"fileName\":\"%2\",\"mimeType\":\"audio/mp4\"}")
                     .arg(publicUrl, kFileName));
    }

    void getChapterRequestAndAnswer() {
        const QString chapterId = newChapter();
        service().clearRequests();

        const auto first = await(m_client.getChapter(session(), kCampaign, chapterId));
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        QCOMPARE(first, (ChapterStatusSnapshot{chapterId, QStringLiteral("TRANSCRIBING")}));
        // Must be read before the further calls below, each of which adds a request to the log.
        const Json request = onlyRequest();
        QCOMPARE(text(request, "method"), QStringLiteral("GET"));
        QCOMPARE(text(request, "target"), QStringLiteral("/api/chapters/") + chapterId);
        QCOMPARE(applicationHeaders(request), QStringList({QStringLiteral("Authorization: Bearer dev-token"),
                                                           QStringLiteral("Content-Type: application/json"),
                                                           QStringLiteral("x-campaign-id: campaign-1")}));

        // The stand-in finishes a chapter after one read; a status set on the service is read as it is.
        QCOMPARE(await(m_client.getChapter(session(), kCampaign, chapterId)).status,
                 QStringLiteral("COMPLETED"));
        service().setChapterStatus(chapterId, QStringLiteral("OVER_LIMIT"));
        QCOMPARE(await(m_client.getChapter(session(), kCampaign, chapterId)).status,
                 QStringLiteral("OVER_LIMIT"));
    }

    // --- answers of every shape -------------------------------------------------------------------------

    void campaignLists_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("expected");
        // JSON null and an empty body both count as no campaigns, not as malformed answers.
        QTest::newRow("null") << QByteArray("null") << QByteArray("application/json") << QString();
        QTest::newRow("empty body") << QByteArray() << QByteArray("application/json") << QString();
        QTest::newRow("empty array") << QByteArray("[]") << QByteArray("application/json") << QString();
        // Elements that are not objects, here 7, null, 'x' and the nested list, are skipped
        // without an error. An object with a missing or blank name is kept under "Untitled
        // Campaign". An object without an id fails the whole call instead, as the mistyped keys
        // table shows.
        QTest::newRow("mixed array, in order")
            << QByteArray(jsonText(
                   "[{'id':'b','name':'Beta'},7,null,'x',[{'id':'no'}],{'id':'a'},{'id':'c','name':' '}]"))
            << QByteArray("application/json")
            << QStringLiteral("b=Beta,a=Untitled Campaign,c=Untitled Campaign");
        // A charset parameter must not stop the type from being recognized as JSON, and the next
        // row does the same for a +json suffix. The same kind of body sent as text/plain is
        // refused in the transport table.
        QTest::newRow("text/json with charset")
            << QByteArray(jsonText("[{'id':'t','name':'T'}]")) << QByteArray("text/json; charset=utf-8")
            << QStringLiteral("t=T");
        QTest::newRow("+json type") << QByteArray(jsonText("[{'id':'v','name':'V'}]"))
                                    << QByteArray("application/vnd.quillmarch+json") << QStringLiteral("v=V");
    }

    void campaignLists() {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, expected);
        answerWith(QStringLiteral("GET"), QStringLiteral("/api/campaigns"), body, contentType);
        QCOMPARE(describe(await(m_client.fetchCampaigns(session()))), expected);
    }

    void chapterAnswers_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        // A missing status and a null one both read as TRANSCRIBING, for creation as for reading,
        // so the caller always has a word to work with here.
        QTest::newRow("create without status")
            << QStringLiteral("create") << QByteArray(jsonText("{'id':'c-1'}"))
            << QStringLiteral("c-1 TRANSCRIBING");
        QTest::newRow("create with null status")
            << QStringLiteral("create") << QByteArray(jsonText("{'id':'c-1','status':null}"))
            << QStringLiteral("c-1 TRANSCRIBING");
        // Puts the id after the status and adds an unknown key: neither the order nor the extra
        // may matter.
        QTest::newRow("create over limit")
            << QStringLiteral("create")
            << QByteArray(jsonText("{'status':'OVER_LIMIT','id':'c-2','extra':1}"))
            << QStringLiteral("c-2 OVER_LIMIT");
        QTest::newRow("read without status") << QStringLiteral("read") << QByteArray(jsonText("{'id':'c-3'}"))
                                             << QStringLiteral("c-3 TRANSCRIBING");
        QTest::newRow("read awaiting voice setup")
            << QStringLiteral("read") << QByteArray(jsonText("{'id':'c-4','status':'AWAITING_VOICE_SETUP'}"))
            << QStringLiteral("c-4 AWAITING_VOICE_SETUP");
    }

    void chapterAnswers() {
        QFETCH(QString, operation);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        if (operation == QLatin1String("create")) {
            // Creation is answered with 201 rather than 200, so this also checks that the client
            // accepts that status as success.
            answerWith(QStringLiteral("POST"), QStringLiteral("/api/chapters"), body, "application/json",
                       201);
            // The prepared answer replaces the service's own handling, so no finished upload is
            // needed behind this URL.
            const auto chapter = await(m_client.createChapterFromUploadedAudio(
                session(), kCampaign, kFileName, QStringLiteral("http://x/a")));
            QCOMPARE(chapter.chapterId + QLatin1Char(' ') + chapter.chapterStatus, expected);
        } else {
            answerWith(QStringLiteral("GET"), QStringLiteral("/api/chapters/"), body);
            // Both read rows ask for c-3, but the second is answered with c-4 and expects c-4: the
            // id in the result comes from the answer, not from the argument.
            const auto chapter = await(m_client.getChapter(session(), kCampaign, QStringLiteral("c-3")));
            QCOMPARE(chapter.id + QLatin1Char(' ') + chapter.status, expected);
        }
    }

    void uploadAnswerWithoutHeaders() {
        // Null headers mean an empty list. A list in their place or a value that is not a string
        // is an error, tested further down.
        answerWith(
            QStringLiteral("POST"), QStringLiteral("/api/chapters/upload-url"),
            jsonText(
                "{'uploadUrl':'http://127.0.0.1:9/u','publicUrl':'http://127.0.0.1:9/p','headers':null}"));
        const auto upload = await(m_client.createPresignedAudioUpload(session(), kCampaign, kFileName));
        QCOMPARE(upload,
                 (PresignedAudioUploadSession{
                     QStringLiteral("http://127.0.0.1:9/u"), QStringLiteral("http://127.0.0.1:9/p"), {}}));
    }

    void uploadAnswerKeepsHeaderOrder() {
        // The names are in neither alphabetical nor reverse order, so passing them through a
        // sorted map would put A-B first and fail. Their case must survive as well.
        answerWith(QStringLiteral("POST"), QStringLiteral("/api/chapters/upload-url"),
                   jsonText("{'uploadUrl':'http://h/u','publicUrl':'http://h/"
                            "p','headers':{'X-Z':'1','A-B':'2','x-m':'3'}}"));
        const auto upload = await(m_client.createPresignedAudioUpload(session(), kCampaign, kFileName));
        QCOMPARE(describe(upload.headers), QStringLiteral("X-Z: 1,A-B: 2,x-m: 3"));
    }

    // --- request targets ----------------------------------------------------------------------------------

    void baseUrlWithTrailingSlash() {
        AuthSession trailing = session();
        // Joined carelessly, the extra slash would give the target //api/campaigns.
        trailing.baseUrl += QLatin1Char('/');
        QCOMPARE(await(m_client.fetchCampaigns(trailing)).size(), 2);
        QCOMPARE(text(onlyRequest(), "target"), QStringLiteral("/api/campaigns"));
    }

    void chapterIdIsOnePathSegment_data() {
        QTest::addColumn<QString>("chapterId");
        QTest::addColumn<QString>("target");
        // The id must stay a single path segment, so the slash becomes %2F and the question mark
        // %3F. Left raw, the slash would add a segment and the question mark would start a query.
        QTest::newRow("slash and question mark")
            << QStringLiteral("a/b?c") << QStringLiteral("/api/chapters/a%2Fb%3Fc");
        QTest::newRow("hash") << QStringLiteral("x#y") << QStringLiteral("/api/chapters/x%23y");
        // With the slash encoded the two dots are only part of a longer segment and no longer lead
        // out of /api/chapters/.
        QTest::newRow("climbing") << QStringLiteral("../campaigns")
                                  << QStringLiteral("/api/chapters/..%2Fcampaigns");
        // The percent sign has to be encoded too, or the service would take it for the start of an
        // escape.
        QTest::newRow("space and percent")
            << QStringLiteral("a b%") << QStringLiteral("/api/chapters/a%20b%25");
        // Letters, digits, dot, hyphen, underscore and tilde are unreserved in URLs and must go
        // out unchanged.
        QTest::newRow("ordinary") << QStringLiteral("ch_9.v-2~") << QStringLiteral("/api/chapters/ch_9.v-2~");
    }

    void chapterIdIsOnePathSegment() {
        QFETCH(QString, chapterId);
        QFETCH(QString, target);
        // None of these ids exists, so 404 is the expected answer. It shows that the request did
        // reach the service, and the target is then read from the log.
        const HttpRequestError error =
            httpFailure(awaitFailure(m_client.getChapter(session(), kCampaign, chapterId)));
        QCOMPARE(error.kind(), Kind::StatusError);
        QCOMPARE(error.statusCode(), std::optional<int>(404));
        QCOMPARE(text(onlyRequest(), "target"), target);
    }

    // Requests refused before anything is sent.
    void refusedBeforeSending_data() {
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("chapterId");
        QTest::addColumn<QString>("token");
        // A null token in these rows means the session's own token is kept.
        QTest::newRow("file base URL")
            << QStringLiteral("file:///tmp/api") << QStringLiteral("c") << QString();
        QTest::newRow("ftp base URL")
            << QStringLiteral("ftp://127.0.0.1/api") << QStringLiteral("c") << QString();
        QTest::newRow("relative base URL") << QStringLiteral("/api") << QStringLiteral("c") << QString();
        QTest::newRow("empty base URL") << QString() << QStringLiteral("c") << QString();
        // The scheme is acceptable here, but three slashes leave the host empty, so there is
        // nothing to connect to.
        QTest::newRow("no host") << QStringLiteral("http:///api") << QStringLiteral("c") << QString();
        // Percent-encoding cannot help with ids made only of dots: dots are unreserved, and a
        // segment of one or two dots is removed when a URL is normalized. Such ids are therefore
        // refused, unlike "../campaigns", which is sent encoded.
        QTest::newRow("chapter id ..") << kSessionBase << QStringLiteral("..") << QString();
        QTest::newRow("chapter id .") << kSessionBase << QStringLiteral(".") << QString();
        // Without an id the target would be /api/chapters/, which names no chapter.
        QTest::newRow("empty chapter id") << kSessionBase << QString() << QString();
        // Sent as it is, the CR LF would end the Authorization line and turn the rest of the token
        // into a header of its own.
        QTest::newRow("line break in token")
            << kSessionBase << QStringLiteral("c") << QStringLiteral("dev-token\r\nX-Injected: 1");
    }

    void refusedBeforeSending() {
        QFETCH(QString, baseUrl);
        QFETCH(QString, chapterId);
        QFETCH(QString, token);
        AuthSession odd = session();
        if (baseUrl != kSessionBase)
            odd.baseUrl = baseUrl;
        // Tests for null rather than empty, because QString() in the table means "leave the token
        // alone".
        if (!token.isNull())
            odd.token = token;
        const HttpRequestError error =
            httpFailure(awaitFailure(m_client.getChapter(odd, kCampaign, chapterId)));
        // A refusal has the kind Other and no status code, since no answer was ever received.
        QCOMPARE(error.kind(), Kind::Other);
        QCOMPARE(error.statusCode(), std::nullopt);
        QVERIFY(!error.message().isEmpty());
        // QCOMPARE wants the same type on both sides, hence the size_t.
        QCOMPARE(service().requests().size(), size_t(0));
    }

    // --- failures -----------------------------------------------------------------------------------------

    void statusErrors_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("status");
        QTest::newRow("401 rejected token") << QStringLiteral("wrong token") << 401;
        QTest::newRow("403 unknown campaign") << QStringLiteral("unknown campaign") << 403;
        QTest::newRow("404 unknown chapter") << QStringLiteral("unknown chapter") << 404;
        QTest::newRow("500 from the service") << QStringLiteral("server error") << 500;
        // Handled by the last branch below, which creates a chapter from a URL that was not
        // uploaded to this service.
        QTest::newRow("422 audio not uploaded") << QStringLiteral("audio not uploaded") << 422;
    }

    void statusErrors() {
        QFETCH(QString, operation);
        QFETCH(int, status);
        AuthSession current = session();
        std::exception_ptr failure;
        if (operation == QLatin1String("wrong token")) {
            current.token = QStringLiteral("stale");
            failure = awaitFailure(m_client.fetchCampaigns(current));
        } else if (operation == QLatin1String("unknown campaign")) {
            failure =
                awaitFailure(m_client.createPresignedAudioUpload(current, QStringLiteral("nope"), kFileName));
        } else if (operation == QLatin1String("unknown chapter")) {
            failure = awaitFailure(m_client.getChapter(current, kCampaign, QStringLiteral("chapter-999")));
        } else if (operation == QLatin1String("server error")) {
            // This rule has no use limit, so it holds until cleanup() clears it.
            service().addFault({{"path", "/api/campaigns"}, {"status", 500}});
            failure = awaitFailure(m_client.fetchCampaigns(current));
        } else {
            failure = awaitFailure(m_client.createChapterFromUploadedAudio(
                current, kCampaign, kFileName, QStringLiteral("http://elsewhere/a.m4a")));
        }
        const HttpRequestError error = httpFailure(failure);
        QCOMPARE(error.kind(), Kind::StatusError);
        QCOMPARE(error.statusCode(), std::optional<int>(status));
        // The number must also be readable in the message, for instance 404 for an unknown
        // chapter.
        QVERIFY2(error.message().contains(QString::number(status)), qPrintable(error.message()));
    }

    // The service's Retry-After reaches the caller as it came, for the caller to read with its own clock.
    void statusErrorsCarryRetryAfter_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("retryAfter");
        // Without the header the error's retryAfter must come out empty. A null and an empty
        // QString compare equal, so the null cell serves as the expected value.
        QTest::newRow("503 without") << 503 << QString();
        QTest::newRow("503 in seconds") << 503 << QStringLiteral("120");
        // A date is expected back word for word, not converted to seconds.
        QTest::newRow("429 as a date") << 429 << QStringLiteral("Sat, 07 Mar 2026 19:05:00 GMT");
    }

    void statusErrorsCarryRetryAfter() {
        QFETCH(int, status);
        QFETCH(QString, retryAfter);
        Json rule = {{"path", "/api/chapters/"}, {"status", status}};
        // The headers key is added only when the row has a value, so the first row's answer really
        // lacks Retry-After instead of carrying an empty one.
        if (!retryAfter.isEmpty())
            rule["headers"] = {{"Retry-After", toStdString(retryAfter)}};
        service().addFault(rule);
        const HttpRequestError error =
            httpFailure(awaitFailure(m_client.getChapter(session(), kCampaign, QStringLiteral("chapter-1"))));
        QCOMPARE(error.statusCode(), std::optional<int>(status));
        QCOMPARE(error.retryAfter(), retryAfter);
    }

    void transportAndShapeFailures_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<Kind>("kind");
        // The fault column holds a whole rule as JSON text, which the test parses and hands to the
        // service.
        QTest::newRow("dropped connection")
            << QStringLiteral("campaigns")
            << QByteArray(jsonText("{'path':'/api/campaigns','action':'drop'}")) << Kind::ConnectionFailure;
        QTest::newRow("garbage 200") << QStringLiteral("campaigns")
                                     << QByteArray(jsonText("{'path':'/api/campaigns','action':'garbage'}"))
                                     << Kind::Other;
        // After the quote swap the body is the two characters [{ and breaks off inside an object.
        QTest::newRow("malformed JSON")
            << QStringLiteral("campaigns")
            << QByteArray(jsonText("{'path':'/api/campaigns','status':200,'body':'[{'}")) << Kind::Other;
        QTest::newRow("object where a list belongs")
            << QStringLiteral("campaigns")
            << QByteArray(jsonText("{'path':'/api/campaigns','status':200,'body':'{}'}")) << Kind::Other;
        QTest::newRow("list where an object belongs")
            << QStringLiteral("upload")
            << QByteArray(jsonText("{'path':'/api/chapters/upload-url','status':200,'body':'[]'}"))
            << Kind::Other;
        // The body itself is good JSON, {"id":"c"}; only the content type makes the answer
        // unusable.
        QTest::newRow("JSON text sent as plain text")
            << QStringLiteral("chapter")
            << QByteArray(jsonText("{'path':'/api/chapters/"
                                   "','status':200,'body':'{\\'id\\':\\'c\\'}','contentType':'text/plain'}"))
            << Kind::Other;
        QTest::newRow("dropped upload")
            << QStringLiteral("put")
            << QByteArray(jsonText("{'method':'PUT','path':'/storage/','action':'drop'}"))
            << Kind::ConnectionFailure;
        // An empty fault means that no rule is added; the failure comes from calling an address
        // where the service has stopped.
        QTest::newRow("nobody listening")
            << QStringLiteral("closed port") << QByteArray() << Kind::ConnectionFailure;
    }

    void transportAndShapeFailures() {
        QFETCH(QString, operation);
        QFETCH(QByteArray, fault);
        QFETCH(Kind, kind);
        PresignedAudioUploadSession target;
        // The target has to be fetched before the fault is in place and from a working service, so
        // that only the PUT fails.
        if (operation == QLatin1String("put"))
            target = await(m_client.createPresignedAudioUpload(session(), kCampaign, kFileName));
        if (!fault.isEmpty())
            service().addFault(parseJson(fault));

        std::exception_ptr failure;
        if (operation == QLatin1String("campaigns")) {
            failure = awaitFailure(m_client.fetchCampaigns(session()));
        } else if (operation == QLatin1String("upload")) {
            failure = awaitFailure(m_client.createPresignedAudioUpload(session(), kCampaign, kFileName));
        } else if (operation == QLatin1String("chapter")) {
            failure = awaitFailure(m_client.getChapter(session(), kCampaign, QStringLiteral("c")));
        } else if (operation == QLatin1String("put")) {
            failure = awaitFailure(m_client.uploadFileToPresignedUrl(
                writeFile(QStringLiteral("drop.m4a"), 300'000), target.headers, target.uploadUrl));
        } else {
            // A port that was free a moment ago: a stopped stand-in.
            DevServiceFixture stopped;
            // The session is copied while the service is up, because its address is what the call
            // must still use after the stop.
            AuthSession gone = stopped.session();
            QCOMPARE(stopped.stop(), 0);
            failure = awaitFailure(m_client.fetchCampaigns(gone));
        }
        const HttpRequestError error = httpFailure(failure);
        QCOMPARE(error.kind(), kind);
        // Holds even for the rows answered with status 200: an answer that cannot be used is
        // reported without a status code, which only a StatusError carries in these tests.
        QCOMPARE(error.statusCode(), std::nullopt);
    }

    void missingOrMistypedKeys_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("key");
        // One object without an id fails the whole list although the first campaign is sound,
        // while elements that are not objects are merely skipped.
        QTest::newRow("campaign without id")
            << QStringLiteral("/api/campaigns") << QByteArray(jsonText("[{'id':'a'},{'name':'No id'}]"))
            << QStringLiteral("id");
        QTest::newRow("campaign name a number")
            << QStringLiteral("/api/campaigns") << QByteArray(jsonText("[{'id':'a','name':4}]"))
            << QStringLiteral("name");
        QTest::newRow("no uploadUrl")
            << QStringLiteral("/api/chapters/upload-url")
            << QByteArray(jsonText("{'publicUrl':'http://h/p'}")) << QStringLiteral("uploadUrl");
        // Null is treated as an object with no keys, so the complaint names the first required
        // key, uploadUrl.
        QTest::newRow("null answer to upload-url") << QStringLiteral("/api/chapters/upload-url")
                                                   << QByteArray("null") << QStringLiteral("uploadUrl");
        QTest::newRow("publicUrl a number")
            << QStringLiteral("/api/chapters/upload-url")
            << QByteArray(jsonText("{'uploadUrl':'http://h/u','publicUrl':5}"))
            << QStringLiteral("publicUrl");
        // The error names "headers", not the single header X-A whose value has the wrong type.
        QTest::newRow("header value a number")
            << QStringLiteral("/api/chapters/upload-url")
            << QByteArray(jsonText("{'uploadUrl':'http://h/u','publicUrl':'http://h/p','headers':{'X-A':1}}"))
            << QStringLiteral("headers");
        QTest::newRow("headers a list")
            << QStringLiteral("/api/chapters/upload-url")
            << QByteArray(jsonText("{'uploadUrl':'http://h/u','publicUrl':'http://h/p','headers':[]}"))
            << QStringLiteral("headers");
        QTest::newRow("chapter without id")
            << QStringLiteral("/api/chapters") << QByteArray(jsonText("{'status':'TRANSCRIBING'}"))
            << QStringLiteral("id");
        QTest::newRow("chapter status a number")
            << QStringLiteral("/api/chapters/") << QByteArray(jsonText("{'id':'c','status':3}"))
            << QStringLiteral("status");
        // Ids that cannot name a chapter: taken for one, the recording's audio would go.
        QTest::newRow("created chapter id empty")
            << QStringLiteral("/api/chapters") << QByteArray(jsonText("{'id':'','status':'TRANSCRIBING'}"))
            << QStringLiteral("id");
        QTest::newRow("created chapter id dot")
            << QStringLiteral("/api/chapters") << QByteArray(jsonText("{'id':'.'}")) << QStringLiteral("id");
        QTest::newRow("created chapter id dot dot")
            << QStringLiteral("/api/chapters") << QByteArray(jsonText("{'id':'..'}")) << QStringLiteral("id");
        QTest::newRow("read chapter id dot dot")
            << QStringLiteral("/api/chapters/") << QByteArray(jsonText("{'id':'..'}"))
            << QStringLiteral("id");
    }

    void missingOrMistypedKeys() {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(QString, key);
        service().addFault(
            {{"path", toStdString(path)}, {"status", 200}, {"body", body.toStdString()}, {"times", 1}});
        QString failure;
        // The path picks the operation that requests it. The last branch takes the remaining
        // value, /api/chapters/ with its final slash, which is a read.
        if (path == QLatin1String("/api/campaigns"))
            failure = failureText(m_client.fetchCampaigns(session()));
        else if (path == QLatin1String("/api/chapters/upload-url"))
            failure = failureText(m_client.createPresignedAudioUpload(session(), kCampaign, kFileName));
        else if (path == QLatin1String("/api/chapters"))
            failure = failureText(m_client.createChapterFromUploadedAudio(session(), kCampaign, kFileName,
                                                                          QStringLiteral("http://h/p")));
        else
            failure = failureText(m_client.getChapter(session(), kCampaign, QStringLiteral("c")));
        // Only the text is checked here, through failureText, so this test does not fix the
        // exception's type as httpFailure would.
        QVERIFY2(failure.startsWith(QStringLiteral("Type error: ")), qPrintable(failure));
        // The quotes around the key matter for short ones: a bare id could match inside another
        // word of the message.
        QVERIFY2(failure.contains(QLatin1Char('"') + key + QLatin1Char('"')), qPrintable(failure));
    }

    // The stand-in stalls before answering (receive) or before reading the body (send); the client gives
    // up after two seconds without progress.
    void timeouts_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<Kind>("kind");
        QTest::newRow("answer late") << QStringLiteral("campaigns") << Kind::ReceiveTimeout;
        QTest::newRow("body not read") << QStringLiteral("put") << Kind::SendTimeout;
    }

    void timeouts() {
        QFETCH(QString, operation);
        QFETCH(Kind, kind);
        // Two seconds against a stall of twenty leaves a wide margin, so a slow machine does not
        // change which side gives up first.
        const QuillmarchApiClient impatient(std::chrono::milliseconds(2'000));
        std::exception_ptr failure;
        if (operation == QLatin1String("campaigns")) {
            service().addFault({{"path", "/api/campaigns"}, {"delayMs", 20'000}, {"times", 1}});
            failure = awaitFailure(impatient.fetchCampaigns(session()));
        } else {
            // Fetched with the ordinary client before the delay rule exists, so only the PUT is
            // stalled.
            const auto target = await(m_client.createPresignedAudioUpload(session(), kCampaign, kFileName));
            service().addFault({{"method", "PUT"}, {"path", "/storage/"}, {"delayMs", 20'000}, {"times", 1}});
            // The file must be far larger than what the socket buffers on both sides can absorb. A
            // small body would be handed over completely, and the client would then be waiting for
            // the answer, which is a receive time-out instead.
            failure = awaitFailure(
                impatient.uploadFileToPresignedUrl(writeFile(QStringLiteral("stalled.m4a"), 64 * 1024 * 1024),
                                                   target.headers, target.uploadUrl));
        }
        const HttpRequestError error = httpFailure(failure);
        QCOMPARE(error.kind(), kind);
        QCOMPARE(error.statusCode(), std::nullopt);
    }

    // The stand-in takes three seconds to make a chapter; a client that gives other requests one second
    // still waits for it.
    void chapterCreationMayTakeLongerThanOtherRequests() {
        // The upload is finished before the rule is added, so the three-second delay falls on the
        // creation alone.
        const QString publicUrl = finishedUpload();
        const QuillmarchApiClient impatient(std::chrono::milliseconds(1'000));
        service().addFault({{"method", "POST"}, {"path", "/api/chapters"}, {"delayMs", 3'000}, {"times", 1}});
        const auto chapter =
            await(impatient.createChapterFromUploadedAudio(session(), kCampaign, kFileName, publicUrl));
        QVERIFY(chapter.chapterId.startsWith(QStringLiteral("chapter-")));
    }

    // --- the presigned PUT --------------------------------------------------------------------------------

    void upload_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("extraHeader");
        // The odd 17 bytes make the size a multiple of no usual block size, so the last piece sent
        // is a short one.
        QTest::newRow("presigned headers as given") << qint64(3 * 1024 * 1024 + 17) << QString();
        // The extra header claims 7 bytes, whatever the file's size. This row and the next differ
        // in case, so the client has to recognize the name without regard to it.
        QTest::newRow("wrong lower-case content-length")
            << qint64(1'000'001) << QStringLiteral("content-length");
        QTest::newRow("wrong mixed-case Content-LENGTH")
            << qint64(65'536) << QStringLiteral("Content-LENGTH");
        QTest::newRow("empty file") << qint64(0) << QString();
    }

    void upload() {
        QFETCH(qint64, size);
        QFETCH(QString, extraHeader);
        const QString path = writeFile(QStringLiteral("upload.m4a"), size);
        auto target = await(m_client.createPresignedAudioUpload(session(), kCampaign, kFileName));
        if (!extraHeader.isEmpty())
            target.headers.prepend({extraHeader, QStringLiteral("7")});
        // Removes the request for the target, so the PUT is the only one left to inspect.
        service().clearRequests();

        QList<std::pair<qint64, qint64>> progress;
        // The callback may refer to the local list because await returns only after the upload has
        // ended.
        await(m_client.uploadFileToPresignedUrl(path, target.headers, target.uploadUrl,
                                                [&](qint64 sent, qint64 total) {
                                                    progress.append({sent, total});
                                                }));

        // The service keeps the uploads of earlier tests, so the one just made is the last entry.
        const Json stored = service().state()["uploads"].back();
        QCOMPARE(stored["stored"].get<bool>(), true);
        QCOMPARE(stored["byteLength"].get<qint64>(), size);
        // An equal hash shows that the bytes arrived unchanged and in order, which an equal length
        // alone would not.
        QCOMPARE(text(stored, "sha256"), sha256Of(path));

        const Json request = onlyRequest();
        QCOMPARE(text(request, "method"), QStringLiteral("PUT"));
        // The logged target is the path with its query, so this also shows that the signature was
        // sent exactly as it was answered.
        QVERIFY(target.uploadUrl.endsWith(text(request, "target")));
        // A list with one entry shows that the presigned value of 7 was replaced by the real size,
        // not sent beside it.
        QCOMPARE(headerValues(request, QStringLiteral("Content-Length")), QStringList{QString::number(size)});
        QCOMPARE(headerValues(request, QStringLiteral("Content-Type")),
                 QStringList{QStringLiteral("audio/mp4")});
        // The storage must not receive the session's token or the campaign id; the signature in
        // the URL stands for both. No Transfer-Encoding means the body went out with a known
        // length and not in chunks.
        QCOMPARE(headerValues(request, QStringLiteral("Authorization")), QStringList());
        QCOMPARE(headerValues(request, QStringLiteral("x-campaign-id")), QStringList());
        QCOMPARE(headerValues(request, QStringLiteral("Transfer-Encoding")), QStringList());
        QCOMPARE(applicationHeaders(request), QStringList{QStringLiteral("Content-Type: audio/mp4")});

        // For an empty file there may be nothing to report, so progress is checked only when there
        // are bytes.
        if (size > 0) {
            QVERIFY(!progress.isEmpty());
            QCOMPARE(progress.last(), std::make_pair(size, size));
            // Equal neighbours are allowed: progress may repeat a value but must not go back.
            for (qsizetype i = 1; i < progress.size(); ++i)
                QVERIFY(progress.at(i).first >= progress.at(i - 1).first);
        }
    }

    // Without presigned headers the only header of the system's own is Content-Length; this storage then
    // refuses the upload for want of its Content-Type, which comes back as a status error.
    void uploadWithoutPresignedHeaders() {
        const auto target = await(m_client.createPresignedAudioUpload(session(), kCampaign, kFileName));
        service().clearRequests();
        const HttpRequestError error = httpFailure(awaitFailure(m_client.uploadFileToPresignedUrl(
            writeFile(QStringLiteral("bare.m4a"), 5000), {}, target.uploadUrl)));
        QCOMPARE(error.kind(), Kind::StatusError);
        QCOMPARE(error.statusCode(), std::optional<int>(400));
        // The query parameter's name stands for the whole query here: if it is missing from the
        // message, the credential was not printed.
        QVERIFY2(!error.message().contains(QStringLiteral("signature")), qPrintable(error.message()));
        const Json request = onlyRequest();
        // The client adds no Content-Type on its own, although the file name would suggest one.
        QCOMPARE(applicationHeaders(request), QStringList());
        QCOMPARE(headerValues(request, QStringLiteral("Content-Length")),
                 QStringList{QStringLiteral("5000")});
    }

    void uploadFailsBeforeSending_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("failure");
        QTest::newRow("missing file")
            << QStringLiteral("missing.m4a") << QString() << QStringLiteral("Cannot open ");
        // An empty file cell means that a real file is written, so the URL is the only thing wrong
        // in this row and the next.
        QTest::newRow("file URL") << QString() << QStringLiteral("file:///tmp/quillmarch-put-target")
                                  << QStringLiteral(
                                         "The upload URL \"file:///tmp/quillmarch-put-target\" is not");
        QTest::newRow("relative URL") << QString() << QStringLiteral("/storage/upload-1")
                                      << QStringLiteral("The upload URL \"/storage/upload-1\" is not");
    }

    void uploadFailsBeforeSending() {
        QFETCH(QString, file);
        QFETCH(QString, url);
        QFETCH(QString, failure);
        const QString path =
            file.isEmpty() ? writeFile(QStringLiteral("present.m4a"), 10) : m_files.filePath(file);
        // The address has no signature, which does not matter because the missing file must stop
        // the call before any request.
        const QString target =
            url.isEmpty() ? service().baseUrl() + QStringLiteral("/storage/upload-1") : url;
        // This local hides the helper function text() for the rest of the method.
        const QString text = failureText(m_client.uploadFileToPresignedUrl(path, {}, target));
        QVERIFY2(text.startsWith(failure), qPrintable(text));
        QCOMPARE(service().requests().size(), size_t(0));
        // A file URL must not make the client write the upload to the local path it names.
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/quillmarch-put-target")));
    }

    // How the PUT fails, against the stand-in and, where it cannot stage the exchange, a loopback server of
    // the test's own. Messages name the request without its query, which is the upload's credential.
    void uploadFailures_data() {
        // A status of 0 stands for "no status code" and is turned into nullopt in the comparison.
        QTest::addColumn<QString>("situation");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("messageEnd");
        QTest::newRow("connection refused") << QStringLiteral("refused") << Kind::ConnectionFailure << 0
                                            << QStringLiteral("failed: Connection refused");
        QTest::newRow("reset mid-body") << QStringLiteral("reset") << Kind::ConnectionFailure << 0
                                        << QStringLiteral("failed: Connection closed");
        QTest::newRow("503 from the storage") << QStringLiteral("503") << Kind::StatusError << 503
                                              << QStringLiteral("answered HTTP 503 Service Unavailable");
        QTest::newRow("bad signature") << QStringLiteral("signature") << Kind::StatusError << 403
                                       << QStringLiteral("answered HTTP 403 Forbidden");
    }

    void uploadFailures() {
        QFETCH(QString, situation);
        QFETCH(Kind, kind);
        QFETCH(int, status);
        QFETCH(QString, messageEnd);
        // Large enough that the "reset" server, which reads only 1 MiB, cuts the connection while
        // most of the body is still unsent.
        const QString path = writeFile(QStringLiteral("failing.m4a"), 8 * 1024 * 1024);
        auto target = await(m_client.createPresignedAudioUpload(session(), kCampaign, kFileName));
        // Declared outside the branches so that the server lives until the PUT below has ended.
        std::optional<LoopbackHttpServer> server;
        // The server in this branch is a temporary that is gone at the end of its statement, so
        // its port is closed by the time the PUT runs.
        if (situation == QLatin1String("refused")) {
            // A port that was listening a moment ago.
            target.uploadUrl = LoopbackHttpServer([](auto &) {}).url(QStringLiteral("/u?signature=s"));
        } else if (situation == QLatin1String("reset")) {
            server.emplace([](LoopbackHttpServer::Connection &connection) {
                connection.readHead();
                connection.readBody(1024 * 1024);
                connection.reset();
            });
            target.uploadUrl = server->url(QStringLiteral("/u?signature=s"));
        } else if (situation == QLatin1String("503")) {
            service().addFault({{"method", "PUT"}, {"path", "/storage/"}, {"status", 503}});
        } else {
            // Puts a 0 in front of the value, so signature=ab becomes signature=0ab: still a
            // well-formed URL, but no longer the signature that was issued.
            target.uploadUrl.replace(QStringLiteral("signature="), QStringLiteral("signature=0"));
        }

        const HttpRequestError error = httpFailure(
            awaitFailure(m_client.uploadFileToPresignedUrl(path, target.headers, target.uploadUrl)));
        QCOMPARE(error.kind(), kind);
        QCOMPARE(error.statusCode(), status ? std::optional<int>(status) : std::nullopt);
        // Together with the next check this fixes both ends of the message and leaves the port and
        // path between them free.
        QVERIFY2(error.message().startsWith(QStringLiteral("PUT http://127.0.0.1:")),
                 qPrintable(error.message()));
        QVERIFY2(error.message().endsWith(messageEnd), qPrintable(error.message()));
        QVERIFY2(!error.message().contains(QStringLiteral("signature")), qPrintable(error.message()));
    }

    // With both limits lowered: a server that stops reading is a send time-out, one that takes the whole
    // body and never answers a receive time-out.
    void uploadTimeouts_data() {
        QTest::addColumn<bool>("takesBody");
        QTest::addColumn<Kind>("kind");
        QTest::newRow("stops reading") << false << Kind::SendTimeout;
        QTest::newRow("takes the body, never answers") << true << Kind::ReceiveTimeout;
    }

    void uploadTimeouts() {
        QFETCH(bool, takesBody);
        QFETCH(Kind, kind);
        // The handler reads the head in either case, to learn the body's length. It then holds the
        // connection, since closing it would give a connection failure instead of a time-out.
        LoopbackHttpServer server([takesBody](LoopbackHttpServer::Connection &connection) {
            const qint64 length = connection.readHead();
            if (takesBody)
                connection.readBody(length);
            connection.hold();
        });
        const QuillmarchApiClient impatient(std::chrono::milliseconds(1'000), 1'000'000'000);
        // The small body can be read to its end, which leaves the client waiting for an answer.
        // The large one cannot fit in the socket buffers, so the client is stuck while sending.
        const qint64 size = takesBody ? 2 * 1024 * 1024 : 64 * 1024 * 1024;
        const HttpRequestError error = httpFailure(awaitFailure(impatient.uploadFileToPresignedUrl(
            writeFile(QStringLiteral("stalled.m4a"), size), {}, server.url())));
        QCOMPARE(error.kind(), kind);
        QCOMPARE(error.statusCode(), std::nullopt);
        // Only the first digit of the duration is fixed, so a measured time slightly above the
        // limit still matches.
        QVERIFY2(error.message().contains(HttpRequestError::kindName(kind) + QStringLiteral(" after 1")),
                 qPrintable(error.message()));
    }

    // The last bytes of an upload can take longer than the inactivity limit to leave the send buffer over a
    // slow uplink, and the storage answers only once it has them all: the call waits for that answer.
    void slowUplinkEndSucceeds() {
        constexpr qint64 kTail = 64 * 1024;
        LoopbackHttpServer server([](LoopbackHttpServer::Connection &connection) {
            const qint64 length = connection.readHead();
            // With a body of 3 MiB plus the tail, this reads exactly the 3 MiB and leaves 64 KiB,
            // an amount the socket buffers can hold while the client already regards everything as
            // sent.
            connection.readBody(length - kTail, 256 * 1024, std::chrono::milliseconds(100));
            // Longer than the client's limit of one second, so applying the plain inactivity limit
            // to this wait would fail the upload.
            std::this_thread::sleep_for(std::chrono::milliseconds(2'500));
            connection.readBody(kTail);
            // The zero Content-Length completes the answer, so the client need not wait for the
            // connection to close.
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        });
        const QuillmarchApiClient impatient(std::chrono::milliseconds(1'000));
        const qint64 size = 3 * 1024 * 1024 + kTail;
        QElapsedTimer clock;
        clock.start();
        // Stays -1 until the progress callback reports the full size.
        qint64 handedOverMs = -1;
        await(impatient.uploadFileToPresignedUrl(writeFile(QStringLiteral("slow.m4a"), size), {},
                                                 server.url(), [&](qint64 sent, qint64 total) {
                                                     if (sent == total)
                                                         handedOverMs = clock.elapsed();
                                                 }));
        QVERIFY(handedOverMs >= 0);
        // Proves that the situation really arose: without a gap longer than the one-second limit,
        // the success above would show nothing about waiting past it.
        QVERIFY2(clock.elapsed() - handedOverMs > 1'000,
                 qPrintable(QStringLiteral("answered %1 ms after the last byte was handed over")
                                .arg(clock.elapsed() - handedOverMs)));
    }

    // --- the chapter status words -------------------------------------------------------------------------

    void recordingStatusForChapterStatus_data() {
        QTest::addColumn<QString>("chapterStatus");
        QTest::addColumn<RecordingStatus>("expected");
        QTest::newRow("COMPLETED") << QStringLiteral("COMPLETED") << RecordingStatus::complete;
        // Waiting for voice setup counts as complete, the same as COMPLETED.
        QTest::newRow("AWAITING_VOICE_SETUP")
            << QStringLiteral("AWAITING_VOICE_SETUP") << RecordingStatus::complete;
        QTest::newRow("FAILED") << QStringLiteral("FAILED") << RecordingStatus::failedFatal;
        QTest::newRow("OVER_LIMIT") << QStringLiteral("OVER_LIMIT") << RecordingStatus::failedFatal;
        // The words are matched with their case, so the lower-case form counts as unknown.
        QTest::newRow("over_limit") << QStringLiteral("over_limit") << RecordingStatus::processing;
        QTest::newRow("TRANSCRIBING") << QStringLiteral("TRANSCRIBING") << RecordingStatus::processing;
        // An unknown or empty word maps to processing and so ends nothing: a status word added to
        // the service later is not mistaken for a failure.
        QTest::newRow("unknown word") << QStringLiteral("SUMMARISING") << RecordingStatus::processing;
        QTest::newRow("empty") << QString() << RecordingStatus::processing;
    }

    void recordingStatusForChapterStatus() {
        QFETCH(QString, chapterStatus);
        QFETCH(RecordingStatus, expected);
        // The qualification is needed because this slot has the same name and would otherwise hide
        // the function under test.
        QCOMPARE(quillmarch::recordingStatusForChapterStatus(chapterStatus), expected);
    }
};

QTEST_GUILESS_MAIN(QuillmarchApiClientTest)
#include "test_quillmarch_api_client.moc"
