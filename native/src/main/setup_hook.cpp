#include "setup_hook.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "frame_channel.hpp"
#include "frame_publisher.hpp"
#include "frame_receiver.hpp"

namespace pelmora {

namespace {

// The application must not go on without its worker threads.
[[noreturn]] void spawn_failed(const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s (os error %d)\n", e.what(), e.code().value());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

shell::Outcome setup_hook(shell::App& app) {
    if (shell::Webview* view = app.get_webview("main")) {
        shell::Window& window = view->window();
        if (window.is_webview_window_of(*view)) {
            (void)window.set_shadow(false);  // an error here changes nothing that matters
        }
    }

    auto [sender, receiver] = make_frame_channel();
    try {
        start_http_server(std::move(sender));  // starts the accept thread, returns at once
    } catch (const std::system_error& e) {
        spawn_failed(e);
    }
    try {
        std::thread([receiver = std::move(receiver)]() mutable { run_frame_publisher(std::move(receiver)); }).detach();
    } catch (const std::system_error& e) {
        spawn_failed(e);
    }
    return shell::Outcome::success();
}

}  // namespace pelmora
