// A window opens wholly on the screen it opens on. At its configured size, with its menu bar,
// status line and the window manager's frame, the control window is taller than many laptop
// screens (1366 x 768, 1280 x 800, a HiDPI screen at twice the scale); opened so, its title bar
// or its status line would lie beyond the screen's edge.
#pragma once

#include <wx/frame.h>

namespace pelmora::shell {

// When the work area of the monitor the window opens on (the screen less panels and docks)
// cannot hold the frame at its present size, the frame takes the largest size that fits and,
// where a window manager places windows, asks to be maximized (the manager then fits it with
// its frame exactly); with none, it is placed at the work area's corner. Sizes are in the
// window system's logical pixels, so that every scale (GDK_SCALE, and the taller bars of
// GDK_DPI_SCALE) is counted. On a screen that holds it, nothing changes.
void fit_to_work_area(wxFrame* frame);

}  // namespace pelmora::shell
