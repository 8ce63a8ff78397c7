#pragma once

#include <QString>

namespace quillmarch {

enum class CaptureMode { micOnly, micPlusAppAudio };

// micPlusAppAudio for exactly "MIC_PLUS_APP_AUDIO", micOnly for any other text.
CaptureMode captureModeFromWire(const QString &text);
// The same for stored bytes as they are.
CaptureMode captureModeFromWire(QLatin1String text);
QString captureModeToWire(CaptureMode mode);

} // namespace quillmarch
