// The front-end files stored in the executable, compressed with Brotli at build time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace pelmora::shell {

struct CompressedAsset {
    std::string_view key;       // path from the front-end folder with a leading "/"
    const unsigned char* data;  // Brotli stream
    std::size_t size;           // bytes in data
    std::size_t original_size;  // bytes once decompressed
};

// The table generated from the front-end folder (pelmora_embedded_assets).
std::span<const CompressedAsset> embedded_assets();

}  // namespace pelmora::shell
