// The SPA parameter objects of the video source, in a file of their own: the SPA builder
// macros use compound literals, a C feature that C++ compilers take only as an extension, so
// pipewire_params.cpp is built with -Wno-pedantic and nothing else needs to be.
#pragma once

#include <spa/pod/builder.h>

#include <cstdint>
#include <optional>

namespace pelmora::syphon_framework {

// The EnumFormat entries, RGBA at exactly width x height, in the order a consumer that takes
// the first entry it can should meet them, as a real camera lists them:
//   0. the rates of a streaming canvas, an enumeration whose default is 30/1 (60/1 its highest);
//   1. the rates of an ordinary camera, an enumeration whose default and highest is 30/1;
//   2. a variable rate, a range whose default is 0/1 (changes only).
// Camera clients that list only fixed or enumerated rates (OBS Studio's camera source) show
// the first two; one that takes an entry's highest rate (a browser's camera capture) finds
// 30/1 for a page that asks for no rate and 60/1 for one that asks for it.
inline constexpr std::uint32_t kVideoFormatCount = 3;
inline constexpr std::uint32_t kVariableRateFormat = 2;
const spa_pod* video_format(spa_pod_builder* builder, std::uint32_t index, std::uint32_t width, std::uint32_t height);

// Buffers (shared memory the consumer maps, one block of stride x height) and a Header meta.
const spa_pod* video_buffers(spa_pod_builder* builder, std::uint32_t stride, std::uint32_t height);
const spa_pod* video_header_meta(spa_pod_builder* builder);

// What a negotiated Format says. A rate of 0/1 is variable.
struct VideoFormat {
    std::uint32_t format = 0;  // spa_video_format
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t rate_num = 0;
    std::uint32_t rate_denom = 1;
};

// The raw video format that `format` fixes, or nothing when it is not raw video.
std::optional<VideoFormat> parse_video_format(const spa_pod* format);

}  // namespace pelmora::syphon_framework
