/*
 * Maps each telemetry event to its fixed text in the log.
 */
#include "models/telemetry_event.h"

namespace quillmarch {

QString telemetryEventName(TelemetryEvent event) {
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // out a new event that has no name yet. The names are spelled out and not derived from the
    // enumerators, so renaming an enumerator leaves the logged text unchanged.
    switch (event) {
    case TelemetryEvent::recordingStarted:
        return QStringLiteral("recording_started");
    case TelemetryEvent::permissionDenied:
        return QStringLiteral("permission_denied");
    case TelemetryEvent::segmentSealed:
        return QStringLiteral("segment_sealed");
    case TelemetryEvent::sourceLost:
        return QStringLiteral("source_lost");
    case TelemetryEvent::captureResumed:
        return QStringLiteral("capture_resumed");
    case TelemetryEvent::interruptionEntered:
        return QStringLiteral("interruption_entered");
    case TelemetryEvent::recoveryRestored:
        return QStringLiteral("recovery_restored");
    case TelemetryEvent::uploadCompleted:
        return QStringLiteral("upload_completed");
    case TelemetryEvent::uploadRetried:
        return QStringLiteral("upload_retried");
    case TelemetryEvent::uploadFailedTerminal:
        return QStringLiteral("upload_failed_terminal");
    case TelemetryEvent::updateCheckStarted:
        return QStringLiteral("update_check_started");
    case TelemetryEvent::updateChannelChanged:
        return QStringLiteral("update_channel_changed");
    case TelemetryEvent::updateAvailable:
        return QStringLiteral("update_available");
    case TelemetryEvent::updateDownloaded:
        return QStringLiteral("update_downloaded");
    case TelemetryEvent::updateInstallDeferred:
        return QStringLiteral("update_install_deferred");
    case TelemetryEvent::updateInstalled:
        return QStringLiteral("update_installed");
    case TelemetryEvent::updateFailed:
        return QStringLiteral("update_failed");
    }
    // Reached only by a value outside the enumerators listed above, for instance one cast from an
    // integer; the result is then a null QString.
    return {};
}

} // namespace quillmarch
