// The status line's text: what the video is doing, from one snapshot of its sources. Pure, so
// that a table of cases checks every text.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "video_sources.hpp"

namespace pelmora {

struct VideoSnapshot {
    ListenerState listener = ListenerState::Starting;
    PublisherState publisher = PublisherState::Starting;
    // From the source's own report, while it is Publishing: the video service (PipeWire)
    // answers, and how many programs take the video.
    bool output_connected = true;
    std::uint32_t consumers = 0;
    // The display page's web process ended and its page is being loaded again.
    bool display_reloading = false;
    // A change went to the display page more than BehindClock::kLimitNs ago and no picture
    // has gone out since.
    bool behind = false;
};

// One line of Spanish text. When several things hold, the one that explains the most wins:
// no video for the whole run (the operator must act), then PipeWire gone, then the display
// page loading again, then the video behind, then the consumers.
std::string status_text(const VideoSnapshot& snapshot);

// Changes sent to the display page against pictures gone out: the video is behind when a
// change is older than the limit and no picture has gone out since it was sent.
class BehindClock {
public:
    static constexpr std::int64_t kLimitNs = 2'000'000'000;
    // More changes than this waiting at once are not kept: the oldest decide.
    static constexpr std::size_t kMaxPending = 1024;

    void change_sent(std::int64_t at_ns);
    // `last_picture_ns`: when the latest picture went out (0: none yet).
    bool behind(std::int64_t now_ns, std::int64_t last_picture_ns);
    // When the oldest change still waiting for a picture turns late; none when none waits.
    std::optional<std::int64_t> late_at_ns() const;

private:
    std::deque<std::int64_t> pending_;  // changes with no picture out after them, oldest first
};

}  // namespace pelmora
