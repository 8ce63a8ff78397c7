// Desktop updates as the controller sees them: the update service's start-up, its changes reaching the
// controller's listeners, the install guard handed over with every notification, and the commands of the
// updates dialog.

#include "controllers/recorder_controller.h"

#include "platform/detach.h"
#include "services/app_bridge.h"
#include "services/desktop_update_service.h"

#include <exception>

namespace quillmarch {

// Lets the controller run with or without an update service: the methods that use it check
// m_updateService first, and updateState() answers with an initial state on the stable channel
// when there is none. The dialog's commands go through runCommand(), with the service calls in
// separate step coroutines. The overloads taking a view value turn it into an UpdateChannel and
// forward to the typed overloads. bootstrapUpdateService() has to run for the service's changes to
// reach the controller's listeners, and disposeUpdateService() ends that.
DesktopUpdateState RecorderController::updateState() const {
    return m_updateService ? m_updateService->state()
                           : DesktopUpdateState::initial(UpdateChannel::stable, m_appVersion);
}

QCoro::Task<void> RecorderController::bootstrapUpdateService() {
    const Guard guard(this);
    if (!m_updateService)
        co_return;
    // The service's own changes reach the views directly, without another push of the install guard.
    if (!m_updateServiceListener) {
        // Connected before bootstrap() is awaited, so changes the service emits while starting are
        // heard too. The check above keeps a repeated call from connecting twice, which would
        // announce each change twice.
        m_updateServiceListener = connect(m_updateService, &DesktopUpdateService::changed, this, [this] {
            if (m_disposed)
                return;
            publishViewChanges();
            Q_EMIT changed();
        });
    }
    co_await guard(m_updateService->bootstrap());
}

void RecorderController::pushInstallGuard() {
    if (!m_updateService)
        return;
    // Not awaited: the service tells the native updater only of changes, and a failure there is not the
    // user's business (the service keeps the old value, so the next notification tries again).
    detach(m_updateService->setInstallGuard(canInstallUpdateNow()),
           QStringLiteral("Telling the updater whether it may install"));
}

void RecorderController::disposeUpdateService() {
    if (!m_updateService)
        return;
    // Cut before dispose(), so a change emitted while the service shuts down no longer reaches the
    // controller's listeners.
    disconnect(m_updateServiceListener);
    m_updateService->dispose();
}

namespace {

// For labels in the middle of a sentence: a label "Stable" would read "the stable channel".
QString lowerCaseLabel(UpdateChannel channel) {
    return UpdateChannelWireValue::label(channel).toLower();
}

} // namespace

SharedTask RecorderController::checkForUpdatesAsync() {
    m_noticeMessage = canInstallUpdateNow()
                          ? QStringLiteral("Checking for desktop updates.")
                          : QStringLiteral("Checking for updates. Installation will wait until recording and "
                                           "uploads are safe to interrupt.");
    return runCommand({.quietOnSuccess = true}, [this] { return checkForUpdatesStep(); });
}

// Asks canInstallUpdateNow() again instead of taking the answer behind the notice, so the service
// gets the state as it is when the step runs.
QCoro::Task<void> RecorderController::checkForUpdatesStep() {
    const Guard guard(this);
    if (m_updateService)
        co_await guard(m_updateService->checkForUpdates(canInstallUpdateNow()));
}

SharedTask RecorderController::installDeferredUpdateAsync() {
    if (!canInstallUpdateNow()) {
        m_noticeMessage =
            QStringLiteral("Finish the active recording or upload before installing the downloaded update.");
        // No command starts on this path, so the new notice has to be announced here.
        notifyListeners();
        return {};
    }
    return runCommand({.clears = Clears::nothing}, [this] { return installDeferredUpdateStep(); });
}

QCoro::Task<void> RecorderController::installDeferredUpdateStep() {
    const Guard guard(this);
    if (m_updateService)
        co_await guard(m_updateService->installDeferredUpdate());
    m_noticeMessage = QStringLiteral("Installing the downloaded update.");
}

// A value fromView() does not know is refused before any command starts. The task of the typed
// overload is dropped, so the caller cannot wait for the change.
void RecorderController::setUpdateChannel(UpdateChannelForView::Value channel) {
    const std::optional<UpdateChannel> known = fromView(channel);
    if (!known) {
        refuseUnknownValue(QStringLiteral("update channel"));
        return;
    }
    setUpdateChannel(*known);
}

SharedTask RecorderController::setUpdateChannel(UpdateChannel channel) {
    return runCommand({.clears = Clears::errorAndNotice},
                      [this, channel] { return setUpdateChannelStep(channel); });
}

QCoro::Task<void> RecorderController::setUpdateChannelStep(UpdateChannel channel) {
    const Guard guard(this);
    if (m_updateService)
        co_await guard(m_updateService->setUpdateChannel(channel));
    // Set after the await: if the service throws, the coroutine ends there and the notice does not
    // claim a switch.
    m_noticeMessage =
        QStringLiteral("Desktop updates now follow the %1 channel.").arg(lowerCaseLabel(channel));
}

void RecorderController::openWindowsUpdateTrack(UpdateChannelForView::Value channel) {
    const std::optional<UpdateChannel> known = fromView(channel);
    if (!known) {
        refuseUnknownValue(QStringLiteral("update channel"));
        return;
    }
    openWindowsUpdateTrack(*known);
}

// Works without an update service too, taking the addresses from the build. An empty address is
// refused up front, so the step is never asked to open one.
SharedTask RecorderController::openWindowsUpdateTrack(UpdateChannel channel) {
    const DesktopUpdateUrls urls = m_updateService ? m_updateService->urls() : DesktopUpdateUrls::fromBuild();
    const QString trackUrl = urls.windowsTrackUrl(channel);
    if (trackUrl.isEmpty()) {
        refuse(QStringLiteral("%1 installer URL is not configured for Windows yet.")
                   .arg(UpdateChannelWireValue::label(channel)));
        return {};
    }
    // The address and channel are captured by value, because the step may outlive this call's
    // locals.
    return runCommand({.clears = Clears::nothing}, [this, trackUrl, channel] {
        return openExternalUrlStep(
            trackUrl, QStringLiteral("Opened the %1 Windows installer track.").arg(lowerCaseLabel(channel)));
    });
}

} // namespace quillmarch
