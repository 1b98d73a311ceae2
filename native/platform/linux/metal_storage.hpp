// What the Linux software Metal device offers beyond Metal's own messages: the texture's pixels
// and command buffers' work, for the frame-sharing stand-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "metal.hpp"

namespace pelmora::metal {

// Read access to a texture's pixels for the frame-sharing stand-in, which publishes them
// from the command buffer's work. Rows run from the texture's row 0 (its top) downwards.
struct TextureStorage {
    const std::uint8_t* bytes;
    std::size_t bytes_per_row;
    std::uint32_t width;
    std::uint32_t height;
};
std::optional<TextureStorage> texture_storage(objc::id texture);

// Encodes work on a command buffer: it runs, in the order encoded, on the thread that sends
// `commit`. False when `command_buffer` is not a command buffer or was already committed.
bool command_buffer_add_work(objc::id command_buffer, std::function<void()> work);

}  // namespace pelmora::metal
