// The permission grant: exactly the granted commands, for every window, and the opener's
// URL scope, enforced on every command a page invokes.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "commands.hpp"
#include "grant.hpp"
#include "grant_table.hpp"

using namespace pelmora::shell;

using grant_table::kGroups;

// What the groups list is what the check lets through, in every window.
TEST(Grant, EveryListedCommandIsAllowedInEveryWindow) {
    for (const auto& group : kGroups) {
        for (auto cmd : group.commands) {
            // The empty and the made-up label show that the grant does not depend on which window
            // asks.
            for (const char* window : {"control", "main", "", "anything-else"}) {
                // No value means allowed; a refusal comes back as its error text.
                EXPECT_EQ(check_command(window, cmd), std::nullopt) << window << " " << cmd;
            }
            // Nothing near it gets through with it.
            EXPECT_NE(check_command("control", std::string(cmd) + "x"), std::nullopt) << cmd;
            // One character more or one less has to fail, so names are compared whole and not by
            // prefix. Granting two commands that differ only by a last "x", or by one final
            // letter, would make these two checks fail.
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
    // The actions can stay unset: the calls below carry no url or path, and the test only asks
    // whether a handler is there.
    add_opener_commands(router, OpenerActions{});
    const std::set<std::string_view> offered_groups = {"events", "app", "path", "resources", "opener"};
    std::set<std::string_view> found;
    for (const auto& group : kGroups) {
        // A granted group outside the set has no handler registered in this test and would answer
        // "unknown command", so it is passed over.
        if (!offered_groups.contains(group.name))
            continue;
        found.insert(group.name);
        for (auto cmd : group.commands) {
            // With no arguments a handler answers with its own error, never "unknown command".
            const Reply reply = router.dispatch({"control", std::string(cmd), nlohmann::ordered_json::object()});
            // A success passes, and so does an error with any other wording.
            EXPECT_FALSE(!reply.ok && reply.value == "unknown command: " + std::string(cmd)) << cmd;
        }
    }
    // Without this, a group renamed in the table would be skipped above and its commands would go
    // unchecked while the test still passed.
    EXPECT_EQ(found, offered_groups);
}

// The parameter is a command name that the grant must refuse.
class GrantRefuses : public ::testing::TestWithParam<const char*> {};

TEST_P(GrantRefuses, CommandsOutsideTheGrant) {
    const auto refused = check_command("control", GetParam());
    ASSERT_TRUE(refused.has_value());
    // The command is quoted exactly as it was given, so the empty name leaves two spaces in a row
    // after "command".
    EXPECT_EQ(*refused,
              "command " + std::string(GetParam()) + " is not allowed for window \"control\" by the permission grant");
}

// A readable test name for a command: its letters and digits, the rest as '_'.
std::string command_test_name(const ::testing::TestParamInfo<const char*>& row) {
    // Gtest takes only letters, digits and '_' in a test name, and no name twice in a suite.
    // "event:emit " becomes event_emit_ and "EVENT:EMIT" becomes EVENT_EMIT; two commands that
    // differ only in punctuation would collide.
    std::string name;
    for (const char* c = row.param; *c != '\0'; ++c) {
        // The cast is needed because isalnum is undefined for a negative char.
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return name.empty() ? "Empty" : name;
}

// The trailing space and the capitals show that a command is neither trimmed nor folded to lower
// case before it is looked up.
INSTANTIATE_TEST_SUITE_P(Table, GrantRefuses,
                         ::testing::Values("opener:open_path", "window:set_title", "window:close", "window:show",
                                           "webview:navigate", "event:emit ", "EVENT:EMIT", "", "fs:read_file",
                                           "shell:execute"),
                         command_test_name);

// '*' stands for any run of characters, an empty one included, and the pattern has to cover the
// whole text. "a*b*c" splits "axxbyyc" into a, xx, b, yy, c, but finds no closing c in "axxbyy".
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

// The scheme is compared without regard to case. Web addresses need the "//" as well, so
// "https:example.org" is out, while mail and phone need just the colon. A leading space is not
// trimmed and puts the URL outside the scope.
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

// Gives the opener commands actions that only write down their argument, so a test can see what
// would have been opened or revealed without starting a program.
struct OpenerFixture : ::testing::Test {
    std::vector<std::string> opened, revealed;
    CommandRouter router;

    void SetUp() override {
        OpenerActions actions;
        actions.open_url = [this](const std::string& url) -> std::optional<std::string> {
            opened.push_back(url);
            // No value reports success, which is what makes the call answer ok.
            return std::nullopt;
        };
        actions.reveal_item_in_dir = [this](const std::string& p) -> std::optional<std::string> {
            revealed.push_back(p);
            return std::nullopt;
        };
        add_opener_commands(router, actions);
        add_event_commands(router, bus, [](const Delivery&) {});
    }
    // Goes through dispatch as control, so the grant is checked before the handler sees the
    // arguments.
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
        // The word "scope" tells the handler's refusal of a URL from the grant's "not allowed".
        EXPECT_NE(r.value.get<std::string>().find("scope"), std::string::npos);
    }
    EXPECT_FALSE(call("opener:open_url", {{"url", 5}}).ok);
    // The refused URLs and the url that was no string must not have reached the action.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/", "mailto:a@example.org"}));
}

TEST_F(OpenerFixture, OpeningAPathIsRefusedByTheGrant) {
    const Reply r = call("opener:open_path", {{"path", "/etc/passwd"}});
    ASSERT_FALSE(r.ok);
    // This wording is the grant's, so the call ended there and not at a missing handler.
    EXPECT_NE(r.value.get<std::string>().find("not allowed"), std::string::npos);
    EXPECT_TRUE(call("opener:reveal_item_in_dir", {{"path", "/tmp"}}).ok);
    EXPECT_EQ(revealed, std::vector<std::string>{"/tmp"});
}

// Covers commands that the grant lets through but that have no handler in this router: they pass
// the check and then fail with the "unknown command" text.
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
    // This command has a handler but no grant, and app:name below has both. The shared counter
    // shows that a refusal leaves the handler untouched.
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
