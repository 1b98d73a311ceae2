#include "video_status_line.hpp"

#include <string>
#include <utility>

#include "status_bar.hpp"
#include "status_line.hpp"

namespace pelmora {
namespace {

// Everything the line keeps between two looks; main thread only.
struct StatusSources {
    std::shared_ptr<VideoSources> threads;
    std::unique_ptr<ServerWatch> watch;  // once the publisher has handed it over
    BehindClock behind;
    bool display_reloading = false;

    VideoSnapshot snapshot() {
        if (!watch) {
            watch = threads->take_watch();
        }
        VideoSnapshot s;
        s.listener = threads->listener();
        s.publisher = threads->publisher();
        if (watch) {
            s.output_connected = watch->connected();
            s.consumers = watch->client_count();
        }
        s.display_reloading = display_reloading;
        s.behind = behind.behind(monotonic_ns(), threads->last_picture_ns());
        return s;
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
    });
    shell::add_status_line(*window, [state] { return status_text(state->snapshot()); });
}

}  // namespace pelmora
