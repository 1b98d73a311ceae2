// The event bus between the pages, the page messages and the start-up order. Scripts are
// checked by decoding them the way the page does: the one string literal, then JSON.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands.hpp"
#include "event_bus.hpp"
#include "event_bus_fixture.hpp"
#include "script_text.hpp"
#include "startup.hpp"
#include "version.hpp"

using namespace pelmora::shell;
using json = nlohmann::ordered_json;

namespace {

using pelmora::test::decode_script;
using Bus = pelmora::test::EventBusFixture;

}  // namespace

// ASCII letters, digits and the marks '-', '_', ':' and '/' pass. One character outside that set
// refuses the whole name, as the trailing newline in "ev\n" shows, and so does having no character
// at all.
TEST(EventNames, OnlyTheAllowedCharacters) {
    for (const char* ok : {"called-numbers-changed", "a", "A_b:c/d-9"}) {
        EXPECT_TRUE(valid_event_name(ok)) << ok;
    }
    for (const char* bad : {"", " ", "a b", "x\"y", "</script>", "a.b", "ev\n", "é", "a;b", "x'y"}) {
        EXPECT_FALSE(valid_event_name(bad)) << bad;
    }
}

TEST_F(Bus, EmitReachesEveryWindowsListeners) {
    // Both windows use handler id 1: an id belongs to its window, so the two listeners do not
    // replace each other.
    ASSERT_TRUE(call("main", "event:listen", {{"event", "called-numbers-changed"}, {"handler", 1}}).ok);
    ASSERT_TRUE(call("control", "event:listen", {{"event", "called-numbers-changed"}, {"handler", 1}}).ok);
    // A listener for another event in a window that is reached anyway; it must not add a third
    // delivery.
    ASSERT_TRUE(call("main", "event:listen", {{"event", "other"}, {"handler", 2}}).ok);
    const json payload = {{"numbers", {5, 12, 40}}};
    ASSERT_TRUE(call("control", "event:emit", {{"event", "called-numbers-changed"}, {"payload", payload}}).ok);
    // The emit came from control, which still gets its own event back.
    EXPECT_EQ(windows_reached(), (std::vector<std::string>{"main", "control"}));
    for (const auto& d : sent) {
        const json m = decode_script(d.script, "deliver");
        EXPECT_EQ(m["event"], "called-numbers-changed");
        EXPECT_EQ(m["id"], 1);
        EXPECT_EQ(m["payload"], payload);
    }
}

// The ids 7 and 8 differ so that the delivered one tells whose listener was reached. A target
// without listeners is no error, the call succeeds and sends nothing, while a call that names no
// target is refused.
TEST_F(Bus, EmitToReachesOnlyItsTarget) {
    call("main", "event:listen", {{"event", "ping"}, {"handler", 7}});
    call("control", "event:listen", {{"event", "ping"}, {"handler", 8}});
    ASSERT_TRUE(call("control", "event:emit_to", {{"target", "main"}, {"event", "ping"}, {"payload", 1}}).ok);
    EXPECT_EQ(windows_reached(), std::vector<std::string>{"main"});
    EXPECT_EQ(decode_script(sent[0].script, "deliver")["id"], 7);
    // Deliveries pile up in sent across calls, so it is emptied before a check that the next call
    // adds none.
    sent.clear();
    ASSERT_TRUE(call("control", "event:emit_to", {{"target", "nobody"}, {"event", "ping"}}).ok);
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(call("control", "event:emit_to", {{"event", "ping"}}).ok);
}

TEST_F(Bus, UnlistenStopsDelivery) {
    call("main", "event:listen", {{"event", "ping"}, {"handler", 1}});
    call("main", "event:listen", {{"event", "ping"}, {"handler", 2}});
    // Removal goes by window, event and id together: id 2 listens to the same event in the same
    // window and has to stay.
    ASSERT_TRUE(call("main", "event:unlisten", {{"event", "ping"}, {"id", 1}}).ok);
    call("control", "event:emit", {{"event", "ping"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(decode_script(sent[0].script, "deliver")["id"], 2);
    // Another window cannot remove main's listener with the same id.
    EXPECT_TRUE(call("control", "event:unlisten", {{"event", "ping"}, {"id", 2}}).ok);
    // The unlisten from control answered ok although it had nothing to remove, so its reply proves
    // little. That main still receives this event is the real check.
    sent.clear();
    call("control", "event:emit", {{"event", "ping"}});
    EXPECT_EQ(sent.size(), 1u);
    // Forgetting a window drops the listeners it still has, here id 2, without an unlisten for
    // each.
    bus.forget_window("main");
    sent.clear();
    call("control", "event:emit", {{"event", "ping"}});
    EXPECT_TRUE(sent.empty());
}

TEST_F(Bus, HostileNamesAreRefused) {
    call("main", "event:listen", {{"event", "ping"}, {"handler", 1}});
    // A name that is not a string, here 5 and null, is refused just like a string with forbidden
    // characters.
    for (const json& name : {json("x\");alert(1);//"), json("</script>"), json(""), json(5), json(nullptr)}) {
        EXPECT_FALSE(call("control", "event:emit", {{"event", name}}).ok) << name;
        EXPECT_FALSE(call("main", "event:listen", {{"event", name}, {"handler", 3}}).ok) << name;
    }
    EXPECT_FALSE(call("control", "event:emit", json::object()).ok);
    EXPECT_TRUE(sent.empty());
    // No refused listen registered anything; the one listener there was is still there.
    for (const char* name : {"x\");alert(1);//", "</script>", ""}) {
        // Asked directly, the bus returns the deliveries for a name, so an empty result means that
        // no listener matches it.
        EXPECT_TRUE(bus.emit(name, json::object()).empty()) << name;
    }
    // A count of one also shows that none of the refused listens, which used handler 3, ended up
    // on "ping".
    EXPECT_EQ(bus.emit("ping", json::object()).size(), 1u);
}

// A payload crosses two layers, JSON text inside a JavaScript string literal. Searching the raw
// script checks the escaping, and decoding both layers checks that the value comes back equal.
TEST_F(Bus, HostilePayloadsArriveIntactAsData) {
    call("main", "event:listen", {{"event", "ping"}, {"handler", 1}});
    // Each text means something to a parser on the way: "</script>" ends an inline script element
    // in any letter case, U+2028 and U+2029 end a string literal in older JavaScript engines, and
    // ${x} is replaced inside a template literal.
    const std::vector<json> payloads = {
        "\");alert(1);//",
        "</script><script>alert(1)</script>",
        "line\u2028separator\u2029paragraph",
        "quotes ' \" ` and backslash \\ and ${x}",
        "control \x01\x1f and \u00e9\u4e2d\U0001F600",
        {{"numbers", {1, 75}}, {"nested", {{"a", "</SCRIPT>"}}}},
        nullptr,
    };
    for (const auto& p : payloads) {
        sent.clear();
        ASSERT_TRUE(call("control", "event:emit", {{"event", "ping"}, {"payload", p}}).ok);
        ASSERT_EQ(sent.size(), 1u);
        const std::string& script = sent[0].script;
        // Nothing of the payload is script text: no raw quote, angle bracket or line separator.
        EXPECT_EQ(script.find("</"), std::string::npos) << script;
        EXPECT_EQ(script.find("\xe2\x80\xa8"), std::string::npos);
        EXPECT_EQ(script.find("\xe2\x80\xa9"), std::string::npos);
        // The literal is delimited by double quotes, so a single quote here could only have come
        // from the payload.
        EXPECT_EQ(script.find('\''), std::string::npos);
        EXPECT_EQ(decode_script(script, "deliver")["payload"], p);
    }
}

TEST(ScriptText, LiteralEscapes) {
    EXPECT_EQ(js_string_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(js_string_literal("</script>"), "\"\\u003c/script\\u003e\"");
    EXPECT_EQ(js_string_literal("\xe2\x80\xa8"), "\"\\u2028\"");
    EXPECT_EQ(js_string_literal("\xff"), "\"\\ufffd\"");  // invalid UTF-8
    EXPECT_EQ(js_string_literal("\xf0\x9f\x98\x80"), "\"\\ud83d\\ude00\"");
}

// The id decides what happens to a bad message. Without a non-negative whole number as id no reply
// could be matched to a call, so parsing returns nothing. With one, the message parses even if its
// command or arguments are malformed, and dispatch turns it into an error reply.
TEST(PageMessages, ParsedOrAnsweredWithAnError) {
    const auto ok = parse_page_message("control", R"({"id":3,"cmd":"event:emit","args":{"event":"x"}})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->id, 3u);
    EXPECT_EQ(ok->invocation.window, "control");
    EXPECT_EQ(ok->invocation.command, "event:emit");
    EXPECT_EQ(ok->invocation.args["event"], "x");

    for (const char* text :
         {"", "nope", "[1]", R"({"cmd":"event:emit"})", R"({"id":-1,"cmd":"x"})", R"({"id":"3","cmd":"x"})"}) {
        EXPECT_FALSE(parse_page_message("control", text).has_value()) << text;
    }
    CommandRouter router;
    for (const char* text : {R"({"id":4})", R"({"id":4,"cmd":7})", R"({"id":4,"cmd":"app:name","args":[1]})"}) {
        const auto m = parse_page_message("control", text);
        ASSERT_TRUE(m.has_value()) << text;
        const Reply r = router.dispatch(m->invocation);
        EXPECT_FALSE(r.ok) << text;
    }
}

// Success and failure have the same shape: "value" holds either the result or the error text, and
// "ok" says which. The id comes back unchanged, since the page finds its waiting call by it.
TEST(PageMessages, ReplyScriptsCarryTheOutcome) {
    const json ok = decode_script(reply_script(9, Reply::success({{"v", "</script>"}})), "settle");
    EXPECT_EQ(ok, json({{"id", 9}, {"ok", true}, {"value", {{"v", "</script>"}}}}));
    const json err = decode_script(reply_script(10, Reply::failure("unknown command: x")), "settle");
    EXPECT_EQ(err, json({{"id", 10}, {"ok", false}, {"value", "unknown command: x"}}));
}

TEST(AppCommands, ReportTheIdentity) {
    CommandRouter router;
    // Name, version and identifier, in that order; app:name, app:version and app:identifier answer
    // with these strings.
    add_app_commands(router, {"Pelmora", "0.1.0", "org.pelmora.Pelmora"});
    auto call = [&](const char* cmd) { return router.dispatch({"main", cmd, json::object()}); };
    EXPECT_EQ(call("app:name").value, "Pelmora");
    EXPECT_EQ(call("app:version").value, "0.1.0");
    // The shell is part of the application: it reports the project's version.
    EXPECT_EQ(call("app:shell_version").value, std::string(pelmora::kVersion));
    EXPECT_EQ(call("app:identifier").value, "org.pelmora.Pelmora");
    EXPECT_EQ(call("app:supports_multiple_windows").value, true);
}

// Both callbacks write to one log, so a single comparison covers the order of the windows, the
// hook coming after the last of them and its running once.
TEST(SetupSequence, WindowsInOrderThenTheHookOnce) {
    std::vector<WindowConfig> windows(2);
    windows[0].label = "control";
    windows[1].label = "main";
    std::vector<std::string> log;
    const Outcome s = run_setup_sequence(
        windows,
        [&](const WindowConfig& w) {
            log.push_back(w.label);
            return Outcome::success();
        },
        [&] {
            log.push_back("hook");
            return Outcome::success();
        });
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(log, (std::vector<std::string>{"control", "main", "hook"}));
}

// A failure ends the sequence at once: control fails, so neither main nor the hook appears in the
// log. Errors from a window and from the hook get the same "Failed to setup app: " prefix.
TEST(SetupSequence, FirstFailureStopsAndIsReported) {
    std::vector<WindowConfig> windows(2);
    windows[0].label = "control";
    windows[1].label = "main";
    std::vector<std::string> log;
    const Outcome window_fail = run_setup_sequence(
        windows,
        [&](const WindowConfig& w) {
            log.push_back(w.label);
            return w.label == "control" ? Outcome::failure("no display") : Outcome::success();
        },
        [&] {
            log.push_back("hook");
            return Outcome::success();
        });
    ASSERT_FALSE(window_fail.ok());
    EXPECT_EQ(window_fail.error(), "Failed to setup app: no display");
    EXPECT_EQ(log, std::vector<std::string>{"control"});

    // Here the windows succeed, so the error can only be the hook's.
    const Outcome hook_fail = run_setup_sequence(
        windows, [](const WindowConfig&) { return Outcome::success(); }, [] { return Outcome::failure("boom"); });
    ASSERT_FALSE(hook_fail.ok());
    EXPECT_EQ(hook_fail.error(), "Failed to setup app: boom");
}
