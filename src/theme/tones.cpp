#include "theme/tones.h"

namespace quillmarch {

namespace {
QColor withOpacity(QRgb rgb, double opacity) {
    QColor color = QColor::fromRgb(rgb);
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}
} // namespace

ToneColors Tones::colors(Tone tone) {
    switch (tone) {
    case Info:
        return {withOpacity(0xFF495A7A, 0.18), withOpacity(0xFF495A7A, 0.38), QColor::fromRgb(0xFFF5F0E6)};
    case Success:
        return {withOpacity(0xFF4A6B6F, 0.18), withOpacity(0xFF4A6B6F, 0.4), QColor::fromRgb(0xFFD8F3EC)};
    case Warning:
        // The one tone whose outline is not its fill: a dark olive with a faint yellow edge.
        return {withOpacity(0xFF3D3A1A, 0.88), withOpacity(0xFFE8D86E, 0.24), QColor::fromRgb(0xFFE8D86E)};
    case Error:
        return {withOpacity(0xFF8B4A52, 0.2), withOpacity(0xFF8B4A52, 0.44), QColor::fromRgb(0xFFF4D5D9)};
    case Neutral:
        break;
    }
    return {withOpacity(0xFFFFFFFF, 0.04), withOpacity(0xFFFFFFFF, 0.1), QColor::fromRgb(0xFFD1C7B6)};
}

} // namespace quillmarch
