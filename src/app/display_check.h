#pragma once

namespace quillmarch {

// Whether a window can be shown: a window system's address is in the environment (DISPLAY,
// WAYLAND_DISPLAY), or QT_QPA_PLATFORM names a platform, which the person chose knowingly (offscreen,
// vnc, ...). Without either, Qt's default platform aborts the process at its first window.
bool hasDisplay();

// Draws the window offscreen from here on, for a run that never needs to be seen (the self-test).
void useOffscreenPlatform();

} // namespace quillmarch
