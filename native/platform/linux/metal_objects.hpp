// The software Metal device's texture descriptors and textures as C++ objects: their state
// behind Metal's messages, for the device (metal.cpp) and the tests that read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "metal.hpp"
#include "objc_classes.hpp"

namespace pelmora::metal {

// What a descriptor describes and a texture is made with; Metal's defaults to begin with.
struct TextureProperties {
    objc::NSUInteger texture_type = objc::MTLTextureType2D;
    objc::NSUInteger pixel_format = 0;  // MTLPixelFormatInvalid
    objc::NSUInteger width = 1;
    objc::NSUInteger height = 1;
    objc::NSUInteger depth = 1;
    objc::NSUInteger mipmap_level_count = 1;
    objc::NSUInteger sample_count = 1;
    objc::NSUInteger storage_mode = objc::MTLStorageModeShared;
    objc::NSUInteger usage = objc::MTLTextureUsageShaderRead;
};

struct TextureDescriptorObject final : objc::Object, TextureProperties {};

// RGBA8 pixels, rows from the texture's top, bytes_per_row apart.
struct TextureObject final : objc::Object {
    TextureProperties properties;
    std::vector<std::uint8_t> bytes;
    std::size_t bytes_per_row = 0;

    // Whether `region` of mipmap level `level` lies within the texture.
    [[nodiscard]] bool region_fits(const objc::MTLRegion& region, objc::NSUInteger level) const {
        const auto& p = properties;
        return level == 0 && region.origin.z == 0 && region.size.depth == 1 && region.origin.x <= p.width &&
               region.size.width <= p.width - region.origin.x && region.origin.y <= p.height &&
               region.size.height <= p.height - region.origin.y;
    }
};

}  // namespace pelmora::metal
