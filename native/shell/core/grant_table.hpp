// The granted commands, by group: the table the grant checks every command a page invokes
// against (grant.cpp), and what the grant's tests hold the check to.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace pelmora::shell::grant_table {

using namespace std::string_view_literals;

// One group of granted names. Both members are views: the span points into one of the constexpr
// arrays below, so nothing is owned, and a group must not outlive its array. Arrays at namespace
// scope satisfy that.
struct CommandGroup {
    // Takes no part in the check: is_granted and groups_well_formed read only the commands, and
    // the prefix comes from the first command, not from this label.
    std::string_view name;
    // A span hides the array's length, which lets groups of different sizes share the one element
    // type that kGroups needs.
    std::span<const std::string_view> commands;
};

// Names are compared whole, so "event:emit" does not cover "event:emit_to" and each needs its own
// entry. The sv suffix matters: without it the deduced element type would be const char*, which
// the span in CommandGroup cannot view.
inline constexpr std::array kEvents = {"event:emit"sv, "event:emit_to"sv, "event:listen"sv, "event:unlisten"sv};

inline constexpr std::array kApp = {
    "app:name"sv,        "app:version"sv,           "app:shell_version"sv,   "app:identifier"sv,
    "app:bundle_type"sv, "app:register_listener"sv, "app:remove_listener"sv, "app:supports_multiple_windows"sv};

// The first entry sets the prefix for the group, so whichever name stands first, the others must
// start with "window:" too or the build stops at the static_assert below.
inline constexpr std::array kWindow = {"window:get_all_windows"sv,
                                       "window:title"sv,
                                       "window:theme"sv,
                                       "window:scale_factor"sv,
                                       "window:inner_position"sv,
                                       "window:outer_position"sv,
                                       "window:inner_size"sv,
                                       "window:outer_size"sv,
                                       "window:current_monitor"sv,
                                       "window:primary_monitor"sv,
                                       "window:available_monitors"sv,
                                       "window:monitor_from_point"sv,
                                       "window:cursor_position"sv,
                                       "window:is_maximized"sv,
                                       "window:is_minimized"sv,
                                       "window:is_fullscreen"sv,
                                       "window:is_focused"sv,
                                       "window:is_decorated"sv,
                                       "window:is_resizable"sv,
                                       "window:is_maximizable"sv,
                                       "window:is_minimizable"sv,
                                       "window:is_closable"sv,
                                       "window:is_visible"sv,
                                       "window:is_enabled"sv,
                                       "window:is_always_on_top"sv,
                                       "window:native_window_id"sv,
                                       "window:native_display_id"sv,
                                       "window:internal_toggle_maximize"sv};

inline constexpr std::array kWebview = {"webview:get_all_webviews"sv, "webview:position"sv, "webview:size"sv,
                                        "webview:internal_toggle_devtools"sv};

inline constexpr std::array kPath = {
    "path:resolve_directory"sv, "path:resolve"sv, "path:normalize"sv, "path:join"sv,
    "path:dirname"sv,           "path:extname"sv, "path:basename"sv,  "path:is_absolute"sv};

inline constexpr std::array kImage = {"image:new"sv, "image:from_bytes"sv, "image:from_path"sv, "image:rgba"sv,
                                      "image:size"sv};

// The array's length is deduced from the list, so a name can be added or removed without touching
// a count. A removed name is refused by check_command from then on.
inline constexpr std::array kMenu = {"menu:new"sv,
                                     "menu:append"sv,
                                     "menu:prepend"sv,
                                     "menu:insert"sv,
                                     "menu:remove"sv,
                                     "menu:remove_at"sv,
                                     "menu:items"sv,
                                     "menu:get"sv,
                                     "menu:popup"sv,
                                     "menu:create_default"sv,
                                     "menu:set_as_app_menu"sv,
                                     "menu:set_as_window_menu"sv,
                                     "menu:set_as_help_menu"sv,
                                     "menu:set_as_windows_menu"sv,
                                     "menu:text"sv,
                                     "menu:set_text"sv,
                                     "menu:is_enabled"sv,
                                     "menu:set_enabled"sv,
                                     "menu:set_accelerator"sv,
                                     "menu:is_checked"sv,
                                     "menu:set_checked"sv,
                                     "menu:set_icon"sv};

// "Whether a left click opens the menu" is granted under its current and its older name.
inline constexpr std::array kTray = {"tray:new"sv,
                                     "tray:get_by_id"sv,
                                     "tray:remove_by_id"sv,
                                     "tray:set_icon"sv,
                                     "tray:set_icon_as_template"sv,
                                     "tray:set_menu"sv,
                                     "tray:set_show_menu_on_left_click"sv,
                                     "tray:set_menu_on_left_click"sv,
                                     "tray:set_tooltip"sv,
                                     "tray:set_title"sv,
                                     "tray:set_visible"sv,
                                     "tray:set_temp_dir_path"sv};

// A group of one is well formed: its entry sets the prefix and then passes the test against it,
// because something follows the colon.
inline constexpr std::array kResources = {"resources:close"sv};

// Granting these names says nothing about their arguments: check_command sees the name only, and
// the address of a URL is judged separately by url_in_opener_scope.
inline constexpr std::array kOpener = {"opener:open_url"sv, "opener:reveal_item_in_dir"sv};

// The only list is_granted walks. An array defined above but not entered here grants nothing and
// is not checked by groups_well_formed either. As names are unique, the order changes only how
// soon one is found.
inline constexpr std::array kGroups = {CommandGroup{"events", kEvents},       CommandGroup{"app", kApp},
                                       CommandGroup{"window", kWindow},       CommandGroup{"webview", kWebview},
                                       CommandGroup{"path", kPath},           CommandGroup{"image", kImage},
                                       CommandGroup{"menu", kMenu},           CommandGroup{"tray", kTray},
                                       CommandGroup{"resources", kResources}, CommandGroup{"opener", kOpener}};

// Every group keeps to one "<prefix>:" namespace, and no command is granted twice.
consteval bool groups_well_formed() {
    // Holds the names of all groups visited so far, not just the current one, so a repeat is found
    // across groups too. The vector is freed before the evaluation ends, which is what allows it
    // at compile time.
    std::vector<std::string_view> seen;
    for (const auto& group : kGroups) {
        // Has to come before front(), which is undefined on an empty span. An empty group
        // therefore fails the build.
        if (group.commands.empty())
            return false;
        const auto colon = group.commands.front().find(':');
        if (colon == std::string_view::npos)
            return false;
        // The colon is kept in the prefix: "event:emit" gives "event:", so a name starting with
        // "events:" would not pass as one of the group.
        const auto prefix = group.commands.front().substr(0, colon + 1);
        for (auto name : group.commands) {
            // The size test refuses a bare prefix, such as "menu:" with no command after it, which
            // starts_with alone would let through.
            if (!name.starts_with(prefix) || name.size() == prefix.size())
                return false;
            // Comparing with every earlier name is quadratic, but the cost falls on the compiler
            // only; nothing of it runs in the program.
            for (auto earlier : seen) {
                if (earlier == name)
                    return false;
            }
            seen.push_back(name);
        }
    }
    return true;
}
static_assert(groups_well_formed(), "a granted command is listed twice or outside its group's prefix");

}  // namespace pelmora::shell::grant_table
