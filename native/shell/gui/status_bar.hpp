// A native status line at the foot of a window, under its page, as a menu bar is above it.
#pragma once

#include <functional>
#include <string>

namespace pelmora::shell {

class Window;

// How often the line asks for its text: a change shows within this time.
inline constexpr int kStatusLinePeriodMs = 100;

// Puts the line on `window`'s frame and grows the frame by its height, so that the page keeps
// its size. `text` is asked on the main thread every kStatusLinePeriodMs; each new text is
// shown and also printed on standard output as one line, "Status: <text>". Call it before the
// event loop first draws the window, or the window changes size in front of the operator.
void add_status_line(Window& window, std::function<std::string()> text);

}  // namespace pelmora::shell
