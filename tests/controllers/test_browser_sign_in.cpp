#include "controllers/browser_sign_in.h"

#include <QTest>

using namespace quillmarch;
using namespace quillmarch::browser_sign_in;

class BrowserSignInTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void queryComponent_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unreserved kept") << QStringLiteral("Az09-._~") << QStringLiteral("Az09-._~");
        QTest::newRow("space as plus") << QStringLiteral("a b") << QStringLiteral("a+b");
        QTest::newRow("colon and slash") << QStringLiteral("x://y/z") << QStringLiteral("x%3A%2F%2Fy%2Fz");
        QTest::newRow("plus, ampersand, equals")
            << QStringLiteral("a+b&c=d") << QStringLiteral("a%2Bb%26c%3Dd");
        QTest::newRow("utf-8 upper-case hex") << QStringLiteral("é✓") << QStringLiteral("%C3%A9%E2%9C%93");
        QTest::newRow("empty") << QString() << QString();
    }

    void queryComponent() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(encodeQueryComponent(text), expected);
    }

    void emptyValueIsTheNameAlone() {
        QCOMPARE(
            encodeQuery({{QStringLiteral("a"), QString()}, {QStringLiteral("b c"), QStringLiteral("1")}}),
            QStringLiteral("a&b+c=1"));
    }

    void signInAddress_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QVariant>("campaignId");
        QTest::addColumn<QString>("expected");
        const QString redirect = QStringLiteral("redirect_uri=quillmarch-recorder%3A%2F%2Fauth%2Fcallback");
        QTest::newRow("no campaign") << QStringLiteral("https://app.quillmarch.com")
                                     << QStringLiteral("macos") << QVariant()
                                     << QStringLiteral("https://app.quillmarch.com/recordings/native-auth?"
                                                       "platform=macos&") +
                                            redirect;
        QTest::newRow("campaign") << QStringLiteral("https://app.quillmarch.com") << QStringLiteral("linux")
                                  << QVariant(QStringLiteral("camp 7/ä"))
                                  << QStringLiteral("https://app.quillmarch.com/recordings/native-auth?"
                                                    "platform=linux&") +
                                         redirect + QStringLiteral("&campaignId=camp+7%2F%C3%A4");
        QTest::newRow("empty campaign id is the name alone")
            << QStringLiteral("http://127.0.0.1:4100") << QStringLiteral("windows") << QVariant(QString())
            << QStringLiteral("http://127.0.0.1:4100/recordings/native-auth?platform=windows&") + redirect +
                   QStringLiteral("&campaignId");
    }

    void signInAddress() {
        QFETCH(QString, base);
        QFETCH(QString, platform);
        QFETCH(QVariant, campaignId);
        QFETCH(QString, expected);
        const std::optional<QString> campaign =
            campaignId.isValid() ? std::optional<QString>(campaignId.toString()) : std::nullopt;
        const QUrl url = buildBrowserAuthUrl(base, platform, campaign);
        QCOMPARE(url.toString(QUrl::FullyEncoded), expected);
        QCOMPARE(queryParameter(url, QStringLiteral("redirect_uri")), std::optional<QString>(kRedirectUri));
    }

    void readingParameters_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("decoded") << QStringLiteral("x://h/p?email=a%2Bb%40c.d") << QStringLiteral("email")
                                 << QVariant(QStringLiteral("a+b@c.d"));
        QTest::newRow("plus is a space")
            << QStringLiteral("x://h/p?n=a+b") << QStringLiteral("n") << QVariant(QStringLiteral("a b"));
        QTest::newRow("absent") << QStringLiteral("x://h/p?a=1") << QStringLiteral("b") << QVariant();
        QTest::newRow("no query") << QStringLiteral("x://h/p") << QStringLiteral("b") << QVariant();
        QTest::newRow("empty value") << QStringLiteral("x://h/p?a=") << QStringLiteral("a")
                                     << QVariant(QString());
        QTest::newRow("bare name") << QStringLiteral("x://h/p?a&b=2") << QStringLiteral("a")
                                   << QVariant(QString());
        QTest::newRow("first wins") << QStringLiteral("x://h/p?a=1&a=2") << QStringLiteral("a")
                                    << QVariant(QStringLiteral("1"));
    }

    void readingParameters() {
        QFETCH(QString, link);
        QFETCH(QString, name);
        QFETCH(QVariant, expected);
        const std::optional<QString> value = queryParameter(QUrl(link), name);
        QCOMPARE(value.has_value(), expected.isValid());
        if (value)
            QCOMPARE(*value, expected.toString());
    }

    void printedLinkKeepsNamesAndNoValue_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("printed");
        const QString callback = QStringLiteral("quillmarch-recorder://auth/callback");
        QTest::newRow("every value left out")
            << callback + QStringLiteral("?token=s3cr%2Bet&userId=u1&email=a%40b.c&token=s3cr-again")
            << callback + QStringLiteral("?token&userId&email&token");
        QTest::newRow("token in the fragment") << callback + QStringLiteral("?userId=u1#token=s3cr-frag")
                                               << callback + QStringLiteral("?userId#token");
        QTest::newRow("name in another letter case")
            << callback + QStringLiteral("?Token=s3cr-case") << callback + QStringLiteral("?Token");
        QTest::newRow("encoded space in the name")
            << callback + QStringLiteral("?token%20=s3cr-space") << callback + QStringLiteral("?token%20");
        QTest::newRow("semicolon separator") << callback + QStringLiteral("?userId=u1;token=s3cr-semi")
                                             << callback + QStringLiteral("?userId&token");
        QTest::newRow("second question mark") << callback + QStringLiteral("?status=complete?token=s3cr-q")
                                              << callback + QStringLiteral("?status");
        QTest::newRow("user info and port")
            << QStringLiteral("quillmarch-recorder://s3cr-user:s3cr-pw@auth:99/callback?token=s3cr-t")
            << callback + QStringLiteral("?token");
        QTest::newRow("no query") << callback << callback;
        QTest::newRow("launch link") << QStringLiteral("QUILLMARCH-RECORDER://Launch?campaignId=s3cr-c")
                                     << QStringLiteral("quillmarch-recorder://launch?campaignId");
    }

    void printedLinkKeepsNamesAndNoValue() {
        QFETCH(QString, link);
        QFETCH(QString, printed);
        const QString text = linkWithoutValues(QUrl(link));
        QVERIFY2(!text.contains(QStringLiteral("s3cr")), qPrintable(text));
        QCOMPARE(text, printed);
    }

    void trustedApiAddress_data() {
        QTest::addColumn<QString>("webApp");
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<bool>("trusted");
        const QString web = QStringLiteral("https://app.quillmarch.com");
        QTest::newRow("same host") << web << QStringLiteral("https://app.quillmarch.com/api") << true;
        QTest::newRow("parent domain") << web << QStringLiteral("https://quillmarch.com") << true;
        QTest::newRow("sibling subdomain") << web << QStringLiteral("https://api.quillmarch.com/v1") << true;
        QTest::newRow("host case") << web << QStringLiteral("https://API.Quillmarch.COM") << true;
        QTest::newRow("plain http elsewhere") << web << QStringLiteral("http://api.quillmarch.com") << false;
        QTest::newRow("other domain") << web << QStringLiteral("https://evil.example") << false;
        QTest::newRow("suffix trick") << web << QStringLiteral("https://evilquillmarch.com") << false;
        QTest::newRow("domain as a label")
            << web << QStringLiteral("https://quillmarch.com.evil.example") << false;
        QTest::newRow("user info trick")
            << web << QStringLiteral("https://app.quillmarch.com@evil.example") << false;
        QTest::newRow("not a url") << web << QStringLiteral("not a url") << false;
        QTest::newRow("other scheme") << web << QStringLiteral("ftp://app.quillmarch.com") << false;
        QTest::newRow("no host") << web << QStringLiteral("https:///api") << false;
        QTest::newRow("http loopback, not the web host")
            << web << QStringLiteral("http://127.0.0.1:4100/api") << false;
        const QString local = QStringLiteral("http://127.0.0.1:4100");
        QTest::newRow("stand-in service") << local << QStringLiteral("http://127.0.0.1:4100/api") << true;
        QTest::newRow("stand-in, other port") << local << QStringLiteral("http://127.0.0.1:9/api") << true;
        QTest::newRow("ip web app, other ip") << local << QStringLiteral("http://127.0.0.2/api") << false;
        QTest::newRow("two-label web host stands for itself")
            << QStringLiteral("https://example.com") << QStringLiteral("https://other.com") << false;
        QTest::newRow("two-label web host, its subdomain")
            << QStringLiteral("https://example.com") << QStringLiteral("https://api.example.com") << true;
        QTest::newRow("localhost") << QStringLiteral("http://localhost:3000")
                                   << QStringLiteral("http://localhost:8080/api") << true;
    }

    void trustedApiAddress() {
        QFETCH(QString, webApp);
        QFETCH(QString, baseUrl);
        QFETCH(bool, trusted);
        QCOMPARE(isTrustedApiBaseUrl(baseUrl, webApp), trusted);
    }

    void webAppAddressFromTheEnvironment() {
        qputenv("QUILLMARCH_WEB_APP_URL", "http://127.0.0.1:4100/");
        QCOMPARE(configuredWebAppBaseUrl(), QStringLiteral("http://127.0.0.1:4100"));
        qputenv("QUILLMARCH_WEB_APP_URL", "  ");
        QCOMPARE(configuredWebAppBaseUrl(), QStringLiteral(QUILLMARCH_WEB_APP_URL));
        qunsetenv("QUILLMARCH_WEB_APP_URL");
        QCOMPARE(configuredWebAppBaseUrl(), QStringLiteral(QUILLMARCH_WEB_APP_URL));
    }
};

QTEST_GUILESS_MAIN(BrowserSignInTest)
#include "test_browser_sign_in.moc"
