#include "video_status_line.hpp"

#include <string>
#include <utility>

#include "game.hpp"
#include "status_bar.hpp"
#include "status_line.hpp"

namespace pelmora {
namespace {

shell::StatusMark mark_of(StatusLevel level) {
    switch (level) {
        case StatusLevel::Act:
            return shell::StatusMark::Act;
        case StatusLevel::Passing:
            return shell::StatusMark::Passing;
        case StatusLevel::Ok:
            break;
    }
    return shell::StatusMark::Ok;
}

// What the line keeps between two looks; main thread only. Declared so that the watch goes
// (and stops its observer) before the sources it reports to.
struct StatusSources {
    std::shared_ptr<VideoSources> reports;
    std::unique_ptr<ServerWatch> watch;  // once the publisher has handed it over

    shell::StatusLook look() {
        if (!watch) {
            watch = reports->take_watch();
            if (watch) {
                watch->observe(
                    +[](void* sources) { static_cast<VideoSources*>(sources)->output_changed(); }, reports.get());
            }
        }
        const std::int64_t now = monotonic_ns();
        VideoSources::Reading r = reports->read(now);
        if (watch) {
            r.snapshot.output_connected = watch->connected();
            r.snapshot.consumers = watch->client_count();
        }
        VideoStatus status = video_status(r.snapshot);
        shell::StatusLook out{std::move(status.text), mark_of(status.level), -1};
        // Every report wakes the line; only a change turning late is no report.
        if (r.turns_late_at_ns) {
            out.again_in_ms = static_cast<int>((*r.turns_late_at_ns - now) / 1'000'000 + 1);
        }
        return out;
    }
};

}  // namespace

void show_video_status(shell::App& app, std::shared_ptr<VideoSources> sources) {
    shell::Window* window = app.get_window(kControlWindow);
    if (window == nullptr) {
        return;
    }
    auto state = std::make_shared<StatusSources>();
    state->reports = std::move(sources);
    app.watch_pages([reports = state->reports](const shell::PageEvent& e) {
        if (e.window != kDisplayWindow) {
            return;
        }
        switch (e.kind) {
            case shell::PageEvent::Kind::Delivered:
                reports->change_sent();
                break;
            case shell::PageEvent::Kind::Reloading:
                reports->display_reloading(true);
                break;
            case shell::PageEvent::Kind::Loaded:
                reports->display_reloading(false);
                break;
        }
    });
    const int wake_fd = state->reports->wake_fd();
    shell::add_status_line(
        *window, [state] { return state->look(); }, wake_fd);
}

}  // namespace pelmora
