/*
 * Reads and sets the environment variables behind Qt's platform choice; an empty one counts as
 * unset, and Qt reads QT_QPA_PLATFORM when the application object is created.
 */
#include "app/display_check.h"

#include <QByteArray>
#include <QtGlobal>

namespace quillmarch {

bool hasDisplay() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

void useOffscreenPlatform() {
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
}

} // namespace quillmarch
