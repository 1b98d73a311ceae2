// The control window's status line: what the video is doing, gathered from where each part
// of it is known.
#pragma once

#include <memory>

#include "app.hpp"
#include "video_sources.hpp"

namespace pelmora {

// Puts the line on the control window; it reads `sources` (the worker threads' reports) and
// what the shell tells of the display page. Main thread, before the window is on screen.
void show_video_status(shell::App& app, std::shared_ptr<VideoSources> sources);

}  // namespace pelmora
