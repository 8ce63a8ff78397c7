pragma Singleton
import QtQuick

// The one theme of the application: palette, text roles, component looks, metrics and durations. Every
// screen element reads it; nothing writes it.
QtObject {
    id: theme

    // ---- Palette ----
    readonly property color screenBackground: "#050505"
    readonly property color backdropTop: "#0C0C11"
    readonly property color surface: "#0F101C"
    readonly property color dialogBackground: "#161925"
    readonly property color transportFill: "#1C1F28"
    // Text and icons on gold; "on" + capital would read as a signal handler.
    readonly property color inkOnGold: "#1F1A12"
    readonly property color gold: "#D0B06A"
    readonly property color secondary: "#C9A96E"
    readonly property color brightGold: "#E7C46A"
    readonly property color parchment: "#F5F0E6"
    readonly property color sand: "#D1C7B6"
    readonly property color stone: "#8F8A7E"
    readonly property color wine: "#8B4A52"
    readonly property color mint: "#D8F3EC"
    readonly property color recordRed: "#E53935"
    readonly property color slate: "#495A7A"

    readonly property color white: "#FFFFFF"
    // Ink ripple and hover wash of pressable things.
    readonly property color splash: withOpacity(gold, 0.12)
    readonly property color highlight: withOpacity(gold, 0.06)
    readonly property color focusColor: gold

    // White at the few strengths the dark surfaces use for lines and washes, weakest first.
    readonly property color faintFill: withOpacity(white, 0.04)
    readonly property color hairline: withOpacity(white, 0.06)
    readonly property color divider: withOpacity(white, 0.08)
    readonly property color disabledFill: withOpacity(white, 0.08)
    readonly property color fieldOutline: withOpacity(white, 0.1)
    readonly property color outline: withOpacity(white, 0.16)

    // The colour with its alpha set to the given fraction (0 transparent, 1 opaque).
    function withOpacity(color, opacity) {
        const c = Qt.color(color)
        return Qt.rgba(c.r, c.g, c.b, opacity)
    }

    // ---- Fonts ----
    readonly property string fontFamily: "Signika"
    // Requested by name; where it is not installed, Signika stands in (registered in C++).
    readonly property string headlineFontFamily: "Exocet Blizzard OT"
    readonly property string iconFontFamily: "Material Icons"

    // ---- Text roles (displaySmall is left to the toolkit) ----
    readonly property TextRole displayLarge: TextRole { pixelSize: 42; weight: Font.Bold; lineHeight: 1.05 }
    readonly property TextRole displayMedium: TextRole { pixelSize: 34; weight: Font.Bold; lineHeight: 1.1 }
    readonly property TextRole headlineLarge: TextRole {
        family: theme.headlineFontFamily
        pixelSize: 28
        weight: Font.Bold
        letterSpacing: -0.4
        color: theme.brightGold
    }
    readonly property TextRole headlineMedium: TextRole { pixelSize: 24; weight: Font.Bold }
    readonly property TextRole headlineSmall: TextRole { pixelSize: 20; weight: Font.Bold }
    readonly property TextRole titleLarge: TextRole { pixelSize: 18; weight: Font.Bold }
    readonly property TextRole titleMedium: TextRole { pixelSize: 16; weight: Font.DemiBold }
    readonly property TextRole titleSmall: TextRole { pixelSize: 14; weight: Font.DemiBold; color: theme.sand }
    readonly property TextRole bodyLarge: TextRole { pixelSize: 16; lineHeight: 1.45 }
    readonly property TextRole bodyMedium: TextRole { pixelSize: 15; lineHeight: 1.45; color: theme.sand }
    readonly property TextRole bodySmall: TextRole { pixelSize: 13; lineHeight: 1.4; color: theme.stone }
    readonly property TextRole labelLarge: TextRole { pixelSize: 14; weight: Font.Bold }
    readonly property TextRole labelMedium: TextRole { pixelSize: 12; weight: Font.DemiBold; color: theme.stone }
    readonly property TextRole labelSmall: TextRole { pixelSize: 11; weight: Font.DemiBold; color: theme.stone }

    // ---- Component looks ----
    readonly property ButtonLook filledButton: ButtonLook {
        background: theme.gold
        foreground: theme.inkOnGold
        disabledBackground: theme.disabledFill
        disabledForeground: theme.withOpacity(theme.stone, 0.7)
    }
    readonly property ButtonLook outlinedButton: ButtonLook {
        foreground: theme.parchment
        outline: theme.outline
    }
    readonly property ButtonLook textButton: ButtonLook {
        foreground: theme.brightGold
        horizontalPadding: 18
        verticalPadding: 14
        fontPixelSize: 14
        radius: 16
    }
    readonly property InputFieldLook inputField: InputFieldLook {
        fill: Qt.rgba(0, 0, 0, 0.36)
        padding: 18
        radius: 20
        borderWidth: 1.1
        hintColor: theme.stone
    }
    readonly property ProgressLook progress: ProgressLook {
        color: theme.brightGold
        track: theme.divider
    }
    readonly property int cardRadius: 30
    readonly property color iconColor: theme.sand

    // The outline of an input or drop-down field in each of its five states.
    function inputBorderColor(focused, error) {
        if (error)
            return withOpacity(wine, focused ? 0.95 : 0.85)
        return focused ? withOpacity(gold, 0.75) : fieldOutline
    }

    // ---- Durations (ms) ----
    readonly property int themeAnimation: 200
    readonly property int transportAnimation: 200
    readonly property int segmentAnimation: 160
    readonly property int errorToastDuration: 6000
    readonly property int toastDuration: 4000
}
