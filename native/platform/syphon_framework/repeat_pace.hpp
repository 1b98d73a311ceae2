// How often the current picture goes out again while nothing changes. Pure, so that the
// rates a consumer may negotiate can be checked in a table.
#pragma once

#include <cstdint>

namespace pelmora::syphon_framework {

// Repeats never come closer than this: a consumer may ask for up to 1000/1.
inline constexpr std::int64_t kMinRepeatIntervalMs = 16;

// A consumer that negotiated a rate above zero reads the source as a camera: it waits for
// pictures at that rate, and a browser that sends the camera on over WebRTC gives its peers
// nothing without a steady stream. It gets the current picture again every 1/rate (rounded
// up to whole milliseconds). A variable rate (0/1) gets changes only: 0, no repeats.
constexpr std::int64_t repeat_interval_ms(std::uint32_t num, std::uint32_t denom) {
    if (num == 0 || denom == 0) {
        return 0;
    }
    const std::uint64_t ms = (std::uint64_t{denom} * 1000 + num - 1) / num;
    return ms < kMinRepeatIntervalMs ? kMinRepeatIntervalMs : static_cast<std::int64_t>(ms);
}

}  // namespace pelmora::syphon_framework
