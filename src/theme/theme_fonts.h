#pragma once

#include <QString>

namespace quillmarch {

// The families the theme asks for.
inline const QString signikaFamily = QStringLiteral("Signika");
inline const QString headlineFamily = QStringLiteral("Exocet Blizzard OT");
inline const QString iconFamily = QStringLiteral("Material Icons");

// Registers the fonts the application carries (Signika 400 to 700 and the Material Icons font), makes
// Signika the application's font, and lets the headline face fall back to Signika where it is not
// installed; it is never shipped. Needs the QGuiApplication; calling it again does nothing.
void registerThemeFonts();

} // namespace quillmarch
