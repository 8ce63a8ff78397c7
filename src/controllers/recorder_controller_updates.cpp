// Desktop updates as the controller sees them: the update service's start-up, its changes reaching the
// controller's listeners, the install guard handed over with every notification, and the commands of the
// updates dialog.

#include "controllers/recorder_controller.h"

#include "services/app_bridge.h"
#include "services/desktop_update_service.h"

#include <QPointer>

#include <exception>

namespace quillmarch {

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
        m_updateServiceListener = connect(m_updateService, &DesktopUpdateService::changed, this, [this] {
            if (m_disposed)
                return;
            publishViewChanges();
            Q_EMIT changed();
        });
    }
    co_await m_updateService->bootstrap();
}

void RecorderController::pushInstallGuard() {
    if (!m_updateService)
        return;
    // Not awaited: the service tells the native updater only of changes, and a failure there is not the
    // user's business.
    m_updateService->setInstallGuard(canInstallUpdateNow());
}

void RecorderController::disposeUpdateService() {
    if (!m_updateService)
        return;
    disconnect(m_updateServiceListener);
    m_updateService->dispose();
}

namespace {

QString lowerCaseLabel(UpdateChannel channel) {
    return UpdateChannelWireValue::label(channel).toLower();
}

} // namespace

SharedTask RecorderController::checkForUpdates() {
    const Guard guard(this);
    m_errorMessage.reset();
    m_noticeMessage = canInstallUpdateNow()
                          ? QStringLiteral("Checking for desktop updates.")
                          : QStringLiteral("Checking for updates. Installation will wait until recording and "
                                           "uploads are safe to interrupt.");
    notifyListeners();
    if (!m_updateService)
        co_return;

    std::exception_ptr failure;
    try {
        co_await m_updateService->checkForUpdates(canInstallUpdateNow());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !guard.lost())
        reportFailure(failure);
}

SharedTask RecorderController::installDeferredUpdate() {
    const Guard guard(this);
    if (!canInstallUpdateNow()) {
        m_noticeMessage =
            QStringLiteral("Finish the active recording or upload before installing the downloaded update.");
        notifyListeners();
        co_return;
    }

    std::exception_ptr failure;
    try {
        if (m_updateService)
            co_await m_updateService->installDeferredUpdate();
    } catch (...) {
        failure = std::current_exception();
    }
    if (guard.lost())
        co_return;
    if (failure)
        m_errorMessage = describeError(failure);
    else
        m_noticeMessage = QStringLiteral("Installing the downloaded update.");
    notifyListeners();
}

SharedTask RecorderController::setUpdateChannel(UpdateChannelForView::Value channel) {
    const std::optional<UpdateChannel> known = fromView(channel);
    if (!known) {
        refuseUnknownValue(QStringLiteral("update channel"));
        return {};
    }
    return setUpdateChannel(*known);
}

SharedTask RecorderController::setUpdateChannel(UpdateChannel channel) {
    const Guard guard(this);
    m_errorMessage.reset();
    m_noticeMessage.reset();
    notifyListeners();

    std::exception_ptr failure;
    try {
        if (m_updateService)
            co_await m_updateService->setUpdateChannel(channel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (guard.lost())
        co_return;
    if (failure)
        m_errorMessage = describeError(failure);
    else
        m_noticeMessage =
            QStringLiteral("Desktop updates now follow the %1 channel.").arg(lowerCaseLabel(channel));
    notifyListeners();
}

SharedTask RecorderController::openWindowsUpdateTrack(UpdateChannelForView::Value channel) {
    const std::optional<UpdateChannel> known = fromView(channel);
    if (!known) {
        refuseUnknownValue(QStringLiteral("update channel"));
        return {};
    }
    return openWindowsUpdateTrack(*known);
}

SharedTask RecorderController::openWindowsUpdateTrack(UpdateChannel channel) {
    const Guard guard(this);
    const DesktopUpdateUrls urls = m_updateService ? m_updateService->urls() : DesktopUpdateUrls::fromBuild();
    const QString trackUrl = urls.windowsTrackUrl(channel);
    if (trackUrl.isEmpty()) {
        m_errorMessage = QStringLiteral("%1 installer URL is not configured for Windows yet.")
                             .arg(UpdateChannelWireValue::label(channel));
        notifyListeners();
        co_return;
    }

    std::exception_ptr failure;
    try {
        co_await m_appBridge.openExternalUrl(trackUrl);
    } catch (...) {
        failure = std::current_exception();
    }
    if (guard.lost())
        co_return;
    if (failure)
        m_errorMessage = describeError(failure);
    else
        m_noticeMessage =
            QStringLiteral("Opened the %1 Windows installer track.").arg(lowerCaseLabel(channel));
    notifyListeners();
}

} // namespace quillmarch
