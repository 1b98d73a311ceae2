// What the shell keeps of the events named as state, what it hands to a page loaded again
// after its web process ended, and what that page's listeners catch up on. Scripts are
// checked by decoding them the way the page does.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "event_bus.hpp"
#include "event_bus_fixture.hpp"
#include "game_events.hpp"
#include "page_api.hpp"
#include "retained_events.hpp"

using namespace pelmora::shell;
using json = nlohmann::ordered_json;

namespace {

using pelmora::test::kCalled;
using pelmora::test::kControl;
using pelmora::test::kDisplay;
using pelmora::test::retaining;

// The payload shape of the game event. An empty list gives an empty array, not null, which is also
// the form in which an empty game is kept.
json numbers(std::vector<int> list) { return {{"numbers", list}}; }

// One step of a scenario against RetainedEvents.
struct Step {
    // Emit and End change the kept state and check nothing, HandOver does both, and CatchUp only
    // checks.
    enum Kind { Emit, HandOver, CatchUp, End } kind;
    std::string window_or_event;  // the window (HandOver, CatchUp, End) or the event (Emit)
    std::string event;            // CatchUp: the event listened to
    json value;                   // Emit: payload; HandOver: expected snapshot; CatchUp: expected
    // A flag of its own, because null is a payload that can really be kept: an expected value of
    // null could not tell "caught up on null" from "nothing to catch up".
    bool nothing = false;         // CatchUp: nothing expected
};

// Braces passed as payload become JSON by the library's rule: a list made up of pairs that start
// with a string is an object, any other list an array. So {{"numbers", {76}}} is an object that
// holds the array [76].
Step emit(std::string event, json payload) { return {Step::Emit, std::move(event), "", std::move(payload)}; }
Step hand_over(std::string window, json expected) {
    return {Step::HandOver, std::move(window), "", std::move(expected)};
}
Step catch_up(std::string window, std::string event, json expected) {
    return {Step::CatchUp, std::move(window), std::move(event), std::move(expected)};
}
Step no_catch_up(std::string window, std::string event) {
    return {Step::CatchUp, std::move(window), std::move(event), nullptr, true};
}
Step end(std::string window) { return {Step::End, std::move(window), "", nullptr}; }

struct Scenario {
    const char* name;
    // The order of these names is the order of the events in a hand-over: with "a", "b"
    // configured, b emitted before a still comes second.
    std::vector<std::string> retained;
    std::vector<Step> steps;
};

// The argument of the hand-over script: exactly one string literal, decoded as JSON.
json decode_restored(const std::string& script) {
    const std::string head = "JSON.parse(";
    const auto at = script.find(head);
    EXPECT_NE(at, std::string::npos) << script;
    EXPECT_EQ(script.find(head, at + 1), std::string::npos) << "one literal only";
    const auto start = at + head.size();
    // The first match after the head is taken as the end of the literal, so a test state that
    // holds these three characters itself would be cut short and fail to parse.
    const auto stop = script.find(")),", start);
    EXPECT_NE(stop, std::string::npos) << script;
    // A JS string literal with only \" \\ \n \r \t \uXXXX escapes is a JSON string too.
    const json text = json::parse(script.substr(start, stop - start));
    EXPECT_TRUE(text.is_string());
    // The second of two decodings: the literal "{\"a\":1}" first gives the text {"a":1}, and only
    // this text gives the object.
    return json::parse(text.get<std::string>());
}

json decode_delivery(const std::string& script) { return pelmora::test::decode_script(script, "deliver"); }

}  // namespace

// record() keeps the latest payload of a named event, hand_over() gives a window the whole state,
// and catch_up() gives the latest payload only if the event was emitted after that window's last
// hand-over. The emission counts, not a difference in the payload: {5} emitted again after {5} was
// handed over is caught up. Several missed emissions give one payload, the last.
TEST(RetainedEvents, Scenarios) {
    const std::vector<std::string> called = {kCalled};
    // Payloads of the game event are checked before they are kept: {5, 5} repeats a number, 0 and
    // 76 are out of range, "5" is text, and null or a bare string is no game at all. Such an
    // emission replaces nothing and does not count as a change. An object whose numbers are null
    // is accepted and kept as the empty list, and a key such as "extra" is dropped.
    const std::vector<Scenario> scenarios = {
        {"nothing emitted yet: an empty hand-over, nothing to catch up",
         called,
         {hand_over(kDisplay, json::object()), no_catch_up(kDisplay, kCalled)}},
        {"the hand-over holds the latest payload, and the page has it already",
         called,
         {emit(kCalled, numbers({5})), emit(kCalled, numbers({5, 12})),
          hand_over(kDisplay, {{kCalled, numbers({5, 12})}}), no_catch_up(kDisplay, kCalled)}},
        {"emitted after the hand-over, before the page listens: caught up",
         called,
         {emit(kCalled, numbers({5})), hand_over(kDisplay, {{kCalled, numbers({5})}}), emit(kCalled, numbers({5, 12})),
          emit(kCalled, numbers({5, 12, 40})), catch_up(kDisplay, kCalled, numbers({5, 12, 40}))}},
        {"first emission after an empty hand-over: caught up",
         called,
         {hand_over(kDisplay, json::object()), emit(kCalled, numbers({})), catch_up(kDisplay, kCalled, numbers({}))}},
        {"the same payload emitted again after the hand-over is still a change",
         called,
         {emit(kCalled, numbers({5})), hand_over(kDisplay, {{kCalled, numbers({5})}}), emit(kCalled, numbers({5})),
          catch_up(kDisplay, kCalled, numbers({5}))}},
        {"events not named are neither kept nor caught up",
         called,
         {emit("other", 1), hand_over(kDisplay, json::object()), emit("other", 2), no_catch_up(kDisplay, "other")}},
        {"no events named: nothing kept",
         {},
         {emit(kCalled, numbers({5})), hand_over(kDisplay, json::object()), emit(kCalled, numbers({5, 12})),
          no_catch_up(kDisplay, kCalled)}},
        {"a window handed nothing catches up on nothing",
         called,
         {emit(kCalled, numbers({5})), hand_over(kDisplay, {{kCalled, numbers({5})}}), emit(kCalled, numbers({5, 12})),
          no_catch_up(kControl, kCalled), catch_up(kDisplay, kCalled, numbers({5, 12}))}},
        {"after the end of the hand-over nothing is caught up",
         called,
         {emit(kCalled, numbers({5})), hand_over(kDisplay, {{kCalled, numbers({5})}}), emit(kCalled, numbers({5, 12})),
          end(kDisplay), no_catch_up(kDisplay, kCalled)}},
        {"a second hand-over to the same window replaces the first",
         called,
         {emit(kCalled, numbers({5})), hand_over(kDisplay, {{kCalled, numbers({5})}}), emit(kCalled, numbers({5, 12})),
          hand_over(kDisplay, {{kCalled, numbers({5, 12})}}), no_catch_up(kDisplay, kCalled),
          emit(kCalled, numbers({5, 12, 40})), catch_up(kDisplay, kCalled, numbers({5, 12, 40}))}},
        {"both windows handed over, one after the other",
         called,
         {emit(kCalled, numbers({5})), hand_over(kDisplay, {{kCalled, numbers({5})}}), emit(kCalled, numbers({5, 12})),
          hand_over(kControl, {{kCalled, numbers({5, 12})}}), catch_up(kDisplay, kCalled, numbers({5, 12})),
          no_catch_up(kControl, kCalled), end(kDisplay), emit(kCalled, numbers({5, 12, 40})),
          no_catch_up(kDisplay, kCalled), catch_up(kControl, kCalled, numbers({5, 12, 40}))}},
        {"several events: each caught up on its own",
         {"a", "b"},
         {emit("a", 1), hand_over(kDisplay, {{"a", 1}}), emit("b", 2), no_catch_up(kDisplay, "a"),
          catch_up(kDisplay, "b", 2), hand_over(kDisplay, {{"a", 1}, {"b", 2}}), no_catch_up(kDisplay, "b")}},
        {"the hand-over lists the events in the configured order",
         {"a", "b"},
         {emit("b", 2), emit("a", 1), hand_over(kDisplay, {{"a", 1}, {"b", 2}})}},
        {"what holds no game is not kept: the last game stays, and nothing is caught up",
         called,
         {emit(kCalled, nullptr), hand_over(kDisplay, json::object()), emit(kCalled, numbers({5})),
          emit(kCalled, numbers({5, 5})), emit(kCalled, numbers({0})), emit(kCalled, "</script>"),
          hand_over(kDisplay, {{kCalled, numbers({5})}}), emit(kCalled, {{"numbers", {76}}}),
          emit(kCalled, {{"numbers", {"5"}}}), no_catch_up(kDisplay, kCalled)}},
        {"a game is kept as the listeners read it: no list is the empty game, other keys left out",
         called,
         {emit(kCalled, {{"numbers", nullptr}, {"extra", "</script>"}}), hand_over(kDisplay, {{kCalled, numbers({})}}),
          emit(kCalled, {{"extra", 1}, {"numbers", {3}}}), catch_up(kDisplay, kCalled, numbers({3}))}},
        {"events other than the game are kept whatever their payload",
         {"a"},
         {emit("a", nullptr), hand_over(kDisplay, {{"a", nullptr}}), emit("a", {{"numbers", {0, 0}}}),
          catch_up(kDisplay, "a", {{"numbers", {0, 0}}})}},
    };

    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        // New for each scenario. Within one, every step sees what the earlier ones left, so moving
        // a step changes what the later ones have to expect.
        RetainedEvents kept(retaining(sc.retained));
        for (std::size_t i = 0; i < sc.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& st = sc.steps[i];
            switch (st.kind) {
                case Step::Emit:
                    kept.record(st.window_or_event, st.value);
                    break;
                // A check and a change of state in one: from here on the window counts as having
                // this snapshot, and only later emissions can be caught up.
                case Step::HandOver:
                    // Compared as text: the order of the events counts too.
                    EXPECT_EQ(kept.hand_over(st.window_or_event).dump(), st.value.dump());
                    break;
                case Step::CatchUp: {
                    const auto got = kept.catch_up(st.window_or_event, st.event);
                    if (st.nothing) {
                        EXPECT_FALSE(got.has_value()) << got.value_or(json()).dump();
                    } else {
                        // The value is read on the next line, so it must be there. A failure
                        // leaves the whole test, and the scenarios after this one do not run.
                        ASSERT_TRUE(got.has_value());
                        EXPECT_EQ(*got, st.value);
                    }
                    // Asking does not use it up: every listener of the page gets what it missed.
                    EXPECT_EQ(kept.catch_up(st.window_or_event, st.event).has_value(), !st.nothing);
                    break;
                }
                case Step::End:
                    // Ends it for this window only: with both windows handed over, the display
                    // gets nothing after its end, while the control window still catches up on {5,
                    // 12, 40}.
                    kept.end_hand_over(st.window_or_event);
                    break;
            }
        }
    }
}

// latest() is empty until a named event has been recorded. Recording an event that is not named
// raises no error and leaves nothing behind.
TEST(RetainedEvents, LatestAndRetains) {
    RetainedEvents kept(retaining({kCalled}));
    EXPECT_TRUE(kept.retains(kCalled));
    EXPECT_FALSE(kept.retains("called-numbers"));
    EXPECT_FALSE(kept.latest(kCalled).has_value());
    kept.record(kCalled, numbers({7}));
    kept.record("other", 1);
    EXPECT_EQ(kept.latest(kCalled), numbers({7}));
    EXPECT_FALSE(kept.latest("other").has_value());
}

// Through the page commands, as the shell runs them.
struct RetainingBus : pelmora::test::EventBusFixture {
    RetainingBus() : EventBusFixture(retaining({kCalled})) {}

    void emit(const json& payload) {
        // On failure ASSERT returns from this helper only; the test that called it carries on.
        ASSERT_TRUE(call(kControl, "event:emit", {{"event", kCalled}, {"payload", payload}}).ok);
    }
    // Hands the reply back unchecked, so a test can require ok where the rest depends on it.
    Reply listen(const std::string& window, std::uint64_t id) {
        return call(window, "event:listen", {{"event", kCalled}, {"handler", id}});
    }
};

// Takes one display through the loss of its page: it listens, is forgotten, is handed {5}, misses
// {5, 12} and listens again. Id 1 can be used twice because forget_window() has dropped the first
// registration; an id that is still registered would get no catch-up.
TEST_F(RetainingBus, ListenerOfAPageHandedOverGetsWhatItMissed) {
    listen(kDisplay, 1);
    emit(numbers({5}));
    ASSERT_EQ(sent.size(), 1u);
    // The display's web process ends: its listeners go, its page is handed the state.
    bus.forget_window(kDisplay);
    EXPECT_EQ(bus.hand_over(kDisplay), json({{kCalled, numbers({5})}}));
    // Emptied so that the checks below count only what is sent after the hand-over.
    sent.clear();
    emit(numbers({5, 12}));  // while the page is loading: nobody listens in main
    EXPECT_TRUE(sent.empty());
    ASSERT_TRUE(listen(kDisplay, 1).ok);
    // The missed payload goes out as part of the listen command, with no further emission needed.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].window, kDisplay);
    const json m = decode_delivery(sent[0].script);
    EXPECT_EQ(m["event"], kCalled);
    EXPECT_EQ(m["id"], 1);
    EXPECT_EQ(m["payload"], numbers({5, 12}));
    // From then on, ordinary delivery, once per emission.
    sent.clear();
    emit(numbers({5, 12, 40}));
    // Exactly one script shows that the catch-up is not repeated and that the listener is
    // registered once.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(decode_delivery(sent[0].script)["payload"], numbers({5, 12, 40}));
}

// Listening brings a catch-up only if three things hold: the window was handed the state, the
// event was emitted after that, and the id is not registered yet. The first three cases each lack
// one of them and expect 0; the last has them all and expects 1.
TEST_F(RetainingBus, NothingExtraWithoutAHandOverOrAChange) {
    struct Case {
        const char* name;
        bool hand_over;
        bool change_after;
        bool listened_before;  // the same id registered already in this document
        std::size_t deliveries;
    };
    for (const auto& c : {Case{"normal start, state kept", false, true, false, 0},
                          Case{"handed over, nothing changed", true, false, false, 0},
                          Case{"handed over, changed, id already listening", true, true, true, 0},
                          Case{"handed over, changed", true, true, false, 1}}) {
        SCOPED_TRACE(c.name);
        EventBus b{retaining({kCalled})};
        b.emit(kCalled, numbers({5}));
        // This registration outlasts the hand-over, as nothing forgets the window in between. The
        // listen at the end then repeats an id that already gets its events by ordinary delivery.
        if (c.listened_before)
            b.listen(kDisplay, kCalled, 3);
        if (c.hand_over)
            b.hand_over(kDisplay);
        if (c.change_after)
            b.emit(kCalled, numbers({5, 12}));
        // listen() returns the deliveries it causes itself, and only these are counted, not those
        // of the emissions above.
        EXPECT_EQ(b.listen(kDisplay, kCalled, 3).size(), c.deliveries);
    }
}

TEST_F(RetainingBus, EventsToOneWindowAreNotKept) {
    emit(numbers({5}));
    ASSERT_TRUE(
        call(kControl, "event:emit_to", {{"target", kDisplay}, {"event", kCalled}, {"payload", numbers({99})}}).ok);
    // The two ways to read the kept state have to agree: latest() gives the bare payload,
    // hand_over() the same payload under the name of its event.
    EXPECT_EQ(bus.retained().latest(kCalled), numbers({5}));
    EXPECT_EQ(bus.hand_over(kDisplay), json({{kCalled, numbers({5})}}));
}

TEST(RestoredStateScript, CarriesTheStateAsDataOnly) {
    const std::vector<json> states = {
        json::object(),
        {{kCalled, numbers({})}},
        {{kCalled, numbers({17, 5, 40})}, {"other", nullptr}},
        {{kCalled, "\");alert(1);//"}},
        {{kCalled, "</script><script>alert(1)</script>"}},
        {{kCalled, "line\u2028separator\u2029paragraph ' \" ` \\ ${x} \u00e9\U0001F600"}},
    };
    for (const auto& state : states) {
        const std::string script = restored_state_script(state);
        // The escaping must lose nothing: the decoded value has to equal the state it was made
        // from.
        EXPECT_EQ(decode_restored(script), state) << script;
        // Nothing of the state is script text: no raw closing tag, quote or line separator.
        const auto literal = script.substr(script.find("JSON.parse("));
        // An HTML parser ends a script element at its closing tag even in the middle of a string
        // literal, so these two characters must not stand side by side.
        EXPECT_EQ(literal.find("</"), std::string::npos) << script;
        EXPECT_EQ(literal.find('\''), std::string::npos) << script;
        EXPECT_EQ(literal.find("\xe2\x80\xa8"), std::string::npos);
        // Defined once, on the shell's own API, and never over a value already there.
        EXPECT_NE(script.find("defineProperty(api.event, 'restored'"), std::string::npos);
        EXPECT_NE(script.find("hasOwnProperty.call(api.event, 'restored')) return;"), std::string::npos);
    }
}
