// Where a PipeWire video source stands with the daemon, in one place: the state, the events
// that move it, and what each move asks the output to do. Pure, so that every transition can
// be checked in a table without a daemon.
//
//            first picture               node set up             a consumer links
//   Waiting ---------------> Connecting -------------> Paused <-----------------> Streaming
//    ^  |                         |                      |                            |
//    |  | connection failed       +---------- connection or stream failed ------------+
//    |  |                         v
//    |  +--------------------->  Lost --- retry fails: try again later
//    |                            |
//    +----------------------------+ reconnected, no picture yet
//                                 |
//                                 +--> Connecting (reconnected, a picture is kept)
//
// Stop leads from anywhere to Closed, which nothing leaves.
#pragma once

#include <cstdint>

namespace pelmora::syphon_framework {

enum class OutputState : std::uint8_t {
    Waiting,     // connected, no picture yet: its size is unknown, so there is no node
    Connecting,  // the stream is being connected; the node is being set up
    Paused,      // the node is listed; nobody reads it
    Streaming,   // a consumer is linked: pictures go out
    Lost,        // the daemon went away: the old connection is dropped, a new one is tried
    Closed,      // stopped for good
};

enum class OutputEvent : std::uint8_t {
    FirstPicture,     // the first published picture fixes the size
    StreamPaused,     // the daemon reports the node set up, or its last consumer gone
    StreamStreaming,  // a consumer linked
    Failed,           // the connection broke, or the stream reports an error
    RetryDue,         // the retry timer fired
    Reconnected,      // a retry found a daemon
    ReconnectFailed,  // a retry found none
    Stop,             // the server is stopped
};

// What the output does after a move, in this order when several are set.
enum OutputAction : std::uint8_t {
    kNoAction = 0,
    kTearDown = 1 << 0,       // drop the stream, registry and core of the connection
    kTryConnect = 1 << 1,     // connect to the daemon again (reports Reconnected or ReconnectFailed)
    kConnectStream = 1 << 2,  // connect the stream with the picture's size: the node appears
    kSendCurrent = 1 << 3,    // send the kept picture now
    kArmRetry = 1 << 4,       // try again after retry_delay_ms(attempt)
};

struct OutputStep {
    OutputState next;
    std::uint8_t actions;  // OutputAction bits
    bool operator==(const OutputStep&) const = default;
};

// The move for `event` in `state`; `has_picture` says whether a picture (and so a size) is
// known. Events that mean nothing in a state leave it as it is, with no action.
constexpr OutputStep next_state(OutputState state, OutputEvent event, bool has_picture) {
    using S = OutputState;
    using E = OutputEvent;
    const OutputStep stay{state, kNoAction};
    if (state == S::Closed) {
        return stay;
    }
    if (event == E::Stop) {
        return {S::Closed, kTearDown};
    }
    const bool connected = state == S::Connecting || state == S::Paused || state == S::Streaming;
    switch (event) {
        case E::FirstPicture:
            return state == S::Waiting ? OutputStep{S::Connecting, kConnectStream} : stay;
        case E::StreamPaused:
            return connected ? OutputStep{S::Paused, kNoAction} : stay;
        case E::StreamStreaming:
            // A consumer that links gets the current picture at once, not at the next change.
            // A stream is connected only once there is a picture, so there always is one here.
            return (state == S::Connecting || state == S::Paused) ? OutputStep{S::Streaming, kSendCurrent} : stay;
        case E::Failed:
            // Not torn down here: the failure is reported from inside the connection's own
            // callbacks, which must not destroy it. The retry does it first.
            return (state == S::Waiting || connected) ? OutputStep{S::Lost, kArmRetry} : stay;
        case E::RetryDue:
            return state == S::Lost ? OutputStep{S::Lost, static_cast<std::uint8_t>(kTearDown | kTryConnect)} : stay;
        case E::Reconnected:
            if (state != S::Lost) {
                return stay;
            }
            return has_picture ? OutputStep{S::Connecting, kConnectStream} : OutputStep{S::Waiting, kNoAction};
        case E::ReconnectFailed:
            return state == S::Lost ? OutputStep{S::Lost, kArmRetry} : stay;
        case E::Stop:
            break;
    }
    return stay;
}

// Delay before the retry numbered `attempt` (0 for the first after a loss): at once, then
// quickly, then at a steady slow pace, so that a restarted daemon is found within a quarter
// of a second while a missing one costs a few cheap connection attempts a second.
constexpr std::uint32_t retry_delay_ms(std::uint32_t attempt) {
    constexpr std::uint32_t kDelays[] = {1, 50, 100, 200};
    constexpr std::uint32_t kSteady = 250;
    return attempt < sizeof kDelays / sizeof kDelays[0] ? kDelays[attempt] : kSteady;
}

// Paces the connection attempts that follow losses. The attempt count that retry_delay_ms
// turns into a delay starts again from "at once" only for a loss after the source had been
// up for kSettledMs: an error that comes back right after every reconnection (a session
// manager that keeps destroying the node, a negotiation that always fails) then climbs to the
// steady pace like a missing daemon does, instead of being retried in a tight loop.
class RetryPacing {
public:
    static constexpr std::int64_t kSettledMs = 3000;

    // A daemon answered at `now_ms`: the source is up from then.
    constexpr void connected(std::int64_t now_ms) {
        up_since_ms_ = now_ms;
        up_ = true;
    }

    // The source was lost at `now_ms`.
    constexpr void lost(std::int64_t now_ms) {
        if (up_ && now_ms - up_since_ms_ >= kSettledMs) {
            attempt_ = 0;
        }
        up_ = false;
    }

    // The delay before the next connection attempt; each call counts one attempt.
    constexpr std::uint32_t next_delay_ms() {
        const std::uint32_t delay = retry_delay_ms(attempt_);
        if (attempt_ < UINT32_MAX) {
            ++attempt_;
        }
        return delay;
    }

private:
    std::int64_t up_since_ms_ = 0;
    bool up_ = false;
    std::uint32_t attempt_ = 0;
};

}  // namespace pelmora::syphon_framework
