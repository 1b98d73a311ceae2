#include "video_status_line.hpp"

#include <string>
#include <utility>

#include "status_bar.hpp"
#include "status_line.hpp"

namespace pelmora {
namespace {

// While the video is behind, how often the line looks whether a picture has gone out.
constexpr int kBehindLookMs = 100;

// Everything the line keeps between two looks; main thread only. Declared so that the watch
// goes (and stops its observer) before the sources it notifies.
struct StatusSources {
    std::shared_ptr<VideoSources> threads;
    std::unique_ptr<ServerWatch> watch;  // once the publisher has handed it over
    BehindClock behind;
    bool display_reloading = false;

    shell::StatusLook look() {
        if (!watch) {
            watch = threads->take_watch();
            if (watch) {
                watch->observe(
                    +[](void* sources) { static_cast<VideoSources*>(sources)->notify(); }, threads.get());
            }
        }
        VideoSnapshot s;
        s.listener = threads->listener();
        s.publisher = threads->publisher();
        if (watch) {
            s.output_connected = watch->connected();
            s.consumers = watch->client_count();
        }
        s.display_reloading = display_reloading;
        const std::int64_t now = monotonic_ns();
        s.behind = behind.behind(now, threads->last_picture_ns());

        shell::StatusLook out{status_text(s), -1};
        if (s.behind) {
            out.again_in_ms = kBehindLookMs;  // until a picture goes out
        } else if (const auto late = behind.late_at_ns()) {
            out.again_in_ms = static_cast<int>((*late - now) / 1'000'000 + 1);
        }
        return out;
    }
};

}  // namespace

void show_video_status(shell::App& app, std::shared_ptr<VideoSources> sources) {
    shell::Window* window = app.get_window(kStatusWindow);
    if (window == nullptr) {
        return;
    }
    auto state = std::make_shared<StatusSources>();
    state->threads = std::move(sources);
    app.watch_pages([state](const shell::PageEvent& e) {
        if (e.window != kDisplayWindow) {
            return;
        }
        switch (e.kind) {
            case shell::PageEvent::Kind::Delivered:
                state->behind.change_sent(monotonic_ns());
                break;
            case shell::PageEvent::Kind::Reloading:
                state->display_reloading = true;
                break;
            case shell::PageEvent::Kind::Loaded:
                state->display_reloading = false;
                break;
        }
        state->threads->notify();  // the line looks again once the loop is free
    });
    const int wake_fd = state->threads->wake_fd();
    shell::add_status_line(
        *window, [state] { return state->look(); }, wake_fd);
}

}  // namespace pelmora
