import QtQuick
import Quillmarch.Recorder

// The backdrop: a dark vertical gradient with three soft glows (gold top left, wine right, slate bottom).
// Decoration only; it takes no input.
Rectangle {
    id: backdrop

    readonly property real glowRadius: Math.max(width, height) * 0.42

    enabled: false
    clip: true
    gradient: Gradient {
        GradientStop { position: 0; color: QuillmarchTheme.backdropTop }
        GradientStop { position: 1; color: QuillmarchTheme.screenBackground }
    }

    GlowOrb {
        glowColor: QuillmarchTheme.gold
        strength: 0.16
        radius: backdrop.glowRadius
        centerX: backdrop.width * 0.08
        centerY: backdrop.height * 0.02
    }

    GlowOrb {
        glowColor: QuillmarchTheme.wine
        strength: 0.22
        radius: backdrop.glowRadius * 0.9
        centerX: backdrop.width * 1.02
        centerY: backdrop.height * 0.45
    }

    GlowOrb {
        glowColor: QuillmarchTheme.slate
        strength: 0.2
        radius: backdrop.glowRadius
        centerX: backdrop.width * 0.45
        centerY: backdrop.height * 1.08
    }
}
