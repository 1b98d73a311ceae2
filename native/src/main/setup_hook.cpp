#include "setup_hook.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "frame_channel.hpp"
#include "frame_publisher.hpp"
#include "frame_receiver.hpp"
#include "game.hpp"
#include "status_wiring.hpp"
#include "video_reports.hpp"

namespace pelmora {

namespace {

// The application must not go on without its worker threads.
[[noreturn]] void spawn_failed(const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s (errno %d)\n", e.what(), e.code().value());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

shell::Outcome setup_hook(shell::App& app) {
    if (shell::Webview* view = app.get_webview(kDisplayWindow)) {
        // Every window of the shell holds exactly its one web view: the view's window is the
        // display window. An error here changes nothing that matters.
        (void)view->window().set_shadow(false);
    }

    // What the threads report for the status line; owned by them and by the line.
    auto reports = std::make_shared<VideoReports>();
    auto [sender, receiver] = make_frame_channel();
    try {
        // Starts the accept thread, returns at once.
        start_http_server(std::move(sender), kListenAddress,
                          [reports](std::uint16_t port) { reports->listener_bound(port != 0); });
    } catch (const std::system_error& e) {
        spawn_failed(e);
    }
    try {
        std::thread([receiver = std::move(receiver), reports]() mutable {
            run_frame_publisher(std::move(receiver), kPublisherStartDelay, std::move(reports));
        }).detach();
    } catch (const std::system_error& e) {
        spawn_failed(e);
    }
    show_video_status(app, std::move(reports));
    return shell::Outcome::success();
}

}  // namespace pelmora
