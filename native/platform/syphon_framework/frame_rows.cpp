/*
 * Describes a region of a 4-byte-per-pixel texture as a start pointer, a signed row step and a
 * size, then copies rows so described into a buffer, which turns bottom-up pictures over during
 * the copy itself.
 */
#include "frame_rows.hpp"

#include <cmath>
#include <cstring>

namespace pelmora::syphon_framework {
namespace {

// A whole number of pixels within [0, limit], or nullopt.
std::optional<std::uint32_t> whole(double value, std::uint32_t limit) {
    // NaN, infinities and out-of-range values must go before the cast, which is undefined for
    // them.
    if (!std::isfinite(value) || value < 0 || value > limit || std::floor(value) != value) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<FrameRows> region_rows(const std::uint8_t* bytes, std::size_t bytes_per_row, std::uint32_t width,
                                     std::uint32_t height, double x, double y, double region_width,
                                     double region_height, bool flipped) {
    const auto left = whole(x, width);
    const auto top = whole(y, height);
    const auto columns = whole(region_width, width);
    const auto rows = whole(region_height, height);
    // Subtracting cannot wrap because left <= width and top <= height; a sum such as left +
    // columns could.
    if (bytes == nullptr || !left || !top || !columns || !rows || *columns == 0 || *rows == 0 ||
        *columns > width - *left || *rows > height - *top) {
        return std::nullopt;
    }
    const std::uint8_t* start = bytes + std::size_t{*left} * 4;
    const auto stride = static_cast<std::ptrdiff_t>(bytes_per_row);
    if (flipped) {
        return FrameRows{start + std::size_t{*top} * bytes_per_row, stride, *columns, *rows};
    }
    // With top 2, 3 rows and 100 bytes per row, this starts at byte 400 and steps -100: rows 4, 3,
    // 2.
    return FrameRows{start + (std::size_t{*top} + *rows - 1) * bytes_per_row, -stride, *columns, *rows};
}

void copy_rows(const FrameRows& rows, std::uint8_t* target, std::size_t target_stride) {
    const std::size_t row_bytes = std::size_t{rows.width} * 4;
    // A negative step never matches, so upward reads always take the loop.
    if (rows.row_step == static_cast<std::ptrdiff_t>(row_bytes) && target_stride == row_bytes) {
        std::memcpy(target, rows.first_row, row_bytes * rows.height);
        return;
    }
    const std::uint8_t* source = rows.first_row;
    for (std::uint32_t row = 0; row < rows.height; ++row) {
        // Padding between target rows is left untouched.
        std::memcpy(target + row * target_stride, source, row_bytes);
        source += rows.row_step;
    }
}

}  // namespace pelmora::syphon_framework
