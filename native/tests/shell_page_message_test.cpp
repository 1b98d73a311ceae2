// A page's message through the shell's entry, as the window calls it with the text the page
// posted: hostile messages are answered or dropped without harm, nothing over the bounds is
// read as a value, and only a game is kept for a page loaded again.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "event_bus.hpp"
#include "event_bus_fixture.hpp"
#include "game_events.hpp"
#include "page_api.hpp"
#include "script_text.hpp"

using namespace pelmora::shell;
using json = nlohmann::ordered_json;

namespace {

using pelmora::test::kCalled;
using pelmora::test::kControl;
using pelmora::test::kDisplay;
using pelmora::test::retaining;

// A message as the page API writes it: id first, then the command and its arguments.
std::string emit_text(std::uint64_t id, const std::string& payload_text) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"event:emit","args":{"event":"called-numbers-changed",)" +
           R"("payload":)" + payload_text + "}}";
}

std::string nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string out;
    out.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i)
        out += open;
    out += inner;
    for (std::size_t i = 0; i < depth; ++i)
        out += close;
    return out;
}

std::string list_text(int from, int to, int times = 1) {
    std::string out = "[";
    for (int t = 0; t < times; ++t) {
        for (int n = from; n <= to; ++n) {
            if (out.size() > 1)
                out += ',';
            out += std::to_string(n);
        }
    }
    return out + "]";
}

// The JSON argument of a script that calls the page's `fn` with one string literal.
json decode_call(const std::string& script, const std::string& fn) {
    const std::string head = "window.__PELMORA_INTERNALS__&&window.__PELMORA_INTERNALS__." + fn + "(";
    EXPECT_EQ(script.rfind(head, 0), 0u) << script.substr(0, 200);
    // A JS string literal with only \" \\ \n \r \t \uXXXX escapes is a JSON string too.
    const json text = json::parse(script.substr(head.size(), script.size() - head.size() - 2));
    return json::parse(text.get<std::string>());
}

// The shell's message handling with the event commands, one listener in the display window,
// and a game already kept.
struct PageMessageEntry : pelmora::test::EventBusFixture {
    PageMessageEntry() : EventBusFixture(retaining({kCalled})) {}
    const json first_game = {{"numbers", {17, 5}}};

    void SetUp() override {
        EventBusFixture::SetUp();
        const auto listened = answer_page_message(
            router, kDisplay, R"({"id":1,"cmd":"event:listen","args":{"event":"called-numbers-changed","handler":4}})");
        ASSERT_TRUE(listened.has_value());
        ASSERT_TRUE(decode_call(*listened, "settle")["ok"]);
        const auto emitted = answer_page_message(router, kControl, emit_text(1, first_game.dump()));
        ASSERT_TRUE(emitted.has_value());
        ASSERT_TRUE(decode_call(*emitted, "settle")["ok"]);
        ASSERT_EQ(sent.size(), 1u);
        sent.clear();
    }

    // What a page loaded again would be handed now.
    json kept() { return bus.hand_over("elsewhere")[kCalled]; }
};

// Over a bound: the call is answered with an error (when its id came before the bound was
// met), nothing is relayed, and the kept game is the one before.
TEST_F(PageMessageEntry, OverTheBoundsRefusedBeforeReadingTheValue) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: no id was read, nobody is answered
    };
    // The message itself and its arguments are two levels: a payload nested k deep makes 2 + k.
    const std::vector<Case> cases = {
        {"payload 100,000 arrays deep (200 KB)", emit_text(7, nested(100000, "[", "", "]")), "larger than 65536 bytes"},
        {"payload 10,000 arrays deep", emit_text(7, nested(10000, "[", "", "]")), "nested deeper than 32 levels"},
        {"payload 10,000 objects deep", emit_text(7, nested(10000, R"({"a":)", "1", "}")),
         "nested deeper than 32 levels"},
        {"one level over the bound", emit_text(7, nested(31, "[", "", "]")), "nested deeper than 32 levels"},
        {"deep list of numbers", emit_text(7, R"({"numbers":)" + nested(40, "[", "5", "]") + "}"),
         "nested deeper than 32 levels"},
        {"deep in another argument",
         R"({"id":7,"cmd":"event:emit","args":{"event":"x","more":)" + nested(50, "[", "", "]") + "}}",
         "nested deeper than 32 levels"},
        {"deep before the id", R"({"args":)" + nested(1000, "[", "", "]") + R"(,"id":7})", nullptr},
        {"deep without an object", nested(100000, "[", "", "]"), nullptr},
        {"deep, unterminated", emit_text(7, std::string(30000, '[')), "nested deeper than 32 levels"},
        {"deep, unterminated, over the size", emit_text(7, std::string(100000, '[')), "larger than 65536 bytes"},
        {"200 KB string payload", emit_text(7, '"' + std::string(200000, 'x') + '"'), "larger than 65536 bytes"},
        {"100,000 numbers", emit_text(7, R"({"numbers":)" + list_text(1, 75, 1400) + "}"), "larger than 65536 bytes"},
        {"one byte over the size", emit_text(7, '"' + std::string(65536 - emit_text(7, "\"\"").size() + 1, 'x') + '"'),
         "larger than 65536 bytes"},
        {"over the size, id after the first 64 KiB",
         R"({"cmd":"event:emit","pad":")" + std::string(70000, 'p') + R"(","id":7})", nullptr},
        {"over the size, not JSON at all", std::string(70000, '{'), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        const auto answer = answer_page_message(router, kControl, c.text);
        if (c.error == nullptr) {
            EXPECT_FALSE(answer.has_value());
        } else {
            ASSERT_TRUE(answer.has_value());
            const json m = decode_call(*answer, "settle");
            EXPECT_EQ(m["id"], 7);
            EXPECT_EQ(m["ok"], false);
            EXPECT_NE(m["value"].get<std::string>().find(c.error), std::string::npos) << m["value"];
            EXPECT_LT(answer->size(), 400u);
        }
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(kept(), first_game);
    }
}

// Within the bounds the message is handled as before, however odd its payload: relayed to
// the listener as sent, and kept only when it holds a game.
TEST_F(PageMessageEntry, WithinTheBoundsRelayedAndOnlyAGameKept) {
    struct Case {
        const char* name;
        std::string payload;        // JSON text
        std::optional<json> keeps;  // what is kept after it; nullopt: the game before stays
    };
    const json all = json::parse(list_text(1, 75));
    json reversed = json::array();
    for (int n = 75; n >= 1; --n)
        reversed.push_back(n);
    const std::vector<Case> cases = {
        // Games, as the control page sends them.
        {"the empty game", R"({"numbers":[]})", json{{"numbers", json::array()}}},
        {"three calls", R"({"numbers":[75,1,40]})", json{{"numbers", {75, 1, 40}}}},
        {"every number", R"({"numbers":)" + all.dump() + "}", json{{"numbers", all}}},
        {"every number, latest first", R"({"numbers":)" + reversed.dump() + "}", json{{"numbers", reversed}}},
        // What the listeners read as a game: a missing or null list is empty, other keys ignored.
        {"no list", R"({})", json{{"numbers", json::array()}}},
        {"a null list", R"({"numbers":null})", json{{"numbers", json::array()}}},
        {"another key beside the list", R"({"numbers":[3],"extra":"<\/script>"})", json{{"numbers", {3}}}},
        // Types.
        {"payload null", "null", std::nullopt},
        {"payload a number", "5", std::nullopt},
        {"payload a bare list", "[1,2]", std::nullopt},
        {"payload a string", R"("{\"numbers\":[1]}")", std::nullopt},
        {"list a string", R"({"numbers":"1,2"})", std::nullopt},
        {"list an object", R"({"numbers":{"0":1}})", std::nullopt},
        {"list true", R"({"numbers":true})", std::nullopt},
        {"a number written as a string", R"({"numbers":[5,"6"]})", std::nullopt},
        {"a fraction", R"({"numbers":[5,6.5]})", std::nullopt},
        {"a whole number with a fraction part", R"({"numbers":[5.0]})", std::nullopt},
        {"a number with an exponent", R"({"numbers":[1e1]})", std::nullopt},
        {"a null element", R"({"numbers":[5,null]})", std::nullopt},
        {"a boolean element", R"({"numbers":[true]})", std::nullopt},
        {"a nested list", R"({"numbers":[[5]]})", std::nullopt},
        {"an object element", R"({"numbers":[{"n":5}]})", std::nullopt},
        // Duplicates.
        {"a number twice", R"({"numbers":[5,12,5]})", std::nullopt},
        {"the same number twice in a row", R"({"numbers":[40,40]})", std::nullopt},
        {"every number twice", R"({"numbers":)" + list_text(1, 75, 2) + "}", std::nullopt},
        {"every number forty times", R"({"numbers":)" + list_text(1, 75, 40) + "}", std::nullopt},
        // Range.
        {"zero", R"({"numbers":[0]})", std::nullopt},
        {"76", R"({"numbers":[1,76]})", std::nullopt},
        {"minus one", R"({"numbers":[-1]})", std::nullopt},
        {"minus zero", R"({"numbers":[-0]})", std::nullopt},
        {"the largest unsigned", R"({"numbers":[18446744073709551615]})", std::nullopt},
        {"the smallest signed", R"({"numbers":[-9223372036854775808]})", std::nullopt},
        {"beyond 64 bits", R"({"numbers":[99999999999999999999]})", std::nullopt},
        {"every number and one more", R"({"numbers":)" + list_text(1, 76) + "}", std::nullopt},
        // Nested as deep as the bound allows: handled, not kept.
        {"32 levels in all", nested(30, "[", "", "]"), std::nullopt},
        // Brackets inside a string are no nesting.
        {"brackets in a string", '"' + std::string(60000, '[') + '"', std::nullopt},
    };
    json expected_kept = first_game;
    std::uint64_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        const std::string text = emit_text(++id, c.payload);
        ASSERT_LE(text.size(), kMaxPageMessageBytes);
        const auto answer = answer_page_message(router, kControl, text);
        ASSERT_TRUE(answer.has_value());
        const json reply = decode_call(*answer, "settle");
        EXPECT_EQ(reply["id"], id);
        EXPECT_EQ(reply["ok"], true) << reply["value"];
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].window, kDisplay);
        const json delivered = decode_call(sent[0].script, "deliver");
        EXPECT_EQ(delivered["payload"], json::parse(c.payload));
        if (c.keeps)
            expected_kept = *c.keeps;
        EXPECT_EQ(kept(), expected_kept);
        // The page loaded again gets exactly that, as data.
        const std::string restored = restored_state_script(bus.hand_over(kDisplay));
        EXPECT_NE(restored.find(js_string_literal(json_text({{kCalled, expected_kept}}))), std::string::npos);
        bus.end_hand_over(kDisplay);
    }
}

// The largest message the pages send, and one just within each bound, are served.
TEST_F(PageMessageEntry, UpToTheBoundsServed) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"every number called", emit_text(9, R"({"numbers":)" + list_text(1, 75) + "}")},
        {"exactly the size bound", emit_text(9, '"' + std::string(65536 - emit_text(9, "\"\"").size(), 'x') + '"')},
        {"exactly the depth bound", emit_text(9, nested(30, "[", "", "]"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        ASSERT_LE(c.text.size(), kMaxPageMessageBytes);
        const auto answer = answer_page_message(router, kControl, c.text);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(decode_call(*answer, "settle")["ok"], true);
        EXPECT_EQ(sent.size(), 1u);
    }
}

// Messages without a usable id are dropped as before; a malformed command is answered.
TEST_F(PageMessageEntry, NobodyToAnswerOrMalformed) {
    for (const std::string text : {"", "not json", "[]", R"({"cmd":"event:emit"})", R"({"id":-1,"cmd":"x"})",
                                   R"({"id":"7","cmd":"x"})", R"({"id":[7],"cmd":"x"})", R"({"id":7} trailing)"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(answer_page_message(router, kControl, text).has_value());
    }
    const auto answer = answer_page_message(router, kControl, R"({"id":7,"cmd":"event:emit","args":[1]})");
    ASSERT_TRUE(answer.has_value());
    const json m = decode_call(*answer, "settle");
    EXPECT_EQ(m["ok"], false);
    EXPECT_EQ(m["value"], "malformed command message");
    EXPECT_TRUE(sent.empty());
}

}  // namespace
