// The PipeWire output's states and moves, without a daemon: one row per (state, event).
#include "output_state.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace pelmora::syphon_framework {

std::ostream& operator<<(std::ostream& out, OutputState state) { return out << to_string(state); }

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
    {"StreamingWithoutPictureSendsNothing", S::Paused, E::StreamStreaming, false, S::Streaming, kNone},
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

}  // namespace
}  // namespace pelmora::syphon_framework
