#pragma once

#include <QString>

namespace quillmarch {

// What the telemetry log records. Each value has a fixed event name, the text written to the log.
enum class TelemetryEvent {
    recordingStarted,
    permissionDenied,
    segmentSealed,
    sourceLost,
    captureResumed,
    interruptionEntered,
    recoveryRestored,
    uploadCompleted,
    uploadRetried,
    uploadFailedTerminal,
    updateCheckStarted,
    updateChannelChanged,
    updateAvailable,
    updateDownloaded,
    updateInstallDeferred,
    updateInstalled,
    updateFailed,
};

// "recording_started", "permission_denied", ...: the event's name in the log.
QString telemetryEventName(TelemetryEvent event);

} // namespace quillmarch
