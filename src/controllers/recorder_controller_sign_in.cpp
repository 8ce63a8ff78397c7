// Browser sign-in, incoming links (auth callbacks and launch links), the signed-in state and sign-out.

#include "controllers/recorder_controller.h"

#include "controllers/failures.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "services/app_bridge.h"
#include "services/secure_session_store.h"
#include "services/telemetry_service.h"

namespace quillmarch {

namespace {

std::optional<CampaignSummary> firstWithId(const QList<CampaignSummary> &campaigns, const QString &id) {
    for (const CampaignSummary &campaign : campaigns) {
        if (campaign.id == id)
            return campaign;
    }
    return std::nullopt;
}

} // namespace

QUrl RecorderController::buildBrowserAuthUrl() const {
    const std::optional<QString> campaignId =
        m_selectedCampaign ? std::optional<QString>(m_selectedCampaign->id) : m_pendingCampaignId;
    return browser_sign_in::buildBrowserAuthUrl(m_webAppBaseUrl, m_platform, campaignId);
}

SharedTask RecorderController::beginBrowserSignInAsync() {
    const QString address = buildBrowserAuthUrl().toString(QUrl::FullyEncoded);
    // The promise to return here is made only once a browser has the page (openSignInPage).
    m_noticeMessage.reset();
    m_signInLink.reset();
    printConsoleLine(QStringLiteral("Quillmarch Recorder opening browser auth url: ") + address);
    m_pendingBrowserSignIn.begin(m_clock.now());
    // The callback comes whenever the browser sends it; nothing waits for it here.
    return runCommand({.busy = true, .plainFailureText = true},
                      [this, address] { return openSignInPage(address); });
}

QCoro::Task<void> RecorderController::openSignInPage(QString address) {
    const Guard guard(this);
    try {
        co_await guard(m_appBridge.openExternalUrl(address));
    } catch (...) {
        const std::exception_ptr failure = caughtFailure();
        // No browser could be started here (none installed, no desktop to start one): the sign-in goes on
        // by hand. The address is shown to be opened in any browser, and the callback that comes back is
        // still this sign-in's.
        m_signInLink = address;
        printConsoleLine(
            QStringLiteral(
                "Quillmarch Recorder could not open a browser; to sign in, open this address in one: ") +
            address);
        std::rethrow_exception(failure);
    }
    m_noticeMessage =
        QStringLiteral("Finish sign in in your browser. Quillmarch Recorder will return here automatically.");
}

SharedTask RecorderController::handleIncomingLink(QUrl link) {
    const Guard guard(this);
    if (link.scheme().toLower() != browser_sign_in::kScheme)
        co_return;
    if (link.host().toLower() == QLatin1String("launch")) {
        handleLaunchLink(link);
        co_return;
    }
    co_await guard(handleAuthCallback(std::move(link)));
}

SharedTask RecorderController::handleAuthCallback(QUrl link) {
    using browser_sign_in::queryParameter;

    printConsoleLine(QStringLiteral("Quillmarch Recorder received auth callback: ") +
                     browser_sign_in::linkWithoutValues(link));
    if (link.scheme().toLower() != browser_sign_in::kScheme ||
        link.host().toLower() != QLatin1String("auth") || link.path() != QLatin1String("/callback")) {
        printConsoleLine(QStringLiteral("Quillmarch Recorder ignored callback due to unexpected shape"));
        return {};
    }

    const std::optional<QString> token = queryParameter(link, QStringLiteral("token"));
    const std::optional<QString> userId = queryParameter(link, QStringLiteral("userId"));
    const std::optional<QString> email = queryParameter(link, QStringLiteral("email"));
    const std::optional<QString> baseUrl = queryParameter(link, QStringLiteral("baseUrl"));
    const std::optional<QString> status = queryParameter(link, QStringLiteral("status"));
    const std::optional<QString> campaignId = queryParameter(link, QStringLiteral("campaignId"));

    if (status == QStringLiteral("cancelled")) {
        printConsoleLine(QStringLiteral("Quillmarch Recorder auth callback cancelled by browser"));
        m_pendingBrowserSignIn.end();
        m_signInLink.reset();
        m_noticeMessage = QStringLiteral("Browser sign in was cancelled.");
        notifyListeners();
        return {};
    }
    if (!token || !userId || !email || !baseUrl) {
        printConsoleLine(QStringLiteral("Quillmarch Recorder auth callback missing required data"));
        refuse(QStringLiteral("Quillmarch Recorder sign in callback was missing required data."));
        return {};
    }
    // Any program can open a link of our scheme: a session is taken only from the sign-in this app began.
    if (!m_pendingBrowserSignIn.isPending(m_clock.now())) {
        printConsoleLine(QStringLiteral(
            "Quillmarch Recorder ignored auth callback without a sign in started from the app"));
        refuse(QStringLiteral(
            "Sign in was not started from Quillmarch Recorder. Press Sign In in the app, then finish in your "
            "browser."));
        return {};
    }
    // The API address named here would receive the bearer token and every recording: only the web app's
    // own domain may be named.
    if (!browser_sign_in::isTrustedApiBaseUrl(*baseUrl, m_webAppBaseUrl)) {
        printConsoleLine(
            QStringLiteral("Quillmarch Recorder auth callback rejected an untrusted API address"));
        refuse(
            QStringLiteral("Quillmarch Recorder sign in callback named an API address that is not trusted."));
        return {};
    }

    m_pendingBrowserSignIn.end();
    m_signInLink.reset();
    return runCommand({.busy = true, .plainFailureText = true},
                      [this, session = AuthSession{*baseUrl, *token, *userId, *email}, campaignId] {
                          return completeBrowserSignIn(session, campaignId);
                      });
}

QCoro::Task<void> RecorderController::completeBrowserSignIn(AuthSession session,
                                                            std::optional<QString> campaignId) {
    const Guard guard(this);
    m_pendingCampaignId = campaignId;
    std::exception_ptr failure;
    try {
        printConsoleLine(QStringLiteral("Quillmarch Recorder storing auth callback session for ") +
                         session.email);
        co_await guard(m_sessionStore.write(session));
        m_telemetry.setUser(session.userId, session.email);
        co_await guard(loadAuthenticatedState(session));
        // Uploads left waiting go on in the background, as at start-up: the sign-in (and a start-up that
        // handles its callback) ends with the session loaded, not with a six-hour upload. A pass still
        // under way goes on and the next tick takes whatever it leaves.
        if (m_queuePass.isDone()) {
            m_queuePass = queuePass(true);
            rememberBackgroundUpload(m_queuePass);
        }
        m_noticeMessage = QStringLiteral("Signed in via browser as ") + session.email + QLatin1Char('.');
    } catch (...) {
        failure = caughtFailure();
    }
    if (!failure)
        co_return;

    printConsoleLine(QStringLiteral("Quillmarch Recorder auth callback failed: ") + errorTextOf(failure));
    if (!isRejectedSession(failure))
        std::rethrow_exception(failure);
    // A failure to forget the refused session is what the user sees then.
    co_await guard(dropRejectedSession());
    m_errorMessage = QStringLiteral("Quillmarch browser sign in was rejected. Please try again.");
}

void RecorderController::handleLaunchLink(const QUrl &link) {
    const std::optional<QString> campaignId =
        browser_sign_in::queryParameter(link, QStringLiteral("campaignId"));
    if (!campaignId || campaignId->isEmpty())
        return;
    if (const std::optional<CampaignSummary> campaign = firstWithId(m_campaigns, *campaignId)) {
        m_selectedCampaign = campaign;
        m_noticeMessage = QStringLiteral("Campaign preselected from the Quillmarch handoff page.");
    } else {
        m_pendingCampaignId = campaignId;
        m_noticeMessage = QStringLiteral("Campaign selection will be restored after sign in.");
    }
    notifyListeners();
}

QCoro::Task<void> RecorderController::loadAuthenticatedState(AuthSession session) {
    const Guard guard(this);
    m_session = session;
    const QList<CampaignSummary> campaigns = co_await guard(m_apiClient.fetchCampaigns(session));
    m_campaigns = campaigns;

    if (m_pendingCampaignId) {
        if (const std::optional<CampaignSummary> pending = firstWithId(m_campaigns, *m_pendingCampaignId)) {
            m_selectedCampaign = pending;
            m_pendingCampaignId.reset();
            co_return;
        }
    }
    if (m_selectedCampaign) {
        if (const std::optional<CampaignSummary> fresh = firstWithId(m_campaigns, m_selectedCampaign->id)) {
            m_selectedCampaign = fresh;
            co_return;
        }
    }
    m_selectedCampaign =
        m_campaigns.isEmpty() ? std::nullopt : std::optional<CampaignSummary>(m_campaigns.first());
}

SharedTask RecorderController::signOutAsync() {
    return runCommand({.clears = Clears::nothing}, [this] { return forgetSession(); });
}

QCoro::Task<void> RecorderController::forgetSession() {
    const Guard guard(this);
    co_await guard(m_sessionStore.clear());
    m_telemetry.clearUser();
    m_session.reset();
    m_selectedCampaign.reset();
    m_selectedAppAudioSource.reset();
    m_campaigns.clear();
}

} // namespace quillmarch
