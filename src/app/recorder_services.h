#pragma once

#include "controllers/browser_sign_in.h"
#include "controllers/recorder_controller.h"
#include "models/update_channel.h"
#include "services/app_bridge.h"
#include "services/desktop_update_bridge.h"
#include "services/desktop_update_service.h"
#include "services/native_recorder_bridge.h"
#include "services/quillmarch_api_client.h"
#include "services/recorder_settings_store.h"
#include "services/recording_assembly_service.h"
#include "services/recording_database.h"
#include "services/secure_session_store.h"
#include "services/telemetry_service.h"
#include "services/upload_queue_service.h"

#include <QString>

namespace quillmarch {

class Clock;
class HostMessenger;
class KeychainStore;

// Every service of the process, built once, in this order, each with the collaborators it is given here;
// members are destroyed in reverse order. The composition root builds one on the real host, keychain and
// clock; the tests build the same on fakes. The controller is made from it and must go before it.
struct RecorderServices {
    struct Settings {
        QString appVersion;
        // The platform word of the telemetry and the controller.
        QString platform;
        // The platform the desktop update service works for; empty: the same as `platform`.
        QString updatePlatform;
        QString webAppBaseUrl = browser_sign_in::configuredWebAppBaseUrl();
        DesktopUpdateUrls updateUrls = DesktopUpdateUrls::fromBuild();
    };

    RecorderServices(HostMessenger &host, const Clock &clock, KeychainStore &keychain, Settings settings);
    RecorderServices(const RecorderServices &) = delete;
    RecorderServices &operator=(const RecorderServices &) = delete;

    // The controller's collaborators, all of them from here.
    RecorderControllerServices forController();

    const Settings settings;
    const Clock &clock;
    // Updates follow the stable channel until the user picks another.
    const UpdateChannel defaultChannel = UpdateChannel::stable;
    RecordingDatabase database;
    TelemetryService telemetry;
    NativeRecorderBridge recorderBridge;
    SecureSessionStore sessionStore;
    AppBridge appBridge;
    RecordingAssemblyService assembly;
    // One client for the upload queue and the controller; it keeps nothing between calls.
    QuillmarchApiClient apiClient;
    UploadQueueService uploadQueue;
    RecorderSettingsStore settingsStore;
    DesktopUpdateBridge updateBridge;
    DesktopUpdateService updateService;
};

} // namespace quillmarch
