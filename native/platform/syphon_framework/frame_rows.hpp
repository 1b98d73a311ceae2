// Which texture rows a published region covers, and in which order they go out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pelmora::syphon_framework {

// A picture as rows in memory: the first row to send and the distance to the next one
// (negative when the rows are read upwards).
struct FrameRows {
    const std::uint8_t* first_row;
    std::ptrdiff_t row_step;
    std::uint32_t width;   // pixels of 4 bytes
    std::uint32_t height;  // rows
};

// The region x, y, width, height (in pixels, whole numbers) of a texture whose `height` rows
// of `bytes_per_row` bytes start at `bytes`, as it is sent with its top row first.
//
// `flipped` says how the texture's rows relate to the picture: flipped (top-left origin, as a
// Metal texture filled by replaceRegion from top-down data) means row 0 is the top of the
// picture and y counts rows down from it; not flipped (bottom-left origin) means row 0 is
// the bottom and y counts rows up. Either way y indexes texture rows; only the direction in
// which they are sent differs. A region that is empty, fractional or not inside the texture
// gives nullopt.
std::optional<FrameRows> region_rows(const std::uint8_t* bytes, std::size_t bytes_per_row, std::uint32_t width,
                                     std::uint32_t height, double x, double y, double region_width,
                                     double region_height, bool flipped);

// Copies the rows into `target`, top row first, `target_stride` bytes apart.
void copy_rows(const FrameRows& rows, std::uint8_t* target, std::size_t target_stride);

}  // namespace pelmora::syphon_framework
