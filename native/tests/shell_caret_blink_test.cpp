// The caret's blinking stops after a while without input and starts again with the next.
#include "caret_blink.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::shell {
namespace {

struct Step {
    enum Kind { Input, Check } kind;
    std::int64_t at_ms;
    bool change;  // on_input: start blinking; on_check: stop it
    bool blinking_after;
    std::optional<std::int64_t> next_check;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(CaretBlinkPacing, StopsAfterTheQuietTimeAndStartsAgainWithInput) {
    using K = Step::Kind;
    const std::vector<Case> cases = {
        {"blinks from the start and stops 10 s later",
         {{K::Check, 9'999, false, true, 10'000}, {K::Check, 10'000, true, false, std::nullopt}}},
        {"each input moves the stop on",
         {{K::Input, 4'000, false, true, 14'000},
          {K::Check, 10'000, false, true, 14'000},
          {K::Input, 13'000, false, true, 23'000},
          {K::Check, 14'000, false, true, 23'000},
          {K::Check, 23'500, true, false, std::nullopt}}},
        {"input after the stop starts it again",
         {{K::Check, 10'000, true, false, std::nullopt},
          {K::Check, 60'000, false, false, std::nullopt},
          {K::Input, 60'000, true, true, 70'000},
          {K::Input, 61'000, false, true, 71'000},
          {K::Check, 71'000, true, false, std::nullopt}}},
        {"a late check stops it once",
         {{K::Check, 50'000, true, false, std::nullopt}, {K::Check, 50'001, false, false, std::nullopt}}},
    };
    for (const Case& c : cases) {
        CaretBlinkPacing pacing(10'000, 0);
        int i = 0;
        for (const Step& s : c.steps) {
            const std::string where = std::string(c.name) + ", step " + std::to_string(i++);
            const bool changed = s.kind == K::Input ? pacing.on_input(s.at_ms) : pacing.on_check(s.at_ms);
            EXPECT_EQ(changed, s.change) << where;
            EXPECT_EQ(pacing.blinking(), s.blinking_after) << where;
            EXPECT_EQ(pacing.next_check_ms(), s.next_check) << where;
        }
    }
}

}  // namespace
}  // namespace pelmora::shell
