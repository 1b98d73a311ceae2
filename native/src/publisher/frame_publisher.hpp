// The publisher thread: the one consumer of the frame channel. It owns the Syphon source
// "Pelmora" and hands it the pictures of the right size in queue order, the newest of those
// waiting at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame_channel.hpp"
#include "video_reports.hpp"

namespace pelmora {

inline constexpr const char* kSourceName = "Pelmora";
inline constexpr std::uint32_t kFrameWidth = 1230;
inline constexpr std::uint32_t kFrameHeight = 1440;
inline constexpr std::size_t kFrameBytes = std::size_t{kFrameWidth} * kFrameHeight * 4;  // 7,084,800

// How long the publisher waits before it creates the source.
inline constexpr std::chrono::milliseconds kPublisherStartDelay{1000};

// The thread body: waits `start_delay`, creates the source, publishes the transparent black
// first frame and then, each time, the newest of the queued buffers until the channel closes.
// Failures are written to standard error; nothing leaves this function.
// `reports` (never null) is told how it stands, for the status line.
void run_frame_publisher(ChannelReceiver receiver, std::chrono::milliseconds start_delay,
                         std::shared_ptr<VideoReports> reports);

}  // namespace pelmora
