// The PipeWire output's states and moves, without a daemon: one row per (state, event).
#include "output_state.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace pelmora::syphon_framework {

// A state's name in failure messages.
std::ostream& operator<<(std::ostream& out, OutputState state) {
    switch (state) {
        case OutputState::Waiting:
            return out << "Waiting";
        case OutputState::Connecting:
            return out << "Connecting";
        case OutputState::Paused:
            return out << "Paused";
        case OutputState::Streaming:
            return out << "Streaming";
        case OutputState::Lost:
            return out << "Lost";
        case OutputState::Closed:
            return out << "Closed";
    }
    return out << "?";
}

namespace {

using S = OutputState;
using E = OutputEvent;

constexpr std::uint8_t kNone = kNoAction;
constexpr std::uint8_t kRetry = kTearDown | kTryConnect;

struct Move {
    const char* name;
    S from;
    E event;
    bool has_picture;
    S to;
    std::uint8_t actions;
};

std::ostream& operator<<(std::ostream& out, const Move& m) { return out << m.name; }

const Move kMoves[] = {
    // Start: the node appears with the first picture.
    {"WaitingFirstPictureConnectsTheStream", S::Waiting, E::FirstPicture, true, S::Connecting, kConnectStream},
    {"WaitingIgnoresStreamEvents", S::Waiting, E::StreamStreaming, false, S::Waiting, kNone},
    {"ConnectingNodeSetUpIsPaused", S::Connecting, E::StreamPaused, true, S::Paused, kNone},
    {"ConnectingFirstPictureOnlyOnce", S::Connecting, E::FirstPicture, true, S::Connecting, kNone},
    // Consumers come and go.
    {"PausedConsumerLinksAndGetsThePicture", S::Paused, E::StreamStreaming, true, S::Streaming, kSendCurrent},
    {"ConnectingStraightToStreamingSendsToo", S::Connecting, E::StreamStreaming, true, S::Streaming, kSendCurrent},
    {"StreamingLastConsumerGoneIsPaused", S::Streaming, E::StreamPaused, true, S::Paused, kNone},
    {"StreamingTwiceSendsOnce", S::Streaming, E::StreamStreaming, true, S::Streaming, kNone},
    // The daemon goes away: torn down later, from the retry, never inside its own callback.
    {"StreamingFailureIsLost", S::Streaming, E::Failed, true, S::Lost, kArmRetry},
    {"PausedFailureIsLost", S::Paused, E::Failed, true, S::Lost, kArmRetry},
    {"ConnectingFailureIsLost", S::Connecting, E::Failed, true, S::Lost, kArmRetry},
    {"WaitingFailureIsLost", S::Waiting, E::Failed, false, S::Lost, kArmRetry},
    {"LostSecondFailureArmsNothingMore", S::Lost, E::Failed, true, S::Lost, kNone},
    // While away: retries, and what a late stream callback must not do.
    {"LostRetryTearsDownThenConnects", S::Lost, E::RetryDue, true, S::Lost, kRetry},
    {"LostNoDaemonYetTriesAgainLater", S::Lost, E::ReconnectFailed, true, S::Lost, kArmRetry},
    {"LostIgnoresStreamStreaming", S::Lost, E::StreamStreaming, true, S::Lost, kNone},
    {"LostIgnoresStreamPaused", S::Lost, E::StreamPaused, true, S::Lost, kNone},
    {"LostKeepsTheFirstPictureForLater", S::Lost, E::FirstPicture, true, S::Lost, kNone},
    {"RetryOutsideLostIsStale", S::Streaming, E::RetryDue, true, S::Streaming, kNone},
    // The daemon is back.
    {"ReconnectedWithPictureConnectsTheStream", S::Lost, E::Reconnected, true, S::Connecting, kConnectStream},
    {"ReconnectedWithoutPictureWaits", S::Lost, E::Reconnected, false, S::Waiting, kNone},
    {"ReconnectedOutsideLostIsStale", S::Paused, E::Reconnected, true, S::Paused, kNone},
    // Stop, from anywhere; nothing leaves Closed.
    {"StopWhileStreaming", S::Streaming, E::Stop, true, S::Closed, kTearDown},
    {"StopWhileLost", S::Lost, E::Stop, true, S::Closed, kTearDown},
    {"StopWhileWaiting", S::Waiting, E::Stop, false, S::Closed, kTearDown},
    {"ClosedStaysClosedOnRetry", S::Closed, E::RetryDue, true, S::Closed, kNone},
    {"ClosedStaysClosedOnReconnect", S::Closed, E::Reconnected, true, S::Closed, kNone},
    {"ClosedStopsOnce", S::Closed, E::Stop, true, S::Closed, kNone},
};

class OutputStateMoves : public ::testing::TestWithParam<Move> {};

TEST_P(OutputStateMoves, LeadToTheirStateWithTheirActions) {
    const Move& m = GetParam();
    const OutputStep step = next_state(m.from, m.event, m.has_picture);
    EXPECT_EQ(step.next, m.to);
    EXPECT_EQ(int{step.actions}, int{m.actions});
}

INSTANTIATE_TEST_SUITE_P(Table, OutputStateMoves, ::testing::ValuesIn(kMoves),
                         [](const ::testing::TestParamInfo<Move>& row) { return std::string(row.param.name); });

// A whole restart, as the output lives it: the picture published while away goes out to the
// first consumer that links to the new node.
TEST(OutputStateRun, DaemonRestartEndsStreamingTheKeptPicture) {
    struct Beat {
        E event;
        S state;
        std::uint8_t actions;
    };
    const Beat run[] = {
        {E::FirstPicture, S::Connecting, kConnectStream},
        {E::StreamPaused, S::Paused, kNone},
        {E::StreamStreaming, S::Streaming, kSendCurrent},
        {E::Failed, S::Lost, kArmRetry},
        {E::RetryDue, S::Lost, kRetry},
        {E::ReconnectFailed, S::Lost, kArmRetry},
        {E::RetryDue, S::Lost, kRetry},
        {E::Reconnected, S::Connecting, kConnectStream},
        {E::StreamPaused, S::Paused, kNone},
        {E::StreamStreaming, S::Streaming, kSendCurrent},
    };
    S state = S::Waiting;
    for (std::size_t i = 0; i < std::size(run); ++i) {
        const OutputStep step = next_state(state, run[i].event, true);
        EXPECT_EQ(step.next, run[i].state) << "beat " << i;
        EXPECT_EQ(int{step.actions}, int{run[i].actions}) << "beat " << i;
        state = step.next;
    }
}

// A restarted daemon is found within a quarter of a second, yet a missing one is not polled
// in a busy loop: after the first quick tries, at most ten attempts a second.
TEST(RetryDelays, QuickFirstNeverSlowerThanAQuarterSecondNeverBusy) {
    EXPECT_LE(retry_delay_ms(0), 1u);
    for (std::uint32_t attempt = 1; attempt < 1000; ++attempt) {
        EXPECT_GE(retry_delay_ms(attempt), retry_delay_ms(attempt - 1)) << "attempt " << attempt;
        EXPECT_LE(retry_delay_ms(attempt), 250u) << "attempt " << attempt;
    }
    EXPECT_GE(retry_delay_ms(10), 100u);
    EXPECT_EQ(retry_delay_ms(UINT32_MAX), retry_delay_ms(1000));
}

// The pacing of attempts around connections that come and go: one row per run, each beat a
// connection that answers, a loss, or an attempt that finds no daemon, with the delay the
// loss or the failed attempt arms.
TEST(RetryPacingRuns, RestartAtOnceOnlyAfterTheSourceWasUpAWhile) {
    enum Kind { Up, Lost, NoDaemon };
    struct Beat {
        Kind kind;
        std::int64_t at_ms;
        std::uint32_t delay_ms;  // Lost and NoDaemon: the delay armed
    };
    struct Run {
        const char* name;
        std::vector<Beat> beats;
    };
    const std::int64_t settled = RetryPacing::kSettledMs;
    const Run runs[] = {
        {"a daemon restarted after a long run is tried at once, then climbs while it is away",
         {{Up, 0, 0},
          {Lost, 60000, 1},
          {NoDaemon, 60001, 50},
          {NoDaemon, 60051, 100},
          {NoDaemon, 60151, 200},
          {NoDaemon, 60351, 250},
          {NoDaemon, 60601, 250},
          {Up, 60851, 0}}},
        {"the node destroyed once, after a while up: back at once",
         {{Up, 0, 0}, {Lost, 5000, 1}, {Up, 5001, 0}, {Lost, 5001 + settled, 1}}},
        {"an error right after every reconnection climbs to the steady pace",
         {{Up, 0, 0},
          {Lost, 4000, 1},
          {Up, 4001, 0},
          {Lost, 4003, 50},
          {Up, 4053, 0},
          {Lost, 4055, 100},
          {Up, 4155, 0},
          {Lost, 4157, 200},
          {Up, 4357, 0},
          {Lost, 4359, 250},
          {Up, 4609, 0},
          {Lost, 4611, 250},
          {Up, 4861, 0},
          {Lost, 4863, 250}}},
        {"up just short of the settled time: the pace stays",
         {{Up, 0, 0},
          {Lost, 10, 1},
          {Up, 11, 0},
          {Lost, 12, 50},
          {Up, 62, 0},
          {Lost, 62 + settled - 1, 100},
          {Up, 62 + settled + 99, 0},
          {Lost, 62 + 2 * settled + 99, 1}}},
        {"a lost source never up again keeps the pace however long it waits",
         {{Up, 0, 0}, {Lost, 10, 1}, {NoDaemon, 20000, 50}, {NoDaemon, 40000, 100}}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        RetryPacing pacing;
        for (std::size_t i = 0; i < run.beats.size(); ++i) {
            const Beat& b = run.beats[i];
            switch (b.kind) {
                case Up:
                    pacing.connected(b.at_ms);
                    break;
                case Lost:
                    pacing.lost(b.at_ms);
                    EXPECT_EQ(pacing.next_delay_ms(), b.delay_ms) << "beat " << i;
                    break;
                case NoDaemon:
                    EXPECT_EQ(pacing.next_delay_ms(), b.delay_ms) << "beat " << i;
                    break;
            }
        }
    }
}

// An error that repeats a few milliseconds after every reconnection, for a minute: once the
// first quick tries are over, attempts are at least a quarter of a second apart.
TEST(RetryPacingRuns, RepeatingErrorIsRetriedAtMostEveryQuarterSecond) {
    const std::int64_t errors_after_ms[] = {0, 1, 5, 100, RetryPacing::kSettledMs - 1};
    for (const std::int64_t error_after_ms : errors_after_ms) {
        SCOPED_TRACE("error " + std::to_string(error_after_ms) + " ms after connecting");
        RetryPacing pacing;
        std::int64_t now = 0;
        pacing.connected(now);
        now += 10 * RetryPacing::kSettledMs;  // up a long while before the first loss
        std::int64_t ramp_ms = 0;
        for (int attempt = 0; now < 60000 + 10 * RetryPacing::kSettledMs; ++attempt) {
            pacing.lost(now);
            const std::uint32_t delay = pacing.next_delay_ms();
            if (attempt == 0) {
                EXPECT_EQ(delay, retry_delay_ms(0)) << "the first loss is tried at once";
            }
            ramp_ms += delay;
            if (ramp_ms > 1000) {
                ASSERT_GE(delay + error_after_ms, 250) << "attempt " << attempt;
            }
            now += delay;
            pacing.connected(now);
            now += error_after_ms;
        }
    }
}

}  // namespace
}  // namespace pelmora::syphon_framework
