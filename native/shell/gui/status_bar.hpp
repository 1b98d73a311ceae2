// A native status line at the foot of a window, under its page, as a menu bar is above it.
#pragma once

#include <functional>
#include <string>

#include "status_mark.hpp"

namespace pelmora::shell {

class Window;

// What the line shows, and when to look again by itself (milliseconds; negative: only when
// woken).
struct StatusLook {
    std::string text;
    StatusMark mark = StatusMark::Passing;
    int again_in_ms = -1;
};

// Puts the line on `window`'s frame and grows the frame by its height, so that the page keeps
// its size. `look` is asked on the main thread at once, whenever `wake_fd` (an eventfd, read
// empty each time) becomes readable, and when a look asked for it. Nothing runs in between:
// while nothing changes, the line costs nothing. Each new text is shown, its mark beside it,
// and also printed on standard output as one line, "Status: <text>". Call it before the event
// loop first draws the window, or the window changes size in front of the operator.
void add_status_bar(Window& window, std::function<StatusLook()> look, int wake_fd);

}  // namespace pelmora::shell
