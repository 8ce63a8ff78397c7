#pragma once

namespace quillmarch {

// Draws the window with Qt Quick's software scene graph, unless QT_QUICK_BACKEND asks for another. Call
// before the first window exists.
//
// The dashboard is a still picture in which a clock and a level meter change up to ten times a second.
// The software scene graph repaints only the pixels of what changed (a digit, the meter's bar) and loads
// no graphics driver; the OpenGL one draws the whole window again for every change, which on a machine
// without a graphics card (Mesa's llvmpipe: virtual machines, remote desktops) cost a fifth of a core
// while the meter moved, and its driver alone added over 100 MiB (build/bin/bench_dashboard).
void chooseSceneGraph();

} // namespace quillmarch
