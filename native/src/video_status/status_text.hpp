// The status line's text and mark: what the video is doing, from one snapshot of its
// sources. Pure, so that a table of cases checks every text.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "status_mark.hpp"

namespace pelmora {

enum class ListenerState : std::uint8_t {
    Starting,    // the accept thread has not bound yet
    Listening,   // 127.0.0.1:45300 is ours
    BindFailed,  // another program holds the port: no picture can reach the publisher
};

enum class PublisherState : std::uint8_t {
    Starting,          // the publisher waits before it creates the source
    Publishing,        // the source exists
    NoPipeWire,        // the source could not be created (no PipeWire at start)
    FrameworkMissing,  // the frame-sharing library is missing
    Ended,             // the frame channel closed: the source was withdrawn
};

struct VideoSnapshot {
    ListenerState listener = ListenerState::Starting;
    PublisherState publisher = PublisherState::Starting;
    // From the source's own report, while it is Publishing: the video service (PipeWire)
    // answers, and how many programs take the video.
    bool output_connected = true;
    std::uint32_t consumers = 0;
    // A program that takes the video has kept every picture it took for a while.
    bool pictures_held = false;
    // The display page's web process ended and its page is being loaded again.
    bool display_reloading = false;
    // A change has waited for the video longer than BehindClock::kLimitNs.
    bool behind = false;
};

struct VideoStatus {
    std::string text;  // one line of Spanish, speaking to the operator as the pages do ("tú")
    // How to take it: Act, no video for this run until the operator does something; Passing,
    // trouble or a wait that ends by itself; Ok, programs take the video.
    shell::StatusMark mark;
};

// When several things hold, the one that explains the most wins: no video for the whole run
// (the operator must act), then PipeWire gone, then the display page loading again, then the
// video behind, then a program holding the pictures, then the consumers.
VideoStatus video_status(const VideoSnapshot& snapshot);

// Changes sent to the display page against pictures on air: the video is behind while a
// change sent more than kLimitNs ago is on no picture on air yet.
//
// Which pictures carry a change: every picture is a whole board, drawn from the newest change
// the page had when it drew it, and the page sends its pictures one after another, in order.
// A picture carries a change when its upload began at the listener after that change was
// delivered to the page; it then carries every change before it as well. A picture that merely
// goes on air after a change proves nothing: it may be an older board that was already on its
// way (drawn, queued in the page, read by the listener, or waiting for the publisher). Boards
// the page skips in favour of a newer one are never missed either: the newer board's picture
// carries them. So older pictures going out answer only the changes they carry: while the
// newest change has not reached the video, the line says behind once the oldest change still
// waiting is older than the limit, and no longer once the newest change is on air (or once
// every change still waiting is younger than the limit again).
//
// The one case this misjudges: a board the page drew just before it handled the newest change,
// whose upload reached the listener only after that change was delivered, counts as carrying
// it, although only the page's next picture does. Telling them apart takes the page saying
// which change each picture carries.
class BehindClock {
public:
    static constexpr std::int64_t kLimitNs = 2'000'000'000;
    // Changes waiting at once beyond this are not all kept: the newest replaces the newest
    // kept, so that the oldest still says when the video fell behind and the newest when it
    // caught up.
    static constexpr std::size_t kMaxPending = 1024;

    // A change was delivered to the display page at `at_ns`.
    void change_sent(std::int64_t at_ns);
    // A picture went on air whose upload began at the listener at `began_ns`.
    void picture_on_air(std::int64_t began_ns);
    bool behind(std::int64_t now_ns) const;
    // When the oldest change still waiting turns late; none when none waits.
    std::optional<std::int64_t> late_at_ns() const;
    // How many changes still wait for a picture on air (those kept).
    std::size_t waiting() const { return pending_.size(); }

private:
    std::deque<std::int64_t> pending_;  // when each change still waiting was sent, oldest first
};

}  // namespace pelmora
