// What the video source offers, held against what consumers ask for, the way the daemon
// negotiates a link: the consumer's filter intersected with the offer, then fixated (each
// remaining choice takes its default). No daemon needed.
#include <gtest/gtest.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/filter.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "pipewire_params.hpp"
#include "repeat_pace.hpp"

namespace pelmora::syphon_framework {
namespace {

// Runs each consumer request in a table through SPA's own filter and fixate calls and checks the
// rate that comes out, then checks the repeat interval computed from a rate. A request becomes a
// filter pod, is matched with the offer from video_format and is read back by parse_video_format.
// Offer and filter share this one size, so a row's outcome turns on its frame rate. The second
// table feeds its rates straight to repeat_interval_ms.
constexpr std::uint32_t kWidth = 1230;
constexpr std::uint32_t kHeight = 1440;

// Compared field by field, so 30000/1001 must come back exactly and not as a rounded 29.97. A
// numerator of 0 means variable rate.
struct Rate {
    std::uint32_t num;
    std::uint32_t denom;
};

// What a consumer asks of the frame rate.
struct Request {
    // Anything leaves the rate property out of the filter, so the offer's own choice passes
    // through. Only Range puts min and max into the pod.
    enum Kind { Anything, Fixed, Range } kind;
    Rate value;  // Fixed: the rate; Range: its default
    Rate min;
    Rate max;
};

const spa_pod* consumer_filter(spa_pod_builder* b, const Request& request) {
    spa_rectangle size = SPA_RECTANGLE(kWidth, kHeight);
    spa_pod_frame frame{};
    spa_pod_builder_push_object(b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    // The final 0 ends the variadic key/value list. The object stays open until the pop, so a
    // later call can still add the rate.
    spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_RGBA),
                        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
    spa_fraction value = SPA_FRACTION(request.value.num, request.value.denom);
    spa_fraction min = SPA_FRACTION(request.min.num, request.min.denom);
    spa_fraction max = SPA_FRACTION(request.max.num, request.max.denom);
    if (request.kind == Request::Fixed) {
        spa_pod_builder_add(b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&value), 0);
    } else if (request.kind == Request::Range) {
        spa_pod_builder_add(b, SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&value, &min, &max), 0);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &frame));
}

// The rate a link settles on, or nothing when the two have no common format.
std::optional<Rate> negotiate(const Request& request) {
    std::array<std::uint8_t, 4096> storage{};
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
    const spa_pod* filter = consumer_filter(&b, request);
    // The first entry, in the offer's order, that the request allows.
    spa_pod* result = nullptr;
    for (std::uint32_t i = 0; i < kVideoFormatCount && result == nullptr; ++i) {
        const spa_pod* offer = video_format(&b, i, kWidth, kHeight);
        if (spa_pod_filter(&b, &result, offer, filter) < 0) {
            result = nullptr;
        }
    }
    if (result == nullptr) {
        return std::nullopt;
    }
    spa_pod_fixate(result);
    const std::optional<VideoFormat> format = parse_video_format(result);
    EXPECT_TRUE(format.has_value());
    if (!format) {
        return std::nullopt;
    }
    EXPECT_EQ(format->width, kWidth);
    EXPECT_EQ(format->height, kHeight);
    EXPECT_EQ(format->format, std::uint32_t{SPA_VIDEO_FORMAT_RGBA});
    const Rate rate{format->rate_num, format->rate_denom};
    return rate;
}

struct NegotiationRow {
    const char* name;
    Request request;
    std::optional<Rate> settles_on;  // nothing: the link fails
};

void PrintTo(const NegotiationRow& row, std::ostream* out) { *out << row.name; }

class Negotiation : public ::testing::TestWithParam<NegotiationRow> {};

TEST_P(Negotiation, SettlesOnTheRateOrFails) {
    const NegotiationRow& row = GetParam();
    const std::optional<Rate> rate = negotiate(row.request);
    // Has to stop the test on a mismatch, because the checks below read settles_on whenever a rate
    // came back.
    ASSERT_EQ(rate.has_value(), row.settles_on.has_value());
    if (rate) {
        EXPECT_EQ(rate->num, row.settles_on->num);
        EXPECT_EQ(rate->denom, row.settles_on->denom);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Negotiation,
    ::testing::Values(
        // GStreamer's pipewiresrc with no rate in its caps: the first entry's default, as a
        // real camera gives it.
        NegotiationRow{"NoRateAskedIsThirty", {Request::Anything, {}, {}, {}}, Rate{30, 1}},
        // Changes only: the variable entry.
        NegotiationRow{"VariableAsked", {Request::Fixed, {0, 1}, {}, {}}, Rate{0, 1}},
        NegotiationRow{"Fixed60", {Request::Fixed, {60, 1}, {}, {}}, Rate{60, 1}},
        NegotiationRow{"Fixed50", {Request::Fixed, {50, 1}, {}, {}}, Rate{50, 1}},
        NegotiationRow{"Fixed30", {Request::Fixed, {30, 1}, {}, {}}, Rate{30, 1}},
        NegotiationRow{"Fixed25", {Request::Fixed, {25, 1}, {}, {}}, Rate{25, 1}},
        NegotiationRow{"FixedNtsc", {Request::Fixed, {30000, 1001}, {}, {}}, Rate{30000, 1001}},
        NegotiationRow{"FixedNtsc60", {Request::Fixed, {60000, 1001}, {}, {}}, Rate{60000, 1001}},
        // Not enumerated: found in the variable entry's range.
        NegotiationRow{"Fixed12", {Request::Fixed, {12, 1}, {}, {}}, Rate{12, 1}},
        NegotiationRow{"Fixed1000", {Request::Fixed, {1000, 1}, {}, {}}, Rate{1000, 1}},
        // A browser's camera capture that found no rate asks for 1/1 to 30/1, preferring 30/1.
        NegotiationRow{"BrowserRange1To30", {Request::Range, {30, 1}, {1, 1}, {30, 1}}, Rate{30, 1}},
        // OBS's camera source with no rate chosen asks for 0/1 to 360/1 with its canvas rate
        // as the default; the daemon keeps the source's default, as with a real camera.
        NegotiationRow{"ObsNoRateChosen", {Request::Range, {60, 1}, {0, 1}, {360, 1}}, Rate{30, 1}},
        NegotiationRow{"Fixed2000IsTooFast", {Request::Fixed, {2000, 1}, {}, {}}, std::nullopt}),
    [](const ::testing::TestParamInfo<NegotiationRow>& row) { return std::string(row.param.name); });

struct RepeatRow {
    const char* name;
    Rate rate;
    std::int64_t interval_ms;  // 0: no repeats
};

void PrintTo(const RepeatRow& row, std::ostream* out) { *out << row.name; }

class Repeat : public ::testing::TestWithParam<RepeatRow> {};

TEST_P(Repeat, IntervalFollowsTheNegotiatedRate) {
    const RepeatRow& row = GetParam();
    EXPECT_EQ(repeat_interval_ms(row.rate.num, row.rate.denom), row.interval_ms);
}

// The interval is 1000 * denom / num, rounded up so that repeats don't outrun the rate: 30/1 gives
// 33.3, so 34, while 25/1 is exactly 40. At 1000/1 the result would be 1 ms and is raised to the
// minimum. A zero numerator or denominator gives 0. The last row needs 64-bit arithmetic, as
// 4000000000 * 1000 overflows 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, Repeat,
    ::testing::Values(RepeatRow{"VariableRepeatsNothing", {0, 1}, 0}, RepeatRow{"ZeroDenominator", {30, 0}, 0},
                      RepeatRow{"One", {1, 1}, 1000}, RepeatRow{"TwentyFive", {25, 1}, 40},
                      RepeatRow{"ThirtyRoundsUp", {30, 1}, 34}, RepeatRow{"NtscRoundsUp", {30000, 1001}, 34},
                      RepeatRow{"OneInTen", {1, 10}, 10000}, RepeatRow{"SixtyTwoAtMostSixtyish", {62, 1}, 17},
                      RepeatRow{"ThousandClamped", {1000, 1}, kMinRepeatIntervalMs},
                      RepeatRow{"LargeDenominator", {1, 4000000000U}, 4000000000000}),
    [](const ::testing::TestParamInfo<RepeatRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pelmora::syphon_framework
