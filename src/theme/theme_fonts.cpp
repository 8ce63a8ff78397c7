/*
 * Loads the font files from Qt resources, then checks the font database for the headline family
 * and sets the application's default font.
 */
#include "theme/theme_fonts.h"

#include "platform/console.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QStringList>

namespace quillmarch {

void registerThemeFonts() {
    static bool registered = false;
    if (registered)
        return;
    // Set before loading, so a font that failed is not tried again by a later call.
    registered = true;

    const QStringList files = {
        QStringLiteral(":/assets/fonts/signika-latin-400.woff2"),
        QStringLiteral(":/assets/fonts/signika-latin-500.woff2"),
        QStringLiteral(":/assets/fonts/signika-latin-600.woff2"),
        QStringLiteral(":/assets/fonts/signika-latin-700.woff2"),
        QStringLiteral(":/assets/fonts/MaterialIcons-Regular.ttf"),
    };
    for (const QString &file : files) {
        // A negative id means the font was not loaded; the loop reports it and goes on with the
        // rest.
        if (QFontDatabase::addApplicationFont(file) < 0)
            printConsoleLine(QStringLiteral("Quillmarch Recorder could not load the font ") + file);
    }
    if (!QFontDatabase::families().contains(headlineFamily))
        QFont::insertSubstitution(headlineFamily, signikaFamily);

    // Plain Text items take the application's font, not the window's.
    QFont font(signikaFamily);
    // A size in pixels, unlike one in points, does not change with the screen's logical DPI.
    font.setPixelSize(14);
    QGuiApplication::setFont(font);
}

} // namespace quillmarch
