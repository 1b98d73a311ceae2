// The permission grant: exactly the granted commands, for every window, and the opener's
// URL scope, enforced on every command a page invokes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "commands.hpp"
#include "grant.hpp"

using namespace pelmora::shell;

TEST(Grant, GroupsHoldTheirCommandCounts) {
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"events", 4}, {"app", 8},  {"window", 28}, {"webview", 4},   {"path", 8},
      {"image", 5},  {"menu", 22}, {"tray", 12},  {"resources", 1}, {"opener", 2}};
  const auto groups = granted_command_groups();
  ASSERT_EQ(groups.size(), expected.size());
  std::set<std::string_view> all;
  std::size_t total = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(groups[i].name, expected[i].first);
    EXPECT_EQ(groups[i].commands.size(), expected[i].second) << groups[i].name;
    for (auto cmd : groups[i].commands) {
      // One namespace per group: "<prefix>:<name>" with the same prefix throughout.
      const auto colon = cmd.find(':');
      ASSERT_NE(colon, std::string_view::npos) << cmd;
      EXPECT_EQ(cmd.substr(0, colon), groups[0 + i].commands.front().substr(0, colon)) << cmd;
      all.insert(cmd);
    }
    total += groups[i].commands.size();
  }
  EXPECT_EQ(total, 94u);
  EXPECT_EQ(all.size(), 94u) << "a command is granted twice";
}

TEST(Grant, AllowsGrantedCommandsInAnyWindow) {
  for (const char* window : {"control", "main", "", "anything-else"}) {
    for (const char* cmd : {"event:emit", "event:listen", "app:version", "window:is_visible",
                            "opener:open_url", "opener:reveal_item_in_dir", "tray:new",
                            "resources:close"}) {
      EXPECT_EQ(check_command(window, cmd), std::nullopt) << window << " " << cmd;
    }
  }
}

TEST(Grant, RefusesEverythingElse) {
  for (const char* cmd : {"opener:open_path", "window:set_title", "window:close", "window:show",
                          "webview:navigate", "event:emit ", "EVENT:EMIT", "", "fs:read_file",
                          "shell:execute"}) {
    const auto refused = check_command("control", cmd);
    ASSERT_TRUE(refused.has_value()) << cmd;
    EXPECT_NE(refused->find("not allowed"), std::string::npos) << *refused;
  }
}

TEST(Grant, GlobMatching) {
  struct Case { const char* pattern; const char* text; bool match; };
  for (const auto& c : {Case{"*", "", true}, Case{"*", "main", true}, Case{"http://*", "http://", true},
                        Case{"http://*", "http:/x", false}, Case{"a*b*c", "axxbyyc", true},
                        Case{"a*b*c", "axxbyy", false}, Case{"tel:*", "tel:+34 600", true},
                        Case{"", "", true}, Case{"", "x", false}}) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
}

TEST(OpenerScope, AllowsOnlyWebMailAndPhoneUrls) {
  struct Case { const char* url; bool allowed; };
  for (const auto& c : {Case{"https://example.org/x?y#z", true}, Case{"http://127.0.0.1:8080/", true},
                        Case{"HTTPS://EXAMPLE.ORG", true}, Case{"mailto:bingo@example.org", true},
                        Case{"tel:+34600000000", true}, Case{"file:///etc/passwd", false},
                        Case{"javascript:alert(1)", false}, Case{"JavaScript:alert(1)", false},
                        Case{"data:text/html,<script>", false}, Case{"ftp://example.org", false},
                        Case{"https:example.org", false}, Case{" https://example.org", false},
                        Case{"httpx://example.org", false}, Case{"/etc/passwd", false},
                        Case{"pelmora://localhost/control.html", false}, Case{"", false},
                        Case{":https://x", false}}) {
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

TEST_F(OpenerFixture, GrantedButNotOfferedIsUnknownCommand) {
  for (const char* cmd : {"tray:new", "tray:set_icon", "menu:new", "image:new"}) {
    const Reply r = call(cmd, nlohmann::ordered_json::object());
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, std::string("unknown command: ") + cmd);
  }
}

TEST(Router, RefusesBeforeTheHandlerRuns) {
  CommandRouter router;
  int runs = 0;
  router.add("window:close", [&](const Invocation&) { ++runs; return Reply::success(); });
  router.add("app:name", [&](const Invocation&) { ++runs; return Reply::success("x"); });
  EXPECT_FALSE(router.dispatch({"control", "window:close", nlohmann::ordered_json::object()}).ok);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(router.dispatch({"control", "app:name", nlohmann::ordered_json::object()}).ok);
  EXPECT_EQ(runs, 1);
}
