/*
 * Builds the services from the host, clock, keychain and settings, feeding earlier ones into later
 * ones, then gathers what the controller needs into one struct.
 */
#include "app/recorder_services.h"

#include <utility>

namespace quillmarch {

// Members are initialized in the order the header declares them, not in the order of this list:
// database and apiClient must stay declared before uploadQueue, which takes both. The argument
// `given` is moved from at once, so later initializers read `settings`.
RecorderServices::RecorderServices(HostMessenger &host, const Clock &clockToUse, KeychainStore &keychain,
                                   Settings given)
    : settings(std::move(given))
    , clock(clockToUse)
    , telemetry(clock, settings.platform, settings.appVersion)
    , recorderBridge(host)
    , sessionStore(keychain)
    , appBridge(host)
    , assembly(recorderBridge)
    , uploadQueue(database, apiClient, assembly, telemetry, clock)
    , settingsStore(defaultChannel)
    , updateBridge(host)
    , updateService(updateBridge, settings.appVersion, defaultChannel,
                    settings.updatePlatform.isEmpty() ? settings.platform : settings.updatePlatform,
                    settingsStore, telemetry, clock, settings.updateUrls) {}

RecorderControllerServices RecorderServices::forController() {
    return RecorderControllerServices{
        .appBridge = appBridge,
        .recorderBridge = recorderBridge,
        .database = database,
        .sessionStore = sessionStore,
        .telemetry = telemetry,
        .uploadQueue = uploadQueue,
        .apiClient = apiClient,
        .clock = clock,
        .appVersion = settings.appVersion,
        .platform = settings.platform,
        .webAppBaseUrl = settings.webAppBaseUrl,
        .updateService = &updateService,
    };
}

} // namespace quillmarch
