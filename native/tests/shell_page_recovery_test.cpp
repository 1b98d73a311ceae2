// Bringing pages back after their web process ended: how soon each reload goes (a page
// that keeps crashing is slowed down), and in which order pages come back when several
// must, one at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "page_recovery.hpp"

using namespace pelmora::shell;

// Drives ReloadPacing with a made-up clock, so no case waits in real time. An ending is quick when
// the page lived less than kQuickMs after its last reload. The first quick ending after a calm
// spell still goes at once; from the second in a row the delay is 500 ms and then doubles, and a
// life of kQuickMs or longer clears the count.
TEST(ReloadPacing, AtOnceUnlessItKeepsEndingSoonAfterReloads) {
    // (reload at, ended at, expected delay): each reload happens `delay` after the ending.
    struct Case {
        const char* name;
        // Measured from the reload, not from the previous ending. The first entry is 0 because no
        // reload came before the first ending.
        std::vector<std::int64_t> ended_after_reload;  // how long each reload lived; first: none
        std::vector<std::int64_t> delays;
    };
    // The boundary cases are built from the constant and follow it when it changes. The lives of 1
    // and 100 ms are plain numbers and have to stay below it.
    const std::int64_t q = ReloadPacing::kQuickMs;
    // The limit shows after 16000: doubling would give 32000, and 30000 is expected from there on.
    // The exact boundary is pinned where a life of q follows three quick endings and gets 0,
    // although 2000 would be next.
    const std::vector<Case> cases = {
        {"one ending", {0}, {0}},
        {"endings far apart", {0, q, 5 * q, q + 1}, {0, 0, 0, 0}},
        {"a second quick ending still goes at once", {0, 100}, {0, 0}},
        {"then the delays double", {0, 100, 100, 100, 100}, {0, 0, 500, 1000, 2000}},
        {"up to the limit",
         {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         {0, 0, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}},
        {"a page that lived long enough starts afresh", {0, 100, 100, 100, q, 100, 100}, {0, 0, 500, 1000, 0, 0, 500}},
        {"just under the quick limit counts as quick", {0, q - 1, q - 1}, {0, 0, 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop below indexes both lists by the length of delays, so uneven lists have to stop
        // the test first.
        ASSERT_EQ(c.ended_after_reload.size(), c.delays.size());
        ReloadPacing pacing;
        std::int64_t now = 1'000'000;  // any monotonic origin
        for (std::size_t i = 0; i < c.delays.size(); ++i) {
            now += c.ended_after_reload[i];
            const std::int64_t delay = pacing.on_ended(now);
            EXPECT_EQ(delay, c.delays[i]) << "ending " << i;
            // The reload takes place exactly when the delay is over, and the next life starts
            // there. With lives of 100 ms the third ending, at 1'000'200, gets 500; the reload is
            // at 1'000'700, and the fourth ending, at 1'000'800, gets 1000.
            now += delay;
            pacing.reloaded(now);
        }
    }
}

namespace {

// One call on the queue, with its expected result if it has one. Since "" and -1 stand for no
// result, no page in the table may be labelled "" and no real time may be -1.
struct QueueStep {
    enum Kind { Ended, Take, Wake, Finished, Drop } kind;
    std::string label;    // Ended, Finished, Drop; Take: expected ("" none)
    int rank = 0;         // Ended
    std::int64_t ms = 0;  // Ended: due; Take: now; Wake: expected (-1 none)
};

QueueStep ended(std::string label, int rank, std::int64_t due) {
    return {QueueStep::Ended, std::move(label), rank, due};
}
QueueStep take(std::int64_t now, std::string expected) { return {QueueStep::Take, std::move(expected), 0, now}; }
QueueStep wake(std::int64_t expected) { return {QueueStep::Wake, "", 0, expected}; }
QueueStep finished(std::string label) { return {QueueStep::Finished, std::move(label)}; }
QueueStep drop(std::string label) { return {QueueStep::Drop, std::move(label)}; }

}  // namespace

// A page of rank 0 may load when due, one of rank 1 a step later, which lets a more important page
// reported slightly later go first. take() picks a page and also marks it as loading; until it is
// finished, dropped, ended again or over the limit, it holds back pages of the same or less
// importance.
TEST(RecoveryQueue, MostImportantFirstOneAtATime) {
    const std::int64_t limit = RecoveryQueue<std::string>::kLoadingLimitMs;
    const std::int64_t step = RecoveryQueue<std::string>::kRankStepMs;
    struct Case {
        const char* name;
        std::vector<QueueStep> steps;
    };
    // Where both end together, control could go at 100 + step, but main is taken at 110, so the
    // next wake is 110 + limit, when that load stops blocking. Once main has finished, the wake is
    // 100 + step again. Where main overtakes a loading control, two loads run at once and "other"
    // has to wait for both.
    const std::vector<Case> cases = {
        {"nothing waits", {wake(-1), take(0, "")}},
        {"a page of rank 0, loaded once due",
         {ended("main", 0, 100), wake(100), take(99, ""), take(100, "main"), wake(-1), take(100, "")}},
        {"a page of rank 1 comes one step later",
         {ended("control", 1, 100), wake(100 + step), take(100 + step - 1, ""), take(100 + step, "control")}},
        {"both end together, the less important reported first: the more important goes first, "
         "the other once that load has finished",
         {ended("control", 1, 100), ended("main", 0, 110), take(100, ""), take(110, "main"), take(100 + step, ""),
          wake(110 + limit), finished("main"), wake(100 + step), take(100 + step, "control")}},
        {"same rank: one at a time, in the order they ended",
         {ended("a", 0, 0), ended("b", 0, 0), take(0, "a"), take(0, ""), finished("a"), take(0, "b")}},
        {"never behind a less important page that is loading",
         {ended("control", 1, 0), take(step, "control"), ended("main", 0, step + 10), take(step + 10, "main"),
          ended("other", 1, step + 10), take(2 * step + 10, ""), finished("main"), take(2 * step + 10, ""),
          finished("control"), take(2 * step + 10, "other")}},
        {"a page not yet due does not hold back one that is",
         {ended("main", 0, 600), ended("control", 1, 0), take(step, "control"), finished("control"), take(599, ""),
          wake(600), take(600, "main")}},
        {"a load never reported finished stops holding the others after the limit",
         {ended("main", 0, 0), ended("control", 1, 0), take(0, "main"), take(limit - 1, ""), wake(limit),
          take(limit, "control")}},
        {"the loading page ends again: it waits again and no longer counts as loading",
         {ended("main", 0, 0), ended("control", 1, 0), take(0, "main"), ended("main", 0, 0), take(1, "main"),
          finished("main"), take(step, "control")}},
        {"ending again while waiting keeps the place in the order, with the new time",
         {ended("a", 0, 0), ended("b", 0, 0), ended("a", 0, 0), take(0, "a"), finished("a"), ended("c", 0, 0),
          ended("b", 0, 50), take(10, "c"), finished("c"), take(50, "b")}},
        {"a closed window neither waits nor loads",
         {ended("main", 0, 0), ended("control", 1, 0), take(0, "main"), drop("main"), take(step, "control"),
          ended("x", 0, 0), drop("x"), wake(-1)}},
        {"a finished load of another page changes nothing",
         {ended("a", 0, 0), ended("b", 0, 0), take(0, "a"), finished("b"), take(1, ""), wake(limit)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case; within a case every step builds on what the earlier ones left.
        RecoveryQueue<std::string> queue;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const QueueStep& st = c.steps[i];
            switch (st.kind) {
                case QueueStep::Ended:
                    queue.ended(st.label, st.rank, st.ms);
                    break;
                case QueueStep::Take:
                    EXPECT_EQ(queue.take(st.ms).value_or(""), st.label);
                    break;
                case QueueStep::Wake:
                    EXPECT_EQ(queue.wake_at().value_or(-1), st.ms);
                    break;
                case QueueStep::Finished:
                    // The label may be of a page that only waits: b reported finished while a is
                    // loading leaves a blocking until the limit.
                    queue.finished(st.label);
                    break;
                case QueueStep::Drop:
                    queue.drop(st.label);
                    break;
            }
        }
    }
}
