// The control window's status line: what the video is doing, gathered from where each part
// of it is known.
#pragma once

#include <memory>

#include "app.hpp"
#include "video_reports.hpp"

namespace pelmora {

// Puts the line on the control window; it reads `reports` (the worker threads' reports) and
// what the shell tells of the display page. Main thread, before the window is on screen.
void show_video_status(shell::App& app, std::shared_ptr<VideoReports> reports);

}  // namespace pelmora
