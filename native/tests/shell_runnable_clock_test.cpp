// The clock of a page's silence: wall time less what the web processes waited for a CPU.
#include "runnable_clock.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pelmora::shell {
namespace {

constexpr std::int64_t kMs = 1'000'000;  // ns

// One call of now_ms. The waits are running totals in nanoseconds by process id, while both times
// are in milliseconds, hence kMs in the table.
struct Read {
    std::int64_t wall_ms;
    std::map<int, std::int64_t> waited_ns;
    std::int64_t expected_ms;
};

struct Case {
    const char* name;
    std::vector<Read> reads;
};

// Between two reads the clock moves by the wall time less the largest growth in waiting of a
// process present in both, and by no less than zero. With 3,000 ms gone and waits grown by 1,000
// and 2,500 ms, it moves 500. Waiting beyond the wall time is not carried over: after 5,000 ms
// waited in 1,000, the next 500 ms without waiting count in full.
TEST(RunnableClock, RunsOnlyWhileThePagesProcessesCouldRun) {
    const std::vector<Case> cases = {
        {"no process: the wall clock", {{1'000, {}, 1'000}, {4'000, {}, 4'000}}},
        {"processes that never wait: the wall clock",
         {{1'000, {{10, 5 * kMs}, {11, 0}}, 1'000}, {4'000, {{10, 5 * kMs}, {11, 0}}, 4'000}}},
        {"a process waiting 2 s of 3 s: the clock moves 1 s",
         {{1'000, {{10, 0}}, 1'000}, {4'000, {{10, 2'000 * kMs}}, 2'000}, {5'000, {{10, 2'000 * kMs}}, 3'000}}},
        {"the most any process waited counts, not the sum",
         {{0, {{10, 0}, {11, 0}}, 0}, {3'000, {{10, 1'000 * kMs}, {11, 2'500 * kMs}}, 500}}},
        {"a new process counts from when it is first seen",
         {{0, {{10, 0}}, 0}, {1'000, {{10, 0}, {12, 900 * kMs}}, 1'000}, {2'000, {{10, 0}, {12, 1'400 * kMs}}, 1'500}}},
        {"a process gone and its id seen again: counted from then",
         {{0, {{10, 100 * kMs}}, 0},
          {1'000, {}, 1'000},
          {2'000, {{10, 50 * kMs}}, 2'000},
          {3'000, {{10, 250 * kMs}}, 2'800}}},
        {"never faster than the wall clock and never back",
         {{0, {{10, 0}}, 0},
          {1'000, {{10, 5'000 * kMs}}, 0},
          {1'000, {{10, 6'000 * kMs}}, 0},
          {1'500, {{10, 6'000 * kMs}}, 500}}},
        {"the first reading takes nothing off", {{7'000, {{10, 90'000 * kMs}}, 7'000}}},
    };
    for (const Case& c : cases) {
        // Each read is measured against the one before it, so every case needs a clock of its own.
        RunnableClock clock;
        int i = 0;
        for (const Read& r : c.reads) {
            EXPECT_EQ(clock.now_ms(r.wall_ms, r.waited_ns), r.expected_ms) << c.name << ", read " << i;
            ++i;
        }
    }
}

}  // namespace
}  // namespace pelmora::shell
