// The SPA parameter objects of the video source, in a file of their own: the SPA builder
// macros use compound literals, a C feature that C++ compilers take only as an extension, so
// pipewire_params.cpp is built with -Wno-pedantic and nothing else needs to be.
#pragma once

#include <spa/pod/builder.h>

#include <cstdint>
#include <optional>

namespace pelmora::syphon_framework {

// EnumFormat: RGBA at exactly width x height, variable frame rate (a range whose default is 0/1).
const spa_pod* video_format(spa_pod_builder* builder, std::uint32_t width, std::uint32_t height);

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
