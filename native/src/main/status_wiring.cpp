#include "status_wiring.hpp"

#include <string>
#include <utility>

#include "game.hpp"
#include "status_bar.hpp"
#include "status_text.hpp"

namespace pelmora {
namespace {

// What the line reads the worker threads' reports and the output's watch through, kept
// between two looks; main thread only. Declared so that the watch goes (and stops its
// observer) before the reports it reports to.
struct StatusLineReader {
    std::shared_ptr<VideoReports> reports;
    std::unique_ptr<ServerWatch> watch;  // once the publisher has handed it over

    shell::StatusLook look() {
        if (!watch) {
            watch = reports->take_watch();
            if (watch) {
                watch->observe(+[](void* to) { static_cast<VideoReports*>(to)->output_changed(); }, reports.get());
            }
        }
        const std::int64_t now = monotonic_ns();
        VideoReports::Reading r = reports->read(now);
        if (watch) {
            r.snapshot.output_connected = watch->connected();
            r.snapshot.consumers = watch->client_count();
            r.snapshot.pictures_held = watch->pictures_held();
        }
        VideoStatus status = video_status(r.snapshot);
        shell::StatusLook out{std::move(status.text), status.mark, -1};
        // Every report wakes the line; only a change turning late is no report.
        if (r.turns_late_at_ns) {
            out.again_in_ms = static_cast<int>((*r.turns_late_at_ns - now) / 1'000'000 + 1);
        }
        return out;
    }
};

}  // namespace

void show_video_status(shell::App& app, std::shared_ptr<VideoReports> reports) {
    shell::Window* window = app.get_window(kControlWindow);
    if (window == nullptr) {
        return;
    }
    auto reader = std::make_shared<StatusLineReader>();
    reader->reports = std::move(reports);
    app.watch_pages([line_reports = reader->reports](const shell::PageEvent& e) {
        if (e.window != kDisplayWindow) {
            return;
        }
        switch (e.kind) {
            case shell::PageEvent::Kind::Delivered:
                line_reports->change_sent();
                break;
            case shell::PageEvent::Kind::Reloading:
                line_reports->display_reloading(true);
                break;
            case shell::PageEvent::Kind::Loaded:
                line_reports->display_reloading(false);
                break;
        }
    });
    const int wake_fd = reader->reports->wake_fd();
    shell::add_status_bar(*window, [reader] { return reader->look(); }, wake_fd);
}

}  // namespace pelmora
