// Test program: the shell with two windows whose pages exercise the page-side API in real
// web views (event delivery between windows, hostile payloads, the grant). Each page puts
// its verdict in its document title; the program prints both and exits 0 when both pass.
//
//   shell_harness [time limit in seconds, default 60]
#include <wx/app.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "app.hpp"

namespace pelmora::shell {
std::span<const CompressedAsset> harness_assets();
}

namespace {

using namespace pelmora::shell;

int g_limit_seconds = 60;
// A pass needs exactly one run; a second call of the hook would also start a second timer.
int g_hook_runs = 0;

// Gives an empty string while the window has no web view, which matches neither PASS nor FAIL, so
// the polling simply goes on.
std::string title_of(App& app, const char* label) {
    Webview* view = app.get_webview(label);
    return view != nullptr ? std::string(view->native()->GetCurrentTitle().utf8_str()) : "";
}

// Starts the polling and returns at once; the verdict comes later, from the timer's handler, which
// ends the process itself.
Outcome harness_hook(App& app) {
    ++g_hook_runs;
    std::printf("hook: windows=%zu sender=%d receiver=%d\n", app.windows().size(), app.get_window("sender") != nullptr,
                app.get_window("receiver") != nullptr);
    std::fflush(stdout);
    // On the heap because it must outlive this function: destroying a wxTimer stops it.
    auto* timer = new wxTimer;
    const auto started = wxGetLocalTimeMillis();
    // The handler holds app by reference, so app must live as long as the timer runs; started is
    // copied because it is a local of the hook.
    timer->Bind(wxEVT_TIMER, [&app, started](wxTimerEvent&) {
        const std::string sender = title_of(app, "sender");
        const std::string receiver = title_of(app, "receiver");
        // rfind with position 0 tests for a prefix: "PASS 3" counts as a verdict, "not PASS" does
        // not.
        const bool done = sender.rfind("PASS", 0) == 0 || sender.rfind("FAIL", 0) == 0;
        const bool done2 = receiver.rfind("PASS", 0) == 0 || receiver.rfind("FAIL", 0) == 0;
        // With the default of 60 the limit is 60000 ms, noticed at the first 100 ms tick past it.
        const bool timed_out = (wxGetLocalTimeMillis() - started).GetValue() > g_limit_seconds * 1000;
        if ((done && done2) || timed_out) {
            std::printf("sender: %s\nreceiver: %s\nhook runs: %d\n", sender.c_str(), receiver.c_str(), g_hook_runs);
            // _Exit does not flush stdio buffers, so without this the report could be lost when
            // stdout is a pipe.
            std::fflush(stdout);
            const bool pass = sender.rfind("PASS", 0) == 0 && receiver.rfind("PASS", 0) == 0 && g_hook_runs == 1;
            // Exit code 2 means time ran out, even if both pages passed by that same tick; 1 means
            // a FAIL or a hook count other than one.
            std::_Exit(timed_out ? 2 : (pass ? 0 : 1));
        }
    });
    timer->Start(100);
    return Outcome::success();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        g_limit_seconds = std::atoi(argv[1]);
    AppConfig config;
    config.product_name = "Harness";
    config.version = "9.9.9";
    config.identifier = "org.pelmora.Harness";
    config.assets = harness_assets();
    WindowConfig sender;
    sender.label = "sender";
    sender.page = "sender.html";
    sender.title = "Harness Sender";
    sender.width = 400;
    sender.height = 300;
    sender.visible = false;
    // Copied after the size and visibility are set, so the receiver is also 400 by 300 and hidden;
    // fields set on sender below this line would not reach it.
    WindowConfig receiver = sender;
    receiver.label = "receiver";
    receiver.page = "receiver.html";
    receiver.title = "Harness Receiver";
    receiver.decorations = false;
    receiver.accelerated_canvas = false;
    config.windows = {sender, receiver};

    auto builder = Builder::default_builder();
    builder.setup(&harness_hook);
    // The opener as shipped, except that it records what it would hand to the system.
    Extension opener = opener_extension();
    // Only the install step is replaced; the rest of the extension stays as opener_extension()
    // made it.
    opener.install = [](CommandRouter& router) {
        OpenerActions actions;
        actions.open_url = [](const std::string& url) -> std::optional<std::string> {
            std::printf("opened url: %s\n", url.c_str());
            std::fflush(stdout);
            return std::nullopt;
        };
        actions.reveal_item_in_dir = [](const std::string& path) -> std::optional<std::string> {
            std::printf("revealed: %s\n", path.c_str());
            std::fflush(stdout);
            return std::nullopt;
        };
        add_opener_commands(router, actions);
    };
    builder.register_extension(opener);
    auto built = builder.build(std::move(config));
    if (!built.app) {
        std::fprintf(stderr, "error while running application: %s\n", built.error.c_str());
        // Differs from the handler's 0, 1 and 2, so a failed build can be told from a failed test.
        return 101;
    }
    built.app->run();
}
