#include "controllers/recorder_controller.h"
#include "services/host_channels.h"
#include "support/controller_harness.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"
#include "support/stdout_capture.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

const QString kCallback = QStringLiteral("quillmarch-recorder://auth/callback");
const QString kReceived = QStringLiteral("Quillmarch Recorder received auth callback: ");
const QString kSigningIn =
    QStringLiteral("Finish sign in in your browser. Quillmarch Recorder will return here automatically.");

QStringList linesOf(const QByteArray &output) {
    return QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class BrowserSignInFlowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DevServiceFixture> m_service;

    QString completeCallback(const QString &extra = {}) const {
        return kCallback +
               QStringLiteral("?token=%1&userId=dev-user&email=dev%40quillmarch.test&baseUrl=%2")
                   .arg(m_service->token(),
                        QString::fromLatin1(QUrl::toPercentEncoding(m_service->apiBaseUrl()))) +
               extra;
    }

    // Hands a link to the controller as the host would and waits until its handling is over.
    static void deliver(ControllerHarness &harness, const QString &link) {
        harness.emitLink(link);
        await(harness.controller().settled());
        QVERIFY(!harness.controller().isBusy());
    }

    // The user presses "Sign In", and the browser then returns with this link.
    static void signInThrough(ControllerHarness &harness, const QString &link) {
        await(harness.controller().beginBrowserSignInAsync());
        deliver(harness, link);
    }

private Q_SLOTS:
    void initTestCase() { m_service = std::make_unique<DevServiceFixture>(); }
    void cleanupTestCase() { m_service.reset(); }

    void signInAddress_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("launchCampaign");
        QTest::addColumn<QString>("expectedQuery");
        const QString base =
            QStringLiteral("platform=linux&redirect_uri=quillmarch-recorder%3A%2F%2Fauth%2Fcallback");
        QTest::newRow("selected campaign")
            << true << QStringLiteral("elsewhere") << base + QStringLiteral("&campaignId=campaign-1");
        QTest::newRow("pending launch campaign")
            << false << QStringLiteral("camp 9/x") << base + QStringLiteral("&campaignId=camp+9%2Fx");
        QTest::newRow("neither") << false << QString() << base;
    }

    void signInAddress() {
        QFETCH(bool, signedIn);
        QFETCH(QString, launchCampaign);
        QFETCH(QString, expectedQuery);
        ControllerHarness harness(m_service->baseUrl());
        if (signedIn)
            harness.storeSession(m_service->session());
        RecorderController &controller = harness.bootstrapped();
        if (!launchCampaign.isEmpty()) {
            deliver(harness, QStringLiteral("quillmarch-recorder://launch?campaignId=") +
                                 QString::fromLatin1(QUrl::toPercentEncoding(launchCampaign)));
        }

        StdoutCapture output;
        QList<bool> busyAtEachChange;
        QObject::connect(&controller, &RecorderController::changed,
                         [&] { busyAtEachChange.append(controller.isBusy()); });
        await(controller.beginBrowserSignInAsync());
        // Busy while the browser is asked, and usable again at once: nothing waits for the callback.
        QCOMPARE(busyAtEachChange, (QList<bool>{true, false}));

        const QString address =
            m_service->baseUrl() + QStringLiteral("/recordings/native-auth?") + expectedQuery;
        const QList<HostCall> opened =
            harness.host.callsTo(hostchannels::app, QStringLiteral("openExternalUrl"));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().argument(QStringLiteral("url")).toString(), address);
        QCOMPARE(linesOf(output.text()),
                 QStringList{QStringLiteral("Quillmarch Recorder opening browser auth url: ") + address});
        QCOMPARE(controller.noticeMessage(),
                 std::optional<QString>(QStringLiteral(
                     "Finish sign in in your browser. Quillmarch Recorder will return here automatically.")));
        QCOMPARE(controller.errorMessage(), std::nullopt);
    }

    // No browser could be opened: no promise to return here by itself, the address to open by hand on the
    // console and in signInLink, and the sign-in finished that way is still this one's.
    void browserThatCannotOpen() {
        ControllerHarness harness(m_service->baseUrl());
        harness.app(QStringLiteral("openExternalUrl"))
            .fail(QStringLiteral("no_browser"), QStringLiteral("None found"));
        RecorderController &controller = harness.bootstrapped();
        StdoutCapture output;
        await(controller.beginBrowserSignInAsync());
        QCOMPARE(controller.errorMessage(),
                 std::optional<QString>(QStringLiteral("Platform error no_browser: None found")));
        QCOMPARE(controller.noticeMessage(), std::nullopt);
        QVERIFY(!controller.isBusy());
        const QString address = harness.host.callsTo(hostchannels::app, QStringLiteral("openExternalUrl"))
                                    .first()
                                    .argument(QStringLiteral("url"))
                                    .toString();
        QCOMPARE(controller.signInLink(), address);
        QCOMPARE(
            linesOf(output.text()).value(1),
            QStringLiteral("Quillmarch Recorder could not open a browser; to sign in, open this address in "
                           "one: ") +
                address);

        deliver(harness, completeCallback());
        QVERIFY(controller.session().has_value());
        QCOMPARE(controller.signInLink(), QString());
    }

    void linkRouting_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QStringList>("printed");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("campaign");

        const QString shape = QStringLiteral("Quillmarch Recorder ignored callback due to unexpected shape");
        const QString cancelled = QStringLiteral("Quillmarch Recorder auth callback cancelled by browser");
        const QString missing = QStringLiteral("Quillmarch Recorder auth callback missing required data");
        const QString untrusted =
            QStringLiteral("Quillmarch Recorder auth callback rejected an untrusted API address");
        const QString storing =
            QStringLiteral("Quillmarch Recorder storing auth callback session for dev@quillmarch.test");
        const QString missingText =
            QStringLiteral("Quillmarch Recorder sign in callback was missing required data.");
        const QString untrustedText =
            QStringLiteral("Quillmarch Recorder sign in callback named an API address that is not trusted.");
        const QString signedInText = QStringLiteral("Signed in via browser as dev@quillmarch.test.");

        QTest::newRow("other scheme")
            << QStringLiteral("https://app.quillmarch.com/auth/callback?status=cancelled") << QStringList{}
            << QString() << QString() << false << QString();
        QTest::newRow("wrong path")
            << QStringLiteral("quillmarch-recorder://auth/other?token=secret-1")
            << QStringList{kReceived + QStringLiteral("quillmarch-recorder://auth/other?token"), shape}
            << QString() << QString() << false << QString();
        QTest::newRow("other host")
            << QStringLiteral("quillmarch-recorder://elsewhere/callback?status=cancelled")
            << QStringList{kReceived + QStringLiteral("quillmarch-recorder://elsewhere/callback?status"),
                           shape}
            << QString() << QString() << false << QString();
        QTest::newRow("cancelled") << kCallback + QStringLiteral("?status=cancelled")
                                   << QStringList{kReceived + kCallback + QStringLiteral("?status"),
                                                  cancelled}
                                   << QStringLiteral("Browser sign in was cancelled.") << QString() << false
                                   << QString();
        QTest::newRow("upper-case scheme and host")
            << QStringLiteral("QUILLMARCH-RECORDER://Auth/callback?status=cancelled")
            << QStringList{kReceived + kCallback + QStringLiteral("?status"), cancelled}
            << QStringLiteral("Browser sign in was cancelled.") << QString() << false << QString();
        QTest::newRow("missing base URL")
            << kCallback + QStringLiteral("?token=secret-2&userId=u&email=a%40b.c")
            << QStringList{kReceived + kCallback + QStringLiteral("?token&userId&email"), missing}
            << QString() << missingText << false << QString();
        QTest::newRow("untrusted base URL")
            << kCallback +
                   QStringLiteral(
                       "?token=secret-3&userId=u&email=a%40b.c&baseUrl=https%3A%2F%2Fevil.example%2Fapi")
            << QStringList{kReceived + kCallback + QStringLiteral("?token&userId&email&baseUrl"), untrusted}
            << QString() << untrustedText << false << QString();
        QTest::newRow("empty base URL counts as given, and is not trusted")
            << kCallback + QStringLiteral("?token=secret-4&userId=u&email=a%40b.c&baseUrl=")
            << QStringList{kReceived + kCallback + QStringLiteral("?token&userId&email&baseUrl"), untrusted}
            << QString() << untrustedText << false << QString();
        QTest::newRow("complete without campaign")
            << QStringLiteral("complete") << QStringList{QStringLiteral("received"), storing} << signedInText
            << QString() << true << QStringLiteral("campaign-1");
        QTest::newRow("complete with campaign")
            << QStringLiteral("complete&campaignId=campaign-2")
            << QStringList{QStringLiteral("received"), storing} << signedInText << QString() << true
            << QStringLiteral("campaign-2");
    }

    void linkRouting() {
        QFETCH(QString, link);
        QFETCH(QStringList, printed);
        QFETCH(QString, notice);
        QFETCH(QString, error);
        QFETCH(bool, signedIn);
        QFETCH(QString, campaign);
        if (link.startsWith(QStringLiteral("complete")))
            link = completeCallback(link.mid(8));

        ControllerHarness harness(m_service->baseUrl());
        RecorderController &controller = harness.bootstrapped();
        await(controller.beginBrowserSignInAsync());
        StdoutCapture output;
        QSignalSpy changes(&controller, &RecorderController::changed);
        deliver(harness, link);

        QStringList lines = linesOf(output.text());
        if (printed.value(0) == QStringLiteral("received")) {
            QVERIFY(lines.value(0).startsWith(kReceived));
            lines[0] = QStringLiteral("received");
        }
        QCOMPARE(lines, printed);
        QVERIFY2(!output.text().contains("secret-") && !output.text().contains(m_service->token().toUtf8()),
                 output.text().constData());
        QCOMPARE(controller.noticeMessage().value_or(QString()), notice.isEmpty() ? kSigningIn : notice);
        QCOMPARE(controller.errorMessage().value_or(QString()), error);
        QCOMPARE(controller.session().has_value(), signedIn);
        QCOMPARE(harness.storedSession().has_value(), signedIn);
        QCOMPARE(controller.selectedCampaign() ? controller.selectedCampaign()->id : QString(), campaign);
        QCOMPARE(controller.pendingCampaignId(), std::nullopt);
        const bool notifies = !notice.isEmpty() || !error.isEmpty();
        QCOMPARE(changes.isEmpty(), !notifies);
        if (signedIn) {
            QCOMPARE(controller.campaigns().size(), 2);
            QCOMPARE(controller.session()->token, m_service->token());
            QCOMPARE(controller.session()->baseUrl, m_service->apiBaseUrl());
        }
    }

    // Any program can open a complete callback. Only the sign-in this app started, still pending and at
    // most 15 minutes old, may hand over a session; anything else stores nothing and changes nothing.
    void completeCallbackNeedsASignInStartedHere_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("signedInBefore");
        QTest::newRow("never started, signed out") << QStringLiteral("nothing") << false;
        QTest::newRow("never started, signed in") << QStringLiteral("nothing") << true;
        QTest::newRow("started more than 15 minutes ago") << QStringLiteral("expired") << false;
        QTest::newRow("cancelled in the browser") << QStringLiteral("cancelled") << false;
        QTest::newRow("already completed") << QStringLiteral("completed") << true;
    }

    void completeCallbackNeedsASignInStartedHere() {
        QFETCH(QString, before);
        QFETCH(bool, signedInBefore);
        ControllerHarness harness(m_service->baseUrl());
        if (signedInBefore && before == QLatin1String("nothing"))
            harness.storeSession(m_service->session());
        RecorderController &controller = harness.bootstrapped();
        if (before != QLatin1String("nothing"))
            await(controller.beginBrowserSignInAsync());
        if (before == QLatin1String("expired"))
            harness.clock.advance(PendingBrowserSignIn::kLifetime + std::chrono::seconds(1));
        if (before == QLatin1String("cancelled"))
            deliver(harness, kCallback + QStringLiteral("?status=cancelled"));
        if (before == QLatin1String("completed"))
            deliver(harness, completeCallback());
        QCOMPARE(controller.session().has_value(), signedInBefore);

        // A token the service refuses would sign the user out; one it accepts would swap the account.
        StdoutCapture output;
        QSignalSpy changes(&controller, &RecorderController::changed);
        deliver(harness, completeCallback(QStringLiteral("&campaignId=campaign-2"))
                             .replace(m_service->token(), QStringLiteral("s3cr-foreign")));

        QCOMPARE(linesOf(output.text()).value(1),
                 QStringLiteral(
                     "Quillmarch Recorder ignored auth callback without a sign in started from the app"));
        QVERIFY2(!output.text().contains("s3cr-"), output.text().constData());
        QCOMPARE(controller.errorMessage(), std::optional<QString>(QStringLiteral(
                                                "Sign in was not started from Quillmarch Recorder. Press "
                                                "Sign In in the app, then finish in your browser.")));
        QCOMPARE(changes.size(), 1);
        QCOMPARE(controller.session().has_value(), signedInBefore);
        QCOMPARE(harness.storedSession().has_value(), signedInBefore);
        if (signedInBefore) {
            QCOMPARE(controller.session()->token, m_service->token());
            QCOMPARE(harness.storedSession()->token, m_service->token());
            QCOMPARE(controller.selectedCampaign()->id, QStringLiteral("campaign-1"));
        }
        QCOMPARE(controller.pendingCampaignId(), std::nullopt);
        QVERIFY(!controller.isBusy());
    }

    void signInStillPendingAtFifteenMinutesIsTaken() {
        ControllerHarness harness(m_service->baseUrl());
        RecorderController &controller = harness.bootstrapped();
        await(controller.beginBrowserSignInAsync());
        harness.clock.advance(PendingBrowserSignIn::kLifetime);
        deliver(harness, completeCallback());
        QCOMPARE(controller.errorMessage(), std::nullopt);
        QCOMPARE(harness.storedSession()->token, m_service->token());
    }

    void completeCallbackWithoutCampaignClearsAPendingOne() {
        ControllerHarness harness(m_service->baseUrl());
        RecorderController &controller = harness.bootstrapped();
        deliver(harness, QStringLiteral("quillmarch-recorder://launch?campaignId=campaign-2"));
        QCOMPARE(controller.pendingCampaignId(), std::optional<QString>(QStringLiteral("campaign-2")));
        signInThrough(harness, completeCallback());
        QCOMPARE(controller.pendingCampaignId(), std::nullopt);
        QCOMPARE(controller.selectedCampaign()->id, QStringLiteral("campaign-1"));
    }

    void callbackRejectedByTheService_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("401, an unknown token") << 401;
        QTest::newRow("403, a forbidden session") << 403;
    }

    void callbackRejectedByTheService() {
        QFETCH(int, status);
        ControllerHarness harness(m_service->baseUrl());
        RecorderController &controller = harness.bootstrapped();
        StdoutCapture output;
        QString callback = completeCallback();
        if (status == 401)
            callback.replace(m_service->token(), QStringLiteral("refused-token"));
        else
            m_service->addFault(Json{{"method", "GET"},
                                     {"path", "/api/campaigns"},
                                     {"status", 403},
                                     {"body", "{}"},
                                     {"times", 1}});
        signInThrough(harness, callback);

        QCOMPARE(controller.errorMessage(),
                 std::optional<QString>(
                     QStringLiteral("Quillmarch browser sign in was rejected. Please try again.")));
        QVERIFY(!controller.session());
        QVERIFY(controller.campaigns().isEmpty());
        QVERIFY(!controller.selectedCampaign());
        QVERIFY(!harness.storedSession());
        QVERIFY(!controller.isBusy());
        const QStringList lines = linesOf(output.text());
        QVERIFY2(lines.last().startsWith(QStringLiteral("Quillmarch Recorder auth callback failed: ")),
                 qPrintable(lines.last()));
        // The token never reaches the console.
        QVERIFY(!output.text().contains(status == 401 ? QByteArray("refused-token")
                                                      : m_service->token().toUtf8()));
    }

    void callbackWithTheServiceUnreachableKeepsWhatItGot() {
        DevServiceFixture gone;
        const QString webApp = gone.baseUrl();
        const QString api = gone.apiBaseUrl();
        gone.stop();
        ControllerHarness harness(webApp);
        RecorderController &controller = harness.bootstrapped();
        signInThrough(harness, kCallback + QStringLiteral("?token=t-1&userId=u&email=a%40b.c&baseUrl=") +
                                   QString::fromLatin1(QUrl::toPercentEncoding(api)));
        QVERIFY(controller.errorMessage().has_value());
        QVERIFY(!controller.errorMessage()->isEmpty());
        QVERIFY(controller.session().has_value());
        QCOMPARE(harness.storedSession()->token, QStringLiteral("t-1"));
        QVERIFY(!controller.isBusy());
    }

    void launchLinks() {
        ControllerHarness harness(m_service->baseUrl());
        harness.storeSession(m_service->session());
        RecorderController &controller = harness.bootstrapped();
        QCOMPARE(controller.selectedCampaign()->id, QStringLiteral("campaign-1"));

        // A campaign of the list is selected at once.
        deliver(harness, QStringLiteral("quillmarch-recorder://launch?campaignId=campaign-2"));
        QCOMPARE(controller.selectedCampaign()->id, QStringLiteral("campaign-2"));
        QCOMPARE(controller.noticeMessage(), std::optional<QString>(QStringLiteral(
                                                 "Campaign preselected from the Quillmarch handoff page.")));

        // An empty one does nothing at all.
        QSignalSpy changes(&controller, &RecorderController::changed);
        deliver(harness, QStringLiteral("quillmarch-recorder://LAUNCH?campaignId="));
        QCOMPARE(changes.size(), 0);

        // One that is not in the list is remembered, also while signed in.
        deliver(harness, QStringLiteral("quillmarch-recorder://launch?campaignId=campaign-3"));
        QCOMPARE(controller.pendingCampaignId(), std::optional<QString>(QStringLiteral("campaign-3")));
        QCOMPARE(controller.selectedCampaign()->id, QStringLiteral("campaign-2"));
        QCOMPARE(controller.noticeMessage(), std::optional<QString>(QStringLiteral(
                                                 "Campaign selection will be restored after sign in.")));
    }

    void launchCampaignSelectedByTheNextLoadThatListsIt() {
        DevServiceFixture service({QStringLiteral("--campaign"), QStringLiteral("campaign-1=One"),
                                   QStringLiteral("--campaign"), QStringLiteral("campaign-7=Seven")});
        ControllerHarness harness(service.baseUrl());
        RecorderController &controller = harness.bootstrapped();
        deliver(harness, QStringLiteral("quillmarch-recorder://launch?campaignId=campaign-7"));
        QVERIFY(!controller.selectedCampaign());
        signInThrough(harness,
                      kCallback +
                          QStringLiteral("?token=%1&userId=u&email=a%40b.c&baseUrl=%2")
                              .arg(service.token(),
                                   QString::fromLatin1(QUrl::toPercentEncoding(service.apiBaseUrl()))) +
                          QStringLiteral("&campaignId=campaign-7"));
        QCOMPARE(controller.selectedCampaign()->id, QStringLiteral("campaign-7"));
        QCOMPARE(controller.selectedCampaign()->name, QStringLiteral("Seven"));
        QCOMPARE(controller.pendingCampaignId(), std::nullopt);
    }

    void pendingCampaignThatMatchesNothingStaysPending() {
        ControllerHarness harness(m_service->baseUrl());
        RecorderController &controller = harness.bootstrapped();
        signInThrough(harness, completeCallback(QStringLiteral("&campaignId=campaign-404")));
        QCOMPARE(controller.pendingCampaignId(), std::optional<QString>(QStringLiteral("campaign-404")));
        QCOMPARE(controller.selectedCampaign()->id, QStringLiteral("campaign-1"));
    }

    void signOutForgetsSessionCampaignAndSource() {
        ControllerHarness harness(m_service->baseUrl());
        harness.storeSession(m_service->session());
        harness.recorder(QStringLiteral("listAppAudioSources"))
            .reply(
                QVariantList{QVariantMap{{QStringLiteral("id"), QStringLiteral("app-1")},
                                         {QStringLiteral("displayName"), QStringLiteral("Tabletop Audio")}}});
        RecorderController &controller = harness.bootstrapped();
        deliver(harness, QStringLiteral("quillmarch-recorder://launch?campaignId=campaign-5"));
        QVERIFY(controller.selectedAppAudioSource());

        await(controller.signOutAsync());
        QVERIFY(!controller.session());
        QVERIFY(!controller.selectedCampaign());
        QVERIFY(!controller.selectedAppAudioSource());
        QVERIFY(controller.campaigns().isEmpty());
        QVERIFY(!harness.storedSession());
        QCOMPARE(controller.pendingCampaignId(), std::optional<QString>(QStringLiteral("campaign-5")));
    }
};

QTEST_GUILESS_MAIN(BrowserSignInFlowTest)
#include "test_browser_sign_in_flow.moc"
