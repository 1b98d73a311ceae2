// What an application hands to the shell: its identity, its windows and their pages.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedded_assets.hpp"

namespace pelmora::shell {

struct WindowConfig {
    std::string label;
    std::string page;  // page name within the embedded files, e.g. "control.html"
    std::string title;
    double width = 800;  // inner size, logical points
    double height = 600;
    bool center = false;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool visible = true;
    bool decorations = true;
    // A native line under the page (visible windows): made with the window, so that the window
    // has its final size when it first shows; filled in later (add_status_bar).
    bool status_bar = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool focusable = true;
    bool always_on_top = false;
    bool javascript = true;
    std::optional<bool> devtools;  // unset: the shell's default
    // Accelerated 2D canvas. On software GL the first read-back of an accelerated canvas
    // costs several hundred milliseconds, so a page that reads its canvas back turns it off.
    bool accelerated_canvas = true;
    // When the web processes of several windows end at once, their pages are loaded again one
    // at a time, the lowest rank first.
    int recovery_rank = 0;
};

// Asked before the application quits while something would be lost. Whether it is, is read
// from the latest payload of one of the retained events.
struct QuitQuestion {
    std::string event;
    bool (*at_stake)(const nlohmann::ordered_json& payload) = nullptr;
    std::string title;
    std::string text;
    std::string quit_label;  // the answer that quits; & marks its access key
    std::string stay_label;  // the safe answer, the default
};

// The pages' own messages (alert) and questions (confirm), shown by the shell as dialogs of
// their window, titled with the product's name, in the pages' language.
struct PageDialogs {
    std::string accept_label;  // closes a message, accepts a question; & marks its access key
    std::string cancel_label;  // the safe answer to a question, the default
};

// An event that carries the application's state (see AppConfig::retained_events).
struct RetainedEvent {
    std::string name;
    // What is kept of a payload emitted to every window: the state it holds, or nullopt when it
    // holds none (the last state kept stays). None: every payload is kept as it came.
    std::optional<nlohmann::ordered_json> (*keep)(const nlohmann::ordered_json& payload) = nullptr;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;  // created in this order
    std::span<const CompressedAsset> assets;
    bool inject_global_api = true;
    // Events that carry the application's state: the shell keeps the latest payload of each,
    // emitted to every window, and hands it to a page loaded again after its web process
    // ended (window.__PELMORA__.event.restored), so the page goes on from that state.
    std::vector<RetainedEvent> retained_events;
    // None: the application quits at once.
    std::optional<QuitQuestion> quit_question;
    // None: WebKit's own dialogs, drawn inside the view.
    std::optional<PageDialogs> page_dialogs;
};

}  // namespace pelmora::shell
