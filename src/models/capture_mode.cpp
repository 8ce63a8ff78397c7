/*
 * Converts capture modes to and from their wire words.
 */
#include "models/capture_mode.h"

namespace quillmarch {

CaptureMode captureModeFromWire(const QString &text) {
    return text == QLatin1String("MIC_PLUS_APP_AUDIO") ? CaptureMode::micPlusAppAudio : CaptureMode::micOnly;
}

CaptureMode captureModeFromWire(QLatin1String text) {
    return text == QLatin1String("MIC_PLUS_APP_AUDIO") ? CaptureMode::micPlusAppAudio : CaptureMode::micOnly;
}

// Text that captureModeFromWire does not recognise comes back from here as "MIC_ONLY", so a round
// trip loses unknown words.
QString captureModeToWire(CaptureMode mode) {
    return mode == CaptureMode::micPlusAppAudio ? QStringLiteral("MIC_PLUS_APP_AUDIO")
                                                : QStringLiteral("MIC_ONLY");
}

} // namespace quillmarch
