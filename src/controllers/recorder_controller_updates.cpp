// Desktop updates as the controller sees them: the update service's start-up, its changes reaching the
// controller's listeners, and the install guard handed over with every notification. The update commands
// of the updates dialog join this file with their workflow.

#include "controllers/recorder_controller.h"

#include "services/desktop_update_service.h"

namespace quillmarch {

DesktopUpdateState RecorderController::updateState() const {
    return m_updateService ? m_updateService->state()
                           : DesktopUpdateState::initial(UpdateChannel::stable, m_appVersion);
}

QCoro::Task<void> RecorderController::bootstrapUpdateService() {
    if (!m_updateService)
        co_return;
    // The service's own changes reach the views directly, without another push of the install guard.
    if (!m_updateServiceListener) {
        m_updateServiceListener = connect(m_updateService, &DesktopUpdateService::changed, this, [this] {
            if (!m_disposed)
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

} // namespace quillmarch
