// Which rows a published region covers and in which order they leave: the picture must
// reach consumers top row first whatever the texture's row order.
#include "frame_rows.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace pelmora::syphon_framework {
namespace {

// A 3 x 4 texture whose pixel (x, row) holds x in byte 0 and the row in byte 1.
std::vector<std::uint8_t> texture_3x4() {
    std::vector<std::uint8_t> bytes(3 * 4 * 4);
    for (std::uint8_t row = 0; row < 4; ++row) {
        for (std::uint8_t x = 0; x < 3; ++x) {
            std::uint8_t* pixel = &bytes[(row * 3 + x) * 4];
            pixel[0] = x;
            pixel[1] = row;
            pixel[2] = 0xAB;
            pixel[3] = static_cast<std::uint8_t>(row * 16 + x);
        }
    }
    return bytes;
}

// The texture rows, in the order they come out.
std::vector<int> rows_sent(const std::vector<std::uint8_t>& texture, double x, double y, double w, double h,
                           bool flipped) {
    auto rows = region_rows(texture.data(), 12, 3, 4, x, y, w, h, flipped);
    if (!rows) {
        return {-1};
    }
    std::vector<std::uint8_t> out(std::size_t{rows->width} * 4 * rows->height);
    copy_rows(*rows, out.data(), std::size_t{rows->width} * 4);
    std::vector<int> order;
    for (std::uint32_t r = 0; r < rows->height; ++r) {
        const std::uint8_t* first = &out[r * rows->width * 4];
        order.push_back(first[1]);
        EXPECT_EQ(first[0], static_cast<std::uint8_t>(x));  // left edge of the region
    }
    return order;
}

TEST(RegionRows, Table) {
    const auto texture = texture_3x4();
    struct Row {
        const char* what;
        double x, y, w, h;
        bool flipped;
        std::vector<int> expected;
    };
    const Row rows[] = {
        {"flipped: row 0 is the top and goes first", 0, 0, 3, 4, true, {0, 1, 2, 3}},
        {"not flipped: row 0 is the bottom and goes last", 0, 0, 3, 4, false, {3, 2, 1, 0}},
        {"flipped part", 1, 1, 2, 2, true, {1, 2}},
        {"not flipped part", 1, 1, 2, 2, false, {2, 1}},
        {"empty", 0, 0, 0, 4, true, {-1}},
        {"wider than the texture", 1, 0, 3, 4, true, {-1}},
        {"below the texture", 0, 3, 3, 2, true, {-1}},
        {"fractional", 0, 0, 2.5, 4, true, {-1}},
        {"negative", -1, 0, 3, 4, true, {-1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(rows_sent(texture, row.x, row.y, row.w, row.h, row.flipped), row.expected);
    }
}

TEST(CopyRows, WholeFlippedTextureIsByteExactIncludingAlpha) {
    const auto texture = texture_3x4();
    auto rows = region_rows(texture.data(), 12, 3, 4, 0, 0, 3, 4, true);
    ASSERT_TRUE(rows.has_value());
    std::vector<std::uint8_t> out(texture.size());
    copy_rows(*rows, out.data(), 12);
    EXPECT_EQ(out, texture);
}

TEST(CopyRows, HonoursTheTargetStride) {
    const auto texture = texture_3x4();
    auto rows = region_rows(texture.data(), 12, 3, 4, 0, 0, 3, 2, true);
    ASSERT_TRUE(rows.has_value());
    std::vector<std::uint8_t> out(2 * 16, 0xEE);
    copy_rows(*rows, out.data(), 16);
    EXPECT_TRUE(std::equal(texture.begin(), texture.begin() + 12, out.begin()));
    EXPECT_EQ(out[12], 0xEE);  // padding untouched
    EXPECT_TRUE(std::equal(texture.begin() + 12, texture.begin() + 24, out.begin() + 16));
}

}  // namespace
}  // namespace pelmora::syphon_framework
