// The permission grant: exactly the granted commands, for every window, and the opener's
// URL scope, enforced on every command a page invokes.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "commands.hpp"
#include "grant.hpp"

using namespace pelmora::shell;

namespace {

using namespace std::string_view_literals;

// The grant as the pages are to have it, by group: written out here so that the shell's check
// is tested against it, command by command. (That the shell's own table lists no command twice
// and keeps each group to one prefix is checked where the table is, when it is compiled.)
struct GrantedGroup {
    std::string_view name;
    std::span<const std::string_view> commands;
};

constexpr std::array kEvents = {"event:emit"sv, "event:emit_to"sv, "event:listen"sv, "event:unlisten"sv};

constexpr std::array kApp = {
    "app:name"sv,        "app:version"sv,           "app:shell_version"sv,   "app:identifier"sv,
    "app:bundle_type"sv, "app:register_listener"sv, "app:remove_listener"sv, "app:supports_multiple_windows"sv};

constexpr std::array kWindow = {"window:get_all_windows"sv,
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

constexpr std::array kWebview = {"webview:get_all_webviews"sv, "webview:position"sv, "webview:size"sv,
                                 "webview:internal_toggle_devtools"sv};

constexpr std::array kPath = {"path:resolve_directory"sv, "path:resolve"sv, "path:normalize"sv, "path:join"sv,
                              "path:dirname"sv,           "path:extname"sv, "path:basename"sv,  "path:is_absolute"sv};

constexpr std::array kImage = {"image:new"sv, "image:from_bytes"sv, "image:from_path"sv, "image:rgba"sv,
                               "image:size"sv};

constexpr std::array kMenu = {"menu:new"sv,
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
constexpr std::array kTray = {"tray:new"sv,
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

constexpr std::array kResources = {"resources:close"sv};

constexpr std::array kOpener = {"opener:open_url"sv, "opener:reveal_item_in_dir"sv};

const std::array kGrant = {GrantedGroup{"events", kEvents},       GrantedGroup{"app", kApp},
                           GrantedGroup{"window", kWindow},       GrantedGroup{"webview", kWebview},
                           GrantedGroup{"path", kPath},           GrantedGroup{"image", kImage},
                           GrantedGroup{"menu", kMenu},           GrantedGroup{"tray", kTray},
                           GrantedGroup{"resources", kResources}, GrantedGroup{"opener", kOpener}};

}  // namespace

// What the groups list is what the check lets through, in every window.
TEST(Grant, EveryListedCommandIsAllowedInEveryWindow) {
    for (const auto& group : kGrant) {
        for (auto cmd : group.commands) {
            for (const char* window : {"control", "main", "", "anything-else"}) {
                EXPECT_EQ(check_command(window, cmd), std::nullopt) << window << " " << cmd;
            }
            // Nothing near it gets through with it.
            EXPECT_NE(check_command("control", std::string(cmd) + "x"), std::nullopt) << cmd;
            EXPECT_NE(check_command("control", cmd.substr(0, cmd.size() - 1)), std::nullopt) << cmd;
        }
    }
}

// The groups the shell offers without a window system: every granted command of theirs
// reaches a handler. A grant entry spelt unlike its handler would be allowed and then answer
// "unknown command".
TEST(Grant, EveryGrantedCommandOfTheOfferedCoreGroupsHasAHandler) {
    EventBus bus;
    CommandRouter router;
    add_event_commands(router, bus, [](const Delivery&) {});
    add_app_commands(router, {"Pelmora", "0.0.0", "org.pelmora.Test"});
    add_path_commands(router);
    add_resource_commands(router);
    add_opener_commands(router, OpenerActions{});
    const std::set<std::string_view> offered_groups = {"events", "app", "path", "resources", "opener"};
    std::set<std::string_view> found;
    for (const auto& group : kGrant) {
        if (!offered_groups.contains(group.name))
            continue;
        found.insert(group.name);
        for (auto cmd : group.commands) {
            // With no arguments a handler answers with its own error, never "unknown command".
            const Reply reply = router.dispatch({"control", std::string(cmd), nlohmann::ordered_json::object()});
            EXPECT_FALSE(!reply.ok && reply.value == "unknown command: " + std::string(cmd)) << cmd;
        }
    }
    EXPECT_EQ(found, offered_groups);
}

class GrantRefuses : public ::testing::TestWithParam<const char*> {};

TEST_P(GrantRefuses, CommandsOutsideTheGrant) {
    const auto refused = check_command("control", GetParam());
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused,
              "command " + std::string(GetParam()) + " is not allowed for window \"control\" by the permission grant");
}

// A readable test name for a command: its letters and digits, the rest as '_'.
std::string command_test_name(const ::testing::TestParamInfo<const char*>& row) {
    std::string name;
    for (const char* c = row.param; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return name.empty() ? "Empty" : name;
}

INSTANTIATE_TEST_SUITE_P(Table, GrantRefuses,
                         ::testing::Values("opener:open_path", "window:set_title", "window:close", "window:show",
                                           "webview:navigate", "event:emit ", "EVENT:EMIT", "", "fs:read_file",
                                           "shell:execute"),
                         command_test_name);

TEST(Grant, GlobMatching) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    for (const auto& c :
         {Case{"*", "", true}, Case{"*", "main", true}, Case{"http://*", "http://", true},
          Case{"http://*", "http:/x", false}, Case{"a*b*c", "axxbyyc", true}, Case{"a*b*c", "axxbyy", false},
          Case{"tel:*", "tel:+34 600", true}, Case{"", "", true}, Case{"", "x", false}}) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
    }
}

TEST(OpenerScope, AllowsOnlyWebMailAndPhoneUrls) {
    struct Case {
        const char* url;
        bool allowed;
    };
    for (const auto& c :
         {Case{"https://example.org/x?y#z", true}, Case{"http://127.0.0.1:8080/", true},
          Case{"HTTPS://EXAMPLE.ORG", true}, Case{"mailto:bingo@example.org", true}, Case{"tel:+34600000000", true},
          Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false}, Case{"JavaScript:alert(1)", false},
          Case{"data:text/html,<script>", false}, Case{"ftp://example.org", false}, Case{"https:example.org", false},
          Case{" https://example.org", false}, Case{"httpx://example.org", false}, Case{"/etc/passwd", false},
          Case{"pelmora://localhost/control.html", false}, Case{"", false}, Case{":https://x", false}}) {
        EXPECT_EQ(url_in_opener_scope(c.url), c.allowed) << c.url;
    }
}

namespace {

struct OpenerFixture : ::testing::Test {
    std::vector<std::string> opened, revealed;
    CommandRouter router;

    void SetUp() override {
        OpenerActions actions;
        actions.open_url = [this](const std::string& url) -> std::optional<std::string> {
            opened.push_back(url);
            return std::nullopt;
        };
        actions.reveal_item_in_dir = [this](const std::string& p) -> std::optional<std::string> {
            revealed.push_back(p);
            return std::nullopt;
        };
        add_opener_commands(router, actions);
        add_event_commands(router, bus, [](const Delivery&) {});
    }
    Reply call(const std::string& cmd, nlohmann::ordered_json args) {
        return router.dispatch({"control", cmd, std::move(args)});
    }
    EventBus bus;
};

}  // namespace

TEST_F(OpenerFixture, OpensUrlsInsideTheScopeOnly) {
    EXPECT_TRUE(call("opener:open_url", {{"url", "https://example.org/"}}).ok);
    EXPECT_TRUE(call("opener:open_url", {{"url", "mailto:a@example.org"}}).ok);
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x"}) {
        const Reply r = call("opener:open_url", {{"url", url}});
        EXPECT_FALSE(r.ok) << url;
        EXPECT_NE(r.value.get<std::string>().find("scope"), std::string::npos);
    }
    EXPECT_FALSE(call("opener:open_url", {{"url", 5}}).ok);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/", "mailto:a@example.org"}));
}

TEST_F(OpenerFixture, OpeningAPathIsRefusedByTheGrant) {
    const Reply r = call("opener:open_path", {{"path", "/etc/passwd"}});
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.value.get<std::string>().find("not allowed"), std::string::npos);
    EXPECT_TRUE(call("opener:reveal_item_in_dir", {{"path", "/tmp"}}).ok);
    EXPECT_EQ(revealed, std::vector<std::string>{"/tmp"});
}

class GrantedButNotOffered : public OpenerFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(GrantedButNotOffered, IsUnknownCommand) {
    const Reply r = call(GetParam(), nlohmann::ordered_json::object());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, std::string("unknown command: ") + GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, GrantedButNotOffered,
                         ::testing::Values("tray:new", "tray:set_icon", "menu:new", "image:new"), command_test_name);

TEST(Router, RefusesBeforeTheHandlerRuns) {
    CommandRouter router;
    int runs = 0;
    router.add("window:close", [&](const Invocation&) {
        ++runs;
        return Reply::success();
    });
    router.add("app:name", [&](const Invocation&) {
        ++runs;
        return Reply::success("x");
    });
    EXPECT_FALSE(router.dispatch({"control", "window:close", nlohmann::ordered_json::object()}).ok);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(router.dispatch({"control", "app:name", nlohmann::ordered_json::object()}).ok);
    EXPECT_EQ(runs, 1);
}
