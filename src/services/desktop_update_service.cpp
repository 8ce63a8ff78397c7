/*
 * Merges the updater's reports and the stored recorder settings into one state and signals changes
 * to it. Each public command wraps a private step coroutine, which awaits through a guard so that
 * losing the service ends it quietly. Command replies and pushed events meet in applyBridgeStatus,
 * which updates state and settings, starts the settings write and the telemetry without waiting,
 * then notifies. Bootstrap comes first: it loads the settings, subscribes to the bridge on macOS
 * and lets setInstallGuard through. Off macOS, no step calls the bridge.
 */
#include "services/desktop_update_service.h"

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "platform/life_guard.h"
#include "services/desktop_update_bridge.h"
#include "services/recorder_settings_store.h"
#include "services/telemetry_service.h"

#include <exception>
#include <utility>

namespace quillmarch {

namespace {

// Runs a task to its end without anyone waiting for it; its failure goes nowhere. Used for the settings
// mirror and the telemetry derived from updater reports, which must never hold up or fail the update flow.
template <typename T>
void startDetached(QCoro::Task<T> task) {
    // The lambda captures nothing and takes the task as a parameter, so the task lives in the
    // coroutine's frame and survives the return of startDetached.
    [](QCoro::Task<T> running) -> QCoro::Task<void> {
        try {
            co_await std::move(running);
        } catch (...) {
        }
    }(std::move(task));
}

std::string channelWord(UpdateChannel channel) {
    return toStdString(UpdateChannelWireValue::wireValue(channel));
}

RecorderSettings withChannel(const RecorderSettings &settings, UpdateChannel channel) {
    RecorderSettingsChanges changes;
    changes.updateChannel = channel;
    return settings.copyWith(changes);
}

QString lowerCaseLabel(UpdateChannel channel) {
    return UpdateChannelWireValue::label(channel).toLower();
}

} // namespace

// Trims spaces first, then every trailing slash, as the paths below bring their own: " host// "
// becomes "host". A host of only slashes ends up empty as well and gives the four empty URLs.
DesktopUpdateUrls DesktopUpdateUrls::forDownloadHost(const QString &host) {
    QString base = host.trimmed();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (base.isEmpty())
        return {};
    return DesktopUpdateUrls{
        base + QStringLiteral("/macos/stable/appcast.xml"),
        base + QStringLiteral("/macos/beta/appcast.xml"),
        base + QStringLiteral("/windows/stable/quillmarch-recorder-stable.appinstaller"),
        base + QStringLiteral("/windows/beta/quillmarch-recorder-beta.appinstaller"),
    };
}

DesktopUpdateUrls DesktopUpdateUrls::fromBuild() {
    // The macro must expand to a string literal, since QStringLiteral is built at compile time.
    return forDownloadHost(QStringLiteral(QUILLMARCH_UPDATE_DOWNLOAD_HOST));
}

QString DesktopUpdateUrls::macFeedUrl(UpdateChannel channel) const {
    return channel == UpdateChannel::beta ? macBetaFeedUrl : macStableFeedUrl;
}

QString DesktopUpdateUrls::windowsTrackUrl(UpdateChannel channel) const {
    return channel == UpdateChannel::beta ? windowsBetaTrackUrl : windowsStableTrackUrl;
}

// The references are kept, so the bridge, store, telemetry and clock must outlive the service.
// Settings are defaults until bootstrap has read the store, and the bridge is not listened to
// before then.
DesktopUpdateService::DesktopUpdateService(DesktopUpdateBridge &bridge, QString appVersion,
                                           UpdateChannel channel, QString platform,
                                           RecorderSettingsStore &settingsStore, TelemetryService &telemetry,
                                           const Clock &clock, DesktopUpdateUrls urls, QObject *parent)
    : QObject(parent)
    , m_bridge(bridge)
    , m_settingsStore(settingsStore)
    , m_telemetry(telemetry)
    , m_clock(clock)
    , m_platform(std::move(platform))
    , m_urls(std::move(urls))
    , m_settings(RecorderSettings::defaults(channel))
    , m_state(DesktopUpdateState::initial(channel, std::move(appVersion))) {}

// QObject's own destructor would cut the connection only after the members are gone, so it is cut
// here while they still exist.
DesktopUpdateService::~DesktopUpdateService() {
    QObject::disconnect(m_bridgeSubscription);
}

// Both feeds are required, so that a channel switch on a supported machine has a feed to go to.
bool DesktopUpdateService::supportsMacOSUpdater() const {
    return m_platform == QLatin1String("macos") && !m_urls.macStableFeedUrl.isEmpty() &&
           !m_urls.macBetaFeedUrl.isEmpty();
}

bool DesktopUpdateService::supportsWindowsTrackSwitch() const {
    return m_platform == QLatin1String("windows");
}

// Not a coroutine itself: it hands the step to the wrapper, which swallows the loss of the service
// and lets other failures reach the caller. The other public commands follow the same pattern.
QCoro::Task<void> DesktopUpdateService::bootstrap() {
    return endingQuietlyWhenLost(bootstrapStep());
}

QCoro::Task<void> DesktopUpdateService::bootstrapStep() {
    const Guard guard(this);
    const RecorderSettings stored = co_await guard(m_settingsStore.read());
    m_settings = stored;

    // Windows follows the track of the installed package, so the stored channel does not apply there.
    const UpdateChannel channel =
        supportsWindowsTrackSwitch() ? m_state.currentChannel : m_settings.updateChannel;
    m_settings = withChannel(m_settings, channel);
    // Assigned without a notification; the setState that follows on each platform's path announces
    // it together with the rest.
    m_state = m_state.copyWith({.currentChannel = channel});

    if (supportsMacOSUpdater()) {
        // Subscribed before configuring, so statuses pushed during that call are received. The
        // check keeps a second bootstrap, say after a failed configure, from connecting twice and
        // handling each event twice.
        if (!m_bridgeSubscription) {
            m_bridgeSubscription = connect(&m_bridge, &DesktopUpdateBridge::statusChanged, this,
                                           &DesktopUpdateService::handleBridgeEvent);
        }
        co_await guard(applyMacOSConfiguration(channel));
        // Reached only when configuring succeeded; until then setInstallGuard sends nothing.
        m_bootstrapped = true;
        co_return;
    }

    // Set ahead of setState, so a listener that reacts to the change already sees isBootstrapped()
    // as true.
    m_bootstrapped = true;
    if (supportsWindowsTrackSwitch()) {
        setState(m_state.copyWith({
            .supportsAutomaticChecks = true,
            .supportsManualCheck = false,
            .supportsGuidedTrackSwitch = true,
            .deferredUpdateVersion = m_settings.deferredUpdateVersion,
            .lastSuccessfulCheckAt = m_settings.lastUpdateCheckAt,
            .message = QStringLiteral("Windows updates are managed by App Installer for the current track."),
        }));
        co_return;
    }

    const QString message =
        m_platform == QLatin1String("macos")
            ? QStringLiteral("Desktop updates are disabled until Sparkle feed URLs are configured.")
            : QStringLiteral("Desktop updates are not configured for this platform yet.");
    setState(m_state.copyWith({
        .deferredUpdateVersion = m_settings.deferredUpdateVersion,
        .lastSuccessfulCheckAt = m_settings.lastUpdateCheckAt,
        .message = message,
    }));
}

QCoro::Task<void> DesktopUpdateService::checkForUpdates(bool installAllowed) {
    return endingQuietlyWhenLost(checkForUpdatesStep(installAllowed));
}

QCoro::Task<void> DesktopUpdateService::checkForUpdatesStep(bool installAllowed) {
    const Guard guard(this);
    // Read once, so the settings, the state and the fallback for a reply without a check time all
    // carry the same instant.
    const Instant now = m_clock.now();
    RecorderSettingsChanges checkedNow;
    checkedNow.lastUpdateCheckAt = now;
    m_settings = m_settings.copyWith(checkedNow);
    co_await guard(m_settingsStore.write(m_settings));

    Json payload = Json::object();
    payload["channel"] = channelWord(m_state.currentChannel);
    payload["installAllowed"] = installAllowed;
    // Awaited, unlike the telemetry in applyBridgeStatus: a failure of this call or of the
    // settings write above ends the check before the updater is asked.
    co_await guard(m_telemetry.track(TelemetryEvent::updateCheckStarted, std::move(payload)));

    if (!supportsMacOSUpdater()) {
        DesktopUpdateStateChanges changes{.lastSuccessfulCheckAt = now, .errorMessage = std::nullopt};
        if (supportsWindowsTrackSwitch())
            changes.message =
                QStringLiteral("Windows checks run through App Installer on launch and in the background.");
        setState(m_state.copyWith(changes));
        co_return;
    }

    setState(m_state.copyWith({
        .checking = true,
        .lastSuccessfulCheckAt = now,
        .message = installAllowed
                       ? QStringLiteral("Checking for updates.")
                       : QStringLiteral("Checking for updates without interrupting the current session."),
        .errorMessage = std::nullopt,
    }));

    QVariantMap reply;
    try {
        // The flag is inverted on the way: installAllowed false asks for probeOnly true, a check
        // that leaves the running session alone.
        reply = co_await guard(m_bridge.checkForUpdates(!installAllowed));
    } catch (...) {
        const std::exception_ptr failure = caughtFailure();
        // Without this the state would go on showing a running check after the bridge call had
        // failed.
        setState(m_state.copyWith({.checking = false}));
        std::rethrow_exception(failure);
    }
    // The explicit false ends the check even when the reply is empty, as applyBridgeStatus
    // otherwise leaves the state untouched for an empty map.
    applyBridgeStatus(reply, now, false);
}

QCoro::Task<void> DesktopUpdateService::setUpdateChannel(UpdateChannel channel) {
    return endingQuietlyWhenLost(setUpdateChannelStep(channel));
}

QCoro::Task<void> DesktopUpdateService::setUpdateChannelStep(UpdateChannel channel) {
    // Only macOS skips an unchanged channel; elsewhere the choice is written and tracked again.
    if (supportsMacOSUpdater() && channel == m_state.currentChannel)
        co_return;

    const Guard guard(this);
    m_settings = withChannel(m_settings, channel);
    co_await guard(m_settingsStore.write(m_settings));

    Json payload = Json::object();
    payload["channel"] = channelWord(channel);
    co_await guard(m_telemetry.track(TelemetryEvent::updateChannelChanged, std::move(payload)));

    if (supportsMacOSUpdater()) {
        // Sets the current channel in the state itself, so the setState below is only for the
        // other platforms.
        co_await guard(applyMacOSConfiguration(channel));
        co_return;
    }
    setState(m_state.copyWith({.currentChannel = channel}));
}

QCoro::Task<void> DesktopUpdateService::installDeferredUpdate() {
    return endingQuietlyWhenLost(installDeferredUpdateStep());
}

QCoro::Task<void> DesktopUpdateService::installDeferredUpdateStep() {
    if (!supportsMacOSUpdater())
        co_return;
    const Guard guard(this);
    const QVariantMap reply = co_await guard(m_bridge.installDeferredUpdate());
    applyBridgeStatus(reply);
}

QCoro::Task<void> DesktopUpdateService::setInstallGuard(bool installAllowed) {
    return endingQuietlyWhenLost(setInstallGuardStep(installAllowed));
}

QCoro::Task<void> DesktopUpdateService::setInstallGuardStep(bool installAllowed) {
    // m_installAllowed starts as true, so a first call with true sends nothing. After a call with
    // false, a second false returns here, even while the first still waits for its reply.
    if (!m_bootstrapped || !supportsMacOSUpdater() || installAllowed == m_installAllowed)
        co_return;
    // Recorded before the host answers, so the notifications that follow meanwhile do not send it again.
    const bool previous = m_installAllowed;
    m_installAllowed = installAllowed;
    const Guard guard(this);
    QVariantMap reply;
    try {
        reply = co_await guard(m_bridge.setInstallGuard(installAllowed));
    } catch (const OwnerLost &) {
        // The service may already be destroyed here, so this clause must come before the general
        // one, which touches members.
        throw;
    } catch (...) {
        // The updater was not told: the old value stands, so the next notification sends this one again
        // (unless a later push has taken over meanwhile).
        if (m_installAllowed == installAllowed)
            m_installAllowed = previous;
        throw;
    }
    applyBridgeStatus(reply);
}

// The flag is needed besides the disconnects: it silences notifyListeners for anyone who connects
// to changed later. Clearing the connection handle leaves no stale subscription behind.
void DesktopUpdateService::dispose() {
    QObject::disconnect(m_bridgeSubscription);
    m_bridgeSubscription = {};
    m_disposed = true;
    disconnect(this, &DesktopUpdateService::changed, nullptr, nullptr);
}

QCoro::Task<void> DesktopUpdateService::applyMacOSConfiguration(UpdateChannel channel) {
    // The new channel is put into the state before the host is asked, because applyBridgeStatus
    // falls back on the state's channel when a reply names none. The other order would write the
    // old channel back to the settings.
    setState(m_state.copyWith({
        .currentChannel = channel,
        .supportsAutomaticChecks = true,
        .supportsManualCheck = true,
        .supportsInAppChannelSwitch = true,
        .supportsGuidedTrackSwitch = false,
        .message = QStringLiteral("Using the %1 update channel.").arg(lowerCaseLabel(channel)),
        .errorMessage = std::nullopt,
    }));
    const Guard guard(this);
    const QVariantMap reply = co_await guard(m_bridge.configure(channel, m_urls.macFeedUrl(channel)));
    applyBridgeStatus(reply);
}

// Merges one updater status into state and settings. The fallback time stands in for a missing or
// unreadable lastCheckAt; checking is the value the flag gets, and when it is not given, a status
// that is not empty sets the flag to false.
void DesktopUpdateService::applyBridgeStatus(const QVariantMap &status,
                                             std::optional<Instant> fallbackLastCheckAt,
                                             std::optional<bool> checking) {
    // An empty map means that nothing was reported, so settings and telemetry stay out of it.
    // Without a checking value there is not even a notification.
    if (status.isEmpty()) {
        if (checking)
            setState(m_state.copyWith({.checking = *checking}));
        return;
    }

    // A copy, not a reference: m_state is overwritten below, and the telemetry compares the two to
    // find what changed.
    const DesktopUpdateState previous = m_state;
    const auto availableVersion = stringOrNull(status.value(QStringLiteral("availableVersion")));
    const auto downloadedVersion = stringOrNull(status.value(QStringLiteral("downloadedVersion")));
    const auto deferredUpdateVersion = stringOrNull(status.value(QStringLiteral("deferredUpdateVersion")));
    const auto message = stringOrNull(status.value(QStringLiteral("message")));
    const auto error = stringOrNull(status.value(QStringLiteral("error")));
    auto lastCheckAt = dateTimeOrNull(status.value(QStringLiteral("lastCheckAt")));
    if (!lastCheckAt)
        lastCheckAt = fallbackLastCheckAt;
    const auto channelText = stringOrNull(status.value(QStringLiteral("channel")));
    const UpdateChannel channel = channelText ? updateChannelFromWire(channelText) : previous.currentChannel;

    RecorderSettingsChanges reported;
    reported.updateChannel = channel;
    reported.lastUpdateCheckAt = lastCheckAt;
    reported.deferredUpdateVersion = deferredUpdateVersion;
    m_settings = m_settings.copyWith(reported);
    // Started but not waited for, so a slow or failing write does not hold back the state.
    persistSettings();

    m_state = m_state.copyWith({
        .currentChannel = channel,
        .supportsAutomaticChecks = true,
        .supportsManualCheck = true,
        .supportsInAppChannelSwitch = true,
        .supportsGuidedTrackSwitch = false,
        .checking = checking.value_or(false),
        .availableVersion = availableVersion,
        .deferredUpdateVersion = deferredUpdateVersion,
        .lastSuccessfulCheckAt = lastCheckAt,
        .message = message ? message : previous.message,
        .errorMessage = error,
    });

    const auto track = [this](TelemetryEvent event, Json payload) {
        startDetached(m_telemetry.track(event, std::move(payload)));
    };
    // Reads m_state after the merge, so events carry the channel this status reported, not the
    // earlier one.
    const auto payloadWithChannel = [&]() {
        Json payload = Json::object();
        payload["channel"] = channelWord(m_state.currentChannel);
        return payload;
    };
    // Tracked on the step from no update to an update, not for each status that repeats it. The
    // dereference relies on updateAvailable() being true only with a version present.
    if (!previous.updateAvailable() && m_state.updateAvailable()) {
        Json payload = payloadWithChannel();
        payload["availableVersion"] = toStdString(*m_state.availableVersion);
        track(TelemetryEvent::updateAvailable, std::move(payload));
    }
    // The downloaded version is not kept in the state, so there is nothing to compare with: each
    // status that carries one is tracked. The same goes for errors below.
    if (downloadedVersion) {
        Json payload = payloadWithChannel();
        payload["downloadedVersion"] = toStdString(*downloadedVersion);
        track(TelemetryEvent::updateDownloaded, std::move(payload));
    }
    // With "2.1" already deferred, a status repeating "2.1" tracks nothing, "2.2" is tracked, and
    // one without a deferred version is not.
    if (m_state.deferredUpdateVersion != previous.deferredUpdateVersion && m_state.deferredUpdateVersion) {
        Json payload = payloadWithChannel();
        payload["deferredVersion"] = toStdString(*m_state.deferredUpdateVersion);
        track(TelemetryEvent::updateInstallDeferred, std::move(payload));
    }
    // An installation is inferred, not reported: an update was on offer before, none is now, and
    // neither state has a deferred install. An offer of "2.1" followed by a status without a
    // version counts as installed.
    if (!previous.hasDeferredInstall() && !m_state.hasDeferredInstall() && previous.updateAvailable() &&
        !m_state.updateAvailable()) {
        track(TelemetryEvent::updateInstalled, payloadWithChannel());
    }
    if (error) {
        Json payload = payloadWithChannel();
        payload["error"] = toStdString(*error);
        track(TelemetryEvent::updateFailed, std::move(payload));
    }

    // m_state was assigned directly instead of through setState, so listeners are told once, after
    // the telemetry has been started.
    notifyListeners();
}

// Passes no fallback time and no checking value, so an empty event changes nothing and any other
// one ends a running check.
void DesktopUpdateService::handleBridgeEvent(const QVariantMap &status) {
    applyBridgeStatus(status);
}

void DesktopUpdateService::persistSettings() {
    startDetached(m_settingsStore.write(m_settings));
}

void DesktopUpdateService::setState(const DesktopUpdateState &state) {
    m_state = state;
    notifyListeners();
}

void DesktopUpdateService::notifyListeners() {
    if (!m_disposed)
        Q_EMIT changed();
}

// Anything but text, and text of only spaces, counts as absent. Other text is returned untrimmed:
// " 2.1" keeps its space.
std::optional<QString> DesktopUpdateService::stringOrNull(const QVariant &value) {
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    QString text = value.toString();
    if (text.trimmed().isEmpty())
        return std::nullopt;
    return text;
}

// Text that cannot be parsed counts as absent too, so a malformed time lets the caller's fallback
// apply instead of losing the whole status.
std::optional<Instant> DesktopUpdateService::dateTimeOrNull(const QVariant &value) {
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString text = value.toString();
    if (text.isEmpty())
        return std::nullopt;
    try {
        return parseInstant(text);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

} // namespace quillmarch
