#pragma once

#include "models/desktop_update_state.h"
#include "models/recorder_settings.h"
#include "models/update_channel.h"
#include "platform/instant.h"
#include "platform/life_guard.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace quillmarch {

class Clock;
class DesktopUpdateBridge;
class RecorderSettingsStore;
class TelemetryService;

// The macOS appcast and the Windows installer track of each channel, all on one download host.
struct DesktopUpdateUrls {
    QString macStableFeedUrl;
    QString macBetaFeedUrl;
    QString windowsStableTrackUrl;
    QString windowsBetaTrackUrl;

    // The fixed paths on `host` (scheme and host, a trailing "/" is dropped). An empty host gives four
    // empty URLs, which turns the macOS updater off.
    static DesktopUpdateUrls forDownloadHost(const QString &host);
    // The download host this build was configured with.
    static DesktopUpdateUrls fromBuild();

    QString macFeedUrl(UpdateChannel channel) const;
    QString windowsTrackUrl(UpdateChannel channel) const;
};

// Keeps the application's view of desktop updates. On macOS it drives the host's updater through the
// bridge, feeding it the channel's appcast and telling it when installing is safe; on Windows App
// Installer does the work and this only describes it; elsewhere updates are not offered. The channel,
// the last check time and a deferred version are kept in the recorder settings.
class DesktopUpdateService : public QObject {
    Q_OBJECT
    Q_PROPERTY(quillmarch::DesktopUpdateState state READ state NOTIFY changed)

public:
    DesktopUpdateService(DesktopUpdateBridge &bridge, QString appVersion, UpdateChannel channel,
                         QString platform, RecorderSettingsStore &settingsStore, TelemetryService &telemetry,
                         const Clock &clock, DesktopUpdateUrls urls = DesktopUpdateUrls::fromBuild(),
                         QObject *parent = nullptr);
    ~DesktopUpdateService() override;

    const DesktopUpdateState &state() const { return m_state; }
    const RecorderSettings &settings() const { return m_settings; }
    const DesktopUpdateUrls &urls() const { return m_urls; }
    bool isBootstrapped() const { return m_bootstrapped; }

    // Reads the settings and sets the platform up. A bridge failure while configuring the macOS updater
    // passes to the caller and leaves the service un-bootstrapped.
    QCoro::Task<void> bootstrap();
    // A check started by the user; `installAllowed` says whether the updater may install right away.
    QCoro::Task<void> checkForUpdates(bool installAllowed);
    QCoro::Task<void> setUpdateChannel(UpdateChannel channel);
    QCoro::Task<void> installDeferredUpdate();
    // Tells the macOS updater whether installing is allowed now, but only when that changed since the
    // last time it was told; ignored until bootstrap has finished.
    QCoro::Task<void> setInstallGuard(bool installAllowed);
    // Stops listening to the updater and lets go of every listener; work still waiting on the updater or
    // the settings ends without another change.
    void dispose();
    bool isDisposed() const { return m_disposed; }

Q_SIGNALS:
    void changed();

private:
    // Every coroutine takes one first and awaits through it: a service destroyed or disposed meanwhile
    // ends the coroutine at that await (the public tasks end quietly then).
    using Guard = LifeGuard<DesktopUpdateService>;

    QCoro::Task<void> bootstrapStep();
    QCoro::Task<void> checkForUpdatesStep(bool installAllowed);
    QCoro::Task<void> setUpdateChannelStep(UpdateChannel channel);
    QCoro::Task<void> installDeferredUpdateStep();
    QCoro::Task<void> setInstallGuardStep(bool installAllowed);

    bool supportsMacOSUpdater() const;
    bool supportsWindowsTrackSwitch() const;

    QCoro::Task<void> applyMacOSConfiguration(UpdateChannel channel);
    void applyBridgeStatus(const QVariantMap &status,
                           std::optional<Instant> fallbackLastCheckAt = std::nullopt,
                           std::optional<bool> checking = std::nullopt);
    void handleBridgeEvent(const QVariantMap &status);
    void persistSettings();
    void setState(const DesktopUpdateState &state);
    void notifyListeners();

    static std::optional<QString> stringOrNull(const QVariant &value);
    static std::optional<Instant> dateTimeOrNull(const QVariant &value);

    DesktopUpdateBridge &m_bridge;
    RecorderSettingsStore &m_settingsStore;
    TelemetryService &m_telemetry;
    const Clock &m_clock;
    QString m_platform;
    DesktopUpdateUrls m_urls;
    RecorderSettings m_settings;
    DesktopUpdateState m_state;
    bool m_installAllowed = true;
    bool m_bootstrapped = false;
    bool m_disposed = false;
    QMetaObject::Connection m_bridgeSubscription;
};

} // namespace quillmarch
