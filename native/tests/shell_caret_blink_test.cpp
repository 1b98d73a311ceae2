// The caret's blinking stops after a while without input and starts again with the next.
#include "caret_blink.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::shell {
namespace {

// Drives CaretBlinkPacing through tables of timed steps, with times given as plain milliseconds so
// that nothing waits on a real clock. A step hands one input or one check to the pacing, then
// compares whether the call reported a change, whether the caret still blinks and when the next
// check is due. The steps of a case share one object, so their order matters. A second table looks
// only at the first stop, which is known as soon as the object is built.
struct Step {
    enum Kind { Input, Check } kind;
    std::int64_t at_ms;
    bool change;  // on_input: start blinking; on_check: stop it
    bool blinking_after;
    // Empty once the caret has stopped: no stop is pending, so there is nothing to check before
    // the next input.
    std::optional<std::int64_t> next_check;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(CaretBlinkPacing, StopsAfterTheQuietTimeAndStartsAgainWithInput) {
    using K = Step::Kind;
    // A blink of 1200 ms from each input; the stop after 10 s falls three quarters into the
    // blink after it: 8 blinks + 900 ms = 10'500 ms.
    const std::vector<Case> cases = {
        {"blinks from the start and stops three quarters into a blink after 10 s",
         {{K::Check, 10'499, false, true, 10'500}, {K::Check, 10'500, true, false, std::nullopt}}},
        {"each input moves the stop on",
         {{K::Input, 4'000, false, true, 14'500},
          {K::Check, 10'500, false, true, 14'500},
          {K::Input, 13'000, false, true, 23'500},
          {K::Check, 14'500, false, true, 23'500},
          {K::Check, 24'500, true, false, std::nullopt}}},
        {"input after the stop starts it again",
         {{K::Check, 10'500, true, false, std::nullopt},
          {K::Check, 60'000, false, false, std::nullopt},
          {K::Input, 60'000, true, true, 70'500},
          {K::Input, 61'000, false, true, 71'500},
          {K::Check, 71'500, true, false, std::nullopt}}},
        {"a late check stops it once",
         {{K::Check, 50'000, true, false, std::nullopt}, {K::Check, 50'001, false, false, std::nullopt}}},
    };
    for (const Case& c : cases) {
        // Quiet time, blink length and start time. After an input at 4'000 the quiet time ends at
        // 14'000, and the stop falls at 4'000 + 8 x 1'200 + 900 = 14'500.
        CaretBlinkPacing pacing(10'000, 1'200, 0);
        int i = 0;
        for (const Step& s : c.steps) {
            const std::string where = std::string(c.name) + ", step " + std::to_string(i++);
            // Both calls return whether blinking changed, so input to a caret that already blinks
            // returns false.
            const bool changed = s.kind == K::Input ? pacing.on_input(s.at_ms) : pacing.on_check(s.at_ms);
            EXPECT_EQ(changed, s.change) << where;
            EXPECT_EQ(pacing.blinking(), s.blinking_after) << where;
            EXPECT_EQ(pacing.next_check_ms(), s.next_check) << where;
        }
    }
}

// The stop is the first point at or after the quiet time that lies some whole blinks plus three
// quarters from the start. 9'300 is itself 7 x 1'200 + 900 and stays; 11'101 is past 10'500 and
// moves on to 11'700. A blink of 0 has no phase to wait for, so the quiet time is used as it is.
TEST(CaretBlinkPacing, TheStopFallsThreeQuartersIntoABlink) {
    struct Row {
        std::int64_t stop_after, blink, first_stop;
    };
    for (const Row& r :
         {Row{10'000, 1'200, 10'500}, Row{10'300, 1'200, 10'500}, Row{9'300, 1'200, 9'300}, Row{11'101, 1'200, 11'700},
          Row{3'000, 1'000, 3'750}, Row{0, 1'200, 900}, Row{5'000, 0, 5'000}}) {
        CaretBlinkPacing pacing(r.stop_after, r.blink, 0);
        EXPECT_EQ(pacing.next_check_ms(), r.first_stop) << r.stop_after << " / " << r.blink;
    }
}

}  // namespace
}  // namespace pelmora::shell
