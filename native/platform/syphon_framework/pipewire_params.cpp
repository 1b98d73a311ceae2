/*
 * Builds the SPA pods that offer a video format and its buffers, and turns the settled format back
 * into plain numbers. When a Format arrives, on_param_changed parses it, compares it with the
 * picture, then answers with the buffers and header pods, both written through one builder.
 * Nothing is kept between calls: the pods lie in the storage behind the caller's builder, so that
 * storage has to outlive their use.
 */
#include "pipewire_params.hpp"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/param.h>
#include <spa/param/video/format-utils.h>

#include <iterator>

namespace pelmora::syphon_framework {

namespace {

// Each list starts with its default, as an enumeration's first value is.
constexpr spa_fraction kCanvasRates[] = {{30, 1},       {60, 1}, {60000, 1001}, {50, 1}, {30, 1},
                                         {30000, 1001}, {25, 1}, {24, 1},       {15, 1}};
constexpr spa_fraction kCameraRates[] = {{30, 1}, {30, 1}, {30000, 1001}, {25, 1}, {24, 1}, {15, 1}};

}  // namespace

const spa_pod* video_format(spa_pod_builder* builder, std::uint32_t index, std::uint32_t width, std::uint32_t height) {
    struct spa_rectangle size = SPA_RECTANGLE(width, height);
    spa_pod_frame object{};
    spa_pod_builder_push_object(builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    // Single values, not choices, so a consumer cannot settle on another size or pixel format. The
    // closing 0 ends the variable argument list.
    spa_pod_builder_add(builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_RGBA),
                        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
    if (index != kVariableRateFormat) {
        // Any index other than 0 and kVariableRateFormat gets the camera list.
        const spa_fraction* rates = index == 0 ? kCanvasRates : kCameraRates;
        const std::uint32_t count = index == 0 ? std::size(kCanvasRates) : std::size(kCameraRates);
        spa_pod_frame choice{};
        // This writes just the key; the choice pushed next becomes its value, so nothing may be
        // written between the two.
        spa_pod_builder_prop(builder, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_builder_push_choice(builder, &choice, SPA_CHOICE_Enum, 0);
        // The first fraction is the default and the rest are the alternatives, which is why 30/1
        // stands twice in each list: index 0 writes nine fractions for eight selectable rates.
        for (std::uint32_t i = 0; i < count; ++i) {
            spa_pod_builder_fraction(builder, rates[i].num, rates[i].denom);
        }
        // Frames close in reverse order: the choice has to end before the object around it does.
        spa_pod_builder_pop(builder, &choice);
    } else {
        // Variable rate, announced as a range whose default is 0/1: a consumer that takes
        // variable rate settles on 0/1, one that asks for a rate outside the enumerations finds
        // it in the range. A bare 0/1 links with GStreamer but not with the browsers.
        struct spa_fraction rate = SPA_FRACTION(0, 1);
        struct spa_fraction rate_min = SPA_FRACTION(0, 1);
        struct spa_fraction rate_max = SPA_FRACTION(1000, 1);
        struct spa_fraction max_default = SPA_FRACTION(30, 1);
        struct spa_fraction max_min = SPA_FRACTION(1, 1);
        struct spa_fraction max_max = SPA_FRACTION(1000, 1);
        // Each range is given as default, minimum, maximum.
        spa_pod_builder_add(builder, SPA_FORMAT_VIDEO_framerate,
                            SPA_POD_CHOICE_RANGE_Fraction(&rate, &rate_min, &rate_max), SPA_FORMAT_VIDEO_maxFramerate,
                            SPA_POD_CHOICE_RANGE_Fraction(&max_default, &max_min, &max_max), 0);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &object));
}

// Asks for 4 buffers and accepts 2 to 8. The size has to fit a signed 32-bit integer: 1920 x 1080
// RGBA has a stride of 7680 and needs 8294400 bytes. The data types are bit positions, hence the
// shifts.
const spa_pod* video_buffers(spa_pod_builder* builder, std::uint32_t stride, std::uint32_t height) {
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(static_cast<int32_t>(stride * height)), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(static_cast<int32_t>(stride)), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
}

// send() stamps the time and sequence number into this block, and skips that step on a buffer
// without one.
const spa_pod* video_header_meta(spa_pod_builder* builder) {
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(static_cast<int32_t>(sizeof(struct spa_meta_header)))));
}

std::optional<VideoFormat> parse_video_format(const spa_pod* format) {
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    if (spa_format_parse(format, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw) {
        return std::nullopt;
    }
    // Zeroed because the parser fills in just the properties it finds.
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(format, &info) < 0) {
        return std::nullopt;
    }
    return VideoFormat{info.format, info.size.width, info.size.height, info.framerate.num, info.framerate.denom};
}

}  // namespace pelmora::syphon_framework
