// The stand-in service's own contract, spoken to over raw sockets: what the tests of the client and of
// the app rely on when they use it.

#include "support/dev_service_fixture.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <thread>

using namespace quillmarch;
using namespace quillmarch::testing;
using Headers = DevServiceFixture::Headers;

namespace {

const QByteArray kBearer = QByteArrayLiteral("Bearer dev-token");

QString text(const Json &json, const char *key) {
    return toQString(json[key].get<std::string>());
}

Headers apiHeaders(const QByteArray &campaignId = {}) {
    Headers headers{{QByteArrayLiteral("Authorization"), kBearer},
                    {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
    if (!campaignId.isEmpty())
        headers.append({QByteArrayLiteral("x-campaign-id"), campaignId});
    return headers;
}

// The href of the link with this id on a page, as the browser would follow it.
QUrl linkOnPage(const QByteArray &page, const QString &id) {
    const QRegularExpression pattern(QStringLiteral("id=\"%1\" href=\"([^\"]*)\"").arg(id));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(page));
    if (!match.hasMatch())
        return {};
    QString href = match.captured(1);
    href.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return QUrl(href, QUrl::StrictMode);
}

} // namespace

class DevServiceTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DevServiceFixture> m_service;

    DevServiceFixture &service() { return *m_service; }

    // A fresh presigned upload: its path with query (the request target) and its public URL.
    std::pair<QString, QString> newUpload() {
        const auto response =
            service().send("POST", QStringLiteral("/api/chapters/upload-url"),
                           R"({"fileName":"a.m4a","mimeType":"audio/mp4"})", apiHeaders("campaign-1"));
        if (response.status != 200)
            qFatal("upload-url answered %d", response.status);
        const Json answer = response.json();
        const QUrl url(text(answer, "uploadUrl"));
        return {url.path() + QLatin1Char('?') + url.query(QUrl::FullyEncoded), text(answer, "publicUrl")};
    }

    DevServiceFixture::Response put(const QString &target, const QByteArray &body, const Headers &headers) {
        QByteArray request =
            "PUT " + target.toUtf8() + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
        for (const auto &[name, value] : headers)
            request += name + ": " + value + "\r\n";
        return service().sendRaw(request + "\r\n" + body);
    }

private Q_SLOTS:
    void initTestCase() { m_service = std::make_unique<DevServiceFixture>(); }
    void cleanupTestCase() { m_service.reset(); }
    void cleanup() { service().clearFaults(); }

    void firstLineNamesTheAddress() {
        QVERIFY(QRegularExpression(QStringLiteral("^http://127\\.0\\.0\\.1:[1-9][0-9]*$"))
                    .match(service().baseUrl())
                    .hasMatch());
        QCOMPARE(text(service().state(), "apiBaseUrl"), service().apiBaseUrl());
    }

    void bearerRequired_data() {
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("no header") << QByteArray() << QStringLiteral("/api/campaigns") << 401;
        QTest::newRow("other token") << QByteArray("Bearer nope") << QStringLiteral("/api/campaigns") << 401;
        QTest::newRow("bare token") << QByteArray("dev-token") << QStringLiteral("/api/campaigns") << 401;
        QTest::newRow("chapter without header")
            << QByteArray() << QStringLiteral("/api/chapters/chapter-1") << 401;
        QTest::newRow("the token") << kBearer << QStringLiteral("/api/campaigns") << 200;
    }

    void bearerRequired() {
        QFETCH(QByteArray, authorization);
        QFETCH(QString, path);
        QFETCH(int, status);
        Headers headers;
        if (!authorization.isEmpty())
            headers.append({QByteArrayLiteral("Authorization"), authorization});
        QCOMPARE(service().send("GET", path, {}, headers).status, status);
    }

    void defaultCampaigns() {
        const auto response = service().send("GET", QStringLiteral("/api/campaigns"), {}, apiHeaders());
        QCOMPARE(response.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(response.body, QByteArray(R"([{"id":"campaign-1","name":"The Sunken Archive"},)"
                                           R"({"id":"campaign-2","name":"Ashes over Vellmoor"}])"));
    }

    void revokedTokenIsRefused() {
        DevServiceFixture own({QStringLiteral("--token"), QStringLiteral("t-1"), QStringLiteral("--campaign"),
                               QStringLiteral("c9=Only One")});
        const Headers bearer{{QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer t-1")}};
        const auto before = own.send("GET", QStringLiteral("/api/campaigns"), {}, bearer);
        QCOMPARE(before.status, 200);
        QCOMPARE(before.body, QByteArray(R"([{"id":"c9","name":"Only One"}])"));
        own.revoke();
        QCOMPARE(own.send("GET", QStringLiteral("/api/campaigns"), {}, bearer).status, 401);
        QCOMPARE(own.state()["revoked"].get<bool>(), true);
    }

    void signInPage_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("campaignId");
        QTest::newRow("with campaign")
            << QStringLiteral(
                   "platform=linux&redirect_uri=quillmarch-recorder%3A%2F%2Fauth%2Fcallback&campaignId=c%2F1")
            << 200 << QStringLiteral("c/1");
        QTest::newRow("without campaign")
            << QStringLiteral("platform=macos&redirect_uri=quillmarch-recorder%3A%2F%2Fauth%2Fcallback")
            << 200 << QString();
        QTest::newRow("other redirect")
            << QStringLiteral("platform=linux&redirect_uri=https%3A%2F%2Fevil.example%2Fcallback") << 400
            << QString();
        QTest::newRow("no redirect") << QStringLiteral("platform=linux") << 400 << QString();
    }

    void signInPage() {
        QFETCH(QString, query);
        QFETCH(int, status);
        QFETCH(QString, campaignId);
        const auto response = service().send("GET", QStringLiteral("/recordings/native-auth?") + query);
        QCOMPARE(response.status, status);
        const QUrl signIn = linkOnPage(response.body, QStringLiteral("sign-in"));
        const QUrl cancel = linkOnPage(response.body, QStringLiteral("cancel"));
        if (status != 200) {
            QVERIFY(signIn.isEmpty());
            QVERIFY(cancel.isEmpty());
            return;
        }
        QCOMPARE(signIn.toString(QUrl::RemoveQuery), QStringLiteral("quillmarch-recorder://auth/callback"));
        const QUrlQuery parameters(signIn);
        QCOMPARE(parameters.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded),
                 QStringLiteral("dev-token"));
        QCOMPARE(parameters.queryItemValue(QStringLiteral("userId"), QUrl::FullyDecoded),
                 QStringLiteral("dev-user"));
        QCOMPARE(parameters.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded),
                 QStringLiteral("dev@quillmarch.test"));
        QCOMPARE(parameters.queryItemValue(QStringLiteral("baseUrl"), QUrl::FullyDecoded),
                 service().apiBaseUrl());
        QCOMPARE(parameters.hasQueryItem(QStringLiteral("campaignId")), !campaignId.isEmpty());
        QCOMPARE(parameters.queryItemValue(QStringLiteral("campaignId"), QUrl::FullyDecoded), campaignId);
        QCOMPARE(cancel.toString(), QStringLiteral("quillmarch-recorder://auth/callback?status=cancelled"));
    }

    void storagePut_data() {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<int>("status");
        QTest::newRow("as presigned") << QStringLiteral("ok") << 200;
        QTest::newRow("tampered signature") << QStringLiteral("tampered") << 403;
        QTest::newRow("no signature") << QStringLiteral("unsigned") << 403;
        QTest::newRow("chunked body") << QStringLiteral("chunked") << 501;
        QTest::newRow("Authorization header") << QStringLiteral("authorization") << 400;
        QTest::newRow("without presigned Content-Type") << QStringLiteral("no type") << 400;
        QTest::newRow("other Content-Type") << QStringLiteral("other type") << 400;
        QTest::newRow("without Content-Length") << QStringLiteral("no length") << 411;
    }

    void storagePut() {
        QFETCH(QString, variant);
        QFETCH(int, status);
        auto [target, publicUrl] = newUpload();
        const QByteArray body = QByteArray(100'000, 'q') + "end";
        Headers headers{{"Content-Type", "audio/mp4"}, {"Content-Length", QByteArray::number(body.size())}};
        QByteArray payload = body;
        if (variant == QLatin1String("tampered"))
            target.replace(target.size() - 4, 4, QStringLiteral("0000"));
        if (variant == QLatin1String("unsigned"))
            target = target.left(target.indexOf(QLatin1Char('?')));
        if (variant == QLatin1String("chunked")) {
            headers = {{"Content-Type", "audio/mp4"}, {"Transfer-Encoding", "chunked"}};
            payload = QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n\r\n";
        }
        if (variant == QLatin1String("authorization"))
            headers.append({"Authorization", kBearer});
        if (variant == QLatin1String("no type"))
            headers.removeFirst();
        if (variant == QLatin1String("other type"))
            headers.first().second = "application/octet-stream";
        if (variant == QLatin1String("no length")) {
            headers.removeLast();
            payload.clear();
        }

        const auto response = put(target, payload, headers);
        QCOMPARE(response.status, status);
        const Json upload = service().state()["uploads"].back();
        QCOMPARE(upload["stored"].get<bool>(), status == 200);
        if (status == 200) {
            QCOMPARE(upload["byteLength"].get<qint64>(), body.size());
            QCOMPARE(text(upload, "sha256"),
                     QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex()));
            QCOMPARE(text(upload, "publicUrl"), publicUrl);
            const auto media = service().send("GET", QUrl(publicUrl).path());
            QCOMPARE(media.status, 200);
            QCOMPARE(media.body, body);
        }
    }

    // Only a plain decimal that fits is a length; anything else is refused at once rather than read as
    // some other number or waited on for a body that never comes.
    void storagePutRefusesMalformedContentLength_data() {
        QTest::addColumn<QByteArray>("length");
        QTest::newRow("exponent") << QByteArrayLiteral("1e3");
        QTest::newRow("plus sign") << QByteArrayLiteral("+3");
        QTest::newRow("trailing junk") << QByteArrayLiteral(" 3x");
        QTest::newRow("negative") << QByteArrayLiteral("-1");
        QTest::newRow("too large to fit") << QByteArrayLiteral("99999999999999999999999");
        QTest::newRow("list") << QByteArrayLiteral("10, 10");
        QTest::newRow("hexadecimal") << QByteArrayLiteral("0x10");
    }

    void storagePutRefusesMalformedContentLength() {
        QFETCH(QByteArray, length);
        const auto [target, publicUrl] = newUpload();
        const auto response =
            put(target, QByteArray(1000, 'q'), {{"Content-Type", "audio/mp4"}, {"Content-Length", length}});
        QCOMPARE(response.status, 400);
        QCOMPARE(service().state()["uploads"].back()["stored"].get<bool>(), false);
    }

    void chapterLifecycle() {
        DevServiceFixture own({QStringLiteral("--processing-polls"), QStringLiteral("2")});
        const auto upload = own.send("POST", QStringLiteral("/api/chapters/upload-url"),
                                     R"({"fileName":"b.m4a"})", apiHeaders("campaign-2"));
        const QUrl uploadUrl(text(upload.json(), "uploadUrl"));
        const QString publicUrl = text(upload.json(), "publicUrl");
        const QByteArray chapterBody = "{\"audioUrl\":\"" + publicUrl.toUtf8() + "\"}";

        // Before the audio is stored, and from another campaign, there is nothing to make a chapter of.
        QCOMPARE(
            own.send("POST", QStringLiteral("/api/chapters"), chapterBody, apiHeaders("campaign-2")).status,
            422);
        const auto stored = own.send("PUT", uploadUrl.path() + QLatin1Char('?') + uploadUrl.query(), "abc",
                                     {{"Content-Type", "audio/mp4"}});
        QCOMPARE(stored.status, 200);
        QCOMPARE(
            own.send("POST", QStringLiteral("/api/chapters"), chapterBody, apiHeaders("campaign-1")).status,
            422);
        QCOMPARE(own.send("POST", QStringLiteral("/api/chapters"), chapterBody, apiHeaders("nope")).status,
                 403);

        const auto created =
            own.send("POST", QStringLiteral("/api/chapters"), chapterBody, apiHeaders("campaign-2"));
        QCOMPARE(created.status, 201);
        QCOMPARE(created.body, QByteArray(R"({"id":"chapter-1","status":"TRANSCRIBING"})"));

        QStringList statuses;
        for (int read = 0; read < 3; ++read)
            statuses << text(
                own.send("GET", QStringLiteral("/api/chapters/chapter-1"), {}, apiHeaders()).json(),
                "status");
        QCOMPARE(statuses, QStringList({QStringLiteral("TRANSCRIBING"), QStringLiteral("TRANSCRIBING"),
                                        QStringLiteral("COMPLETED")}));
        const Json chapter = own.state()["chapters"][0];
        QCOMPARE(chapter["polls"].get<int>(), 3);
        QCOMPARE(text(chapter, "campaignId"), QStringLiteral("campaign-2"));

        own.setChapterStatus(QStringLiteral("chapter-1"), QStringLiteral("FAILED"));
        QCOMPARE(own.send("GET", QStringLiteral("/api/chapters/chapter-1"), {}, apiHeaders()).body,
                 QByteArray(R"({"id":"chapter-1","status":"FAILED"})"));
        QCOMPARE(own.send("GET", QStringLiteral("/api/chapters/chapter-2"), {}, apiHeaders()).status, 404);

        const auto page = own.send("GET", QStringLiteral("/campaigns/campaign-2/chapters/chapter-1"));
        QCOMPARE(page.status, 200);
        QVERIFY(page.body.contains("<span id=\"status\">FAILED</span>"));
        QCOMPARE(own.send("GET", QStringLiteral("/campaigns/campaign-1/chapters/chapter-1")).status, 404);
    }

    // A client that lost the answer to "create chapter" asks again with the same Idempotency-Key, after
    // uploading the audio afresh: it must get the first chapter back, and nothing new is made.
    void chapterCreationHonoursTheIdempotencyKey() {
        DevServiceFixture own;
        const auto finishedUpload = [&own](const QByteArray &campaignId) {
            const auto upload = own.send("POST", QStringLiteral("/api/chapters/upload-url"),
                                         R"({"fileName":"k.m4a"})", apiHeaders(campaignId));
            const QUrl uploadUrl(text(upload.json(), "uploadUrl"));
            own.send("PUT", uploadUrl.path() + QLatin1Char('?') + uploadUrl.query(), "abc",
                     {{"Content-Type", "audio/mp4"}});
            return "{\"audioUrl\":\"" + text(upload.json(), "publicUrl").toUtf8() + "\"}";
        };
        const auto create = [&own](const QByteArray &campaignId, const QByteArray &body,
                                   const QByteArray &key) {
            Headers headers = apiHeaders(campaignId);
            if (!key.isEmpty())
                headers.append({QByteArrayLiteral("Idempotency-Key"), key});
            return own.send("POST", QStringLiteral("/api/chapters"), body, headers);
        };

        const auto first = create("campaign-2", finishedUpload("campaign-2"), "rec-1");
        QCOMPARE(first.status, 201);
        QCOMPARE(first.body, QByteArray(R"({"id":"chapter-1","status":"TRANSCRIBING"})"));
        own.setChapterStatus(QStringLiteral("chapter-1"), QStringLiteral("COMPLETED"));
        const auto again = create("campaign-2", finishedUpload("campaign-2"), "rec-1");
        QCOMPARE(again.status, 200);
        QCOMPARE(again.body, QByteArray(R"({"id":"chapter-1","status":"COMPLETED"})"));

        // Keys count within a campaign; requests without one always make a chapter.
        QCOMPARE(create("campaign-1", finishedUpload("campaign-1"), "rec-1").status, 201);
        const QByteArray body = finishedUpload("campaign-2");
        QCOMPARE(create("campaign-2", body, {}).status, 201);
        QCOMPARE(create("campaign-2", body, {}).status, 201);
        const Json chapters = own.state()["chapters"];
        QCOMPARE(chapters.size(), size_t(4));
        QCOMPARE(text(chapters[0], "idempotencyKey"), QStringLiteral("rec-1"));

        // A chapter the service removed is gone for reads, and its number is not given out again.
        own.deleteChapter(QStringLiteral("chapter-1"));
        QCOMPARE(own.send("GET", QStringLiteral("/api/chapters/chapter-1"), {}, apiHeaders()).status, 404);
        QCOMPARE(text(create("campaign-2", body, {}).json(), "id"), QStringLiteral("chapter-5"));
    }

    void faults_data() {
        QTest::addColumn<QByteArray>("rule");
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QByteArray>("contentType");
        QTest::newRow("status once") << QByteArray(
                                            R"({"method":"GET","path":"/api/camp","status":503,"times":1})")
                                     << QList<int>{503, 200} << QByteArray("application/json");
        QTest::newRow("status until cleared") << QByteArray(R"({"path":"/api/","status":500})")
                                              << QList<int>{500, 500, 500} << QByteArray("application/json");
        QTest::newRow("other method")
            << QByteArray(R"({"method":"POST","path":"/api/campaigns","status":500})") << QList<int>{200}
            << QByteArray("application/json");
        QTest::newRow("other path") << QByteArray(R"({"path":"/api/chapters","status":500})")
                                    << QList<int>{200} << QByteArray("application/json");
        QTest::newRow("garbage") << QByteArray(R"({"path":"/api/campaigns","action":"garbage","times":1})")
                                 << QList<int>{200, 200} << QByteArray("text/plain");
        QTest::newRow("drop") << QByteArray(R"({"path":"/api/campaigns","action":"drop","times":2})")
                              << QList<int>{0, 0, 200} << QByteArray();
        QTest::newRow("delay") << QByteArray(R"({"path":"/api/campaigns","delayMs":200,"times":1})")
                               << QList<int>{200} << QByteArray("application/json");
        QTest::newRow("answer delay")
            << QByteArray(R"({"path":"/api/campaigns","answerDelayMs":200,"times":1})") << QList<int>{200}
            << QByteArray("application/json");
        QTest::newRow("with headers")
            << QByteArray(
                   R"({"path":"/api/campaigns","status":503,"headers":{"Retry-After":"120","X-Two":"2"}})")
            << QList<int>{503, 503} << QByteArray("application/json");
        QTest::newRow("own body") << QByteArray(
                                         R"({"path":"/api/campaigns","status":200,"body":"null","times":1})")
                                  << QList<int>{200} << QByteArray("application/json");
    }

    void faults() {
        QFETCH(QByteArray, rule);
        QFETCH(QList<int>, statuses);
        QFETCH(QByteArray, contentType);
        service().addFault(parseJson(rule));
        QList<int> seen;
        QByteArray firstType;
        QByteArray firstBody;
        DevServiceFixture::Response first;
        for (qsizetype i = 0; i < statuses.size(); ++i) {
            const auto response = service().send("GET", QStringLiteral("/api/campaigns"), {}, apiHeaders());
            seen << response.status;
            if (i == 0) {
                firstType = response.header("Content-Type");
                firstBody = response.body;
                first = response;
            }
        }
        QCOMPARE(seen, statuses);
        QCOMPARE(firstType, contentType);
        if (contentType == "text/plain")
            QVERIFY(Json::parse(firstBody.toStdString(), nullptr, false).is_discarded());
        if (QTest::currentDataTag() == QByteArray("own body"))
            QCOMPARE(firstBody, QByteArray("null"));
        if (QTest::currentDataTag() == QByteArray("with headers")) {
            QCOMPARE(first.header("Retry-After"), QByteArray("120"));
            QCOMPARE(first.header("X-Two"), QByteArray("2"));
        }

        service().clearFaults();
        QCOMPARE(service().send("GET", QStringLiteral("/api/campaigns"), {}, apiHeaders()).status, 200);
        QCOMPARE(service().state()["faults"].size(), size_t(0));
    }

    void holdKeepsTheRequestUntilTheFaultsAreCleared() {
        service().clearRequests();
        service().addFault(parseJson(R"({"path":"/api/campaigns","action":"hold"})"));
        DevServiceFixture::Response held;
        std::thread client(
            [&] { held = service().send("GET", QStringLiteral("/api/campaigns"), {}, apiHeaders()); });
        // Logged on arrival, and unanswered while it is held.
        QTRY_COMPARE(service().requests().size(), size_t(1));
        QVERIFY(service().requests()[0]["status"].is_null());
        service().clearFaults();
        client.join();
        QCOMPARE(held.status, 200);
    }

    void invalidFaultRules_data() {
        QTest::addColumn<QByteArray>("rule");
        QTest::newRow("not an object") << QByteArray("[]");
        QTest::newRow("nothing to do") << QByteArray(R"({"path":"/api"})");
        QTest::newRow("unknown action") << QByteArray(R"({"path":"/api","action":"explode"})");
        QTest::newRow("status and action") << QByteArray(R"({"status":500,"action":"drop"})");
        QTest::newRow("status out of range") << QByteArray(R"({"status":42})");
        QTest::newRow("negative times") << QByteArray(R"({"status":500,"times":-1})");
        QTest::newRow("headers without status")
            << QByteArray(R"({"path":"/api","delayMs":10,"headers":{"Retry-After":"1"}})");
        QTest::newRow("header not text") << QByteArray(R"({"status":503,"headers":{"Retry-After":1}})");
        QTest::newRow("header across lines") << QByteArray(R"({"status":503,"headers":{"Retry-After":"1
X-Evil: 1"}})");
    }

    void invalidFaultRules() {
        QFETCH(QByteArray, rule);
        QCOMPARE(service().send("POST", QStringLiteral("/__dev/faults"), rule).status, 400);
        QCOMPARE(service().state()["faults"].size(), size_t(0));
    }

    void requestLogKeepsHeaders() {
        service().clearRequests();
        service().sendRaw(
            "POST /api/chapters/upload-url?x=1 HTTP/1.1\r\nHost: h\r\nX-Zed: 2\r\nauthorization: "
            "Bearer dev-token\r\nx-campaign-id: campaign-1\r\nContent-Length: 16\r\nConnection: "
            "close\r\n\r\n{\"fileName\":\"a\"}");
        const Json requests = service().requests();
        QCOMPARE(requests.size(), size_t(1));
        const Json request = requests[0];
        QCOMPARE(text(request, "method"), QStringLiteral("POST"));
        QCOMPARE(text(request, "target"), QStringLiteral("/api/chapters/upload-url?x=1"));
        QCOMPARE(
            QByteArray::fromStdString(request["headers"].dump()),
            QByteArray(R"([["Host","h"],["X-Zed","2"],["authorization","Bearer dev-token"],)"
                       R"(["x-campaign-id","campaign-1"],["Content-Length","16"],["Connection","close"]])"));
        QCOMPARE(text(request, "body"), QStringLiteral("{\"fileName\":\"a\"}"));
        QCOMPARE(request["status"].get<int>(), 200);
    }

    void refusesHostsOffThisMachine_data() {
        QTest::addColumn<QString>("host");
        QTest::newRow("any address") << QStringLiteral("0.0.0.0");
        QTest::newRow("private address") << QStringLiteral("192.168.1.10");
        QTest::newRow("name") << QStringLiteral("example.com");
    }

    void refusesHostsOffThisMachine() {
        QFETCH(QString, host);
        QProcess process;
        process.start(QStringLiteral(QUILLMARCH_BIN_DIR "/quillmarch-dev-service"),
                      {QStringLiteral("--host"), host, QStringLiteral("--port"), QStringLiteral("0")});
        QVERIFY(process.waitForFinished(30'000));
        QCOMPARE(process.exitCode(), 2);
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }

    void refusesAPortAnotherServiceHolds() {
        const QString port = QString::number(QUrl(service().baseUrl()).port());
        QProcess second;
        second.start(QStringLiteral(QUILLMARCH_BIN_DIR "/quillmarch-dev-service"),
                     {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"), port});
        QVERIFY(second.waitForFinished(30'000));
        QCOMPARE(second.exitCode(), 1);
        QVERIFY(second.readAllStandardOutput().isEmpty());
    }

    void stopsCleanlyOnSigterm() {
        DevServiceFixture own;
        QCOMPARE(own.send("GET", QStringLiteral("/__dev/state")).status, 200);
        QCOMPARE(own.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(DevServiceTest)
#include "test_dev_service.moc"
