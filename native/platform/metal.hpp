// Metal's pieces that the Syphon wrapper uses: the default device, its command queue, texture
// descriptors, shared-storage RGBA textures and command buffers. On Linux a software device
// of ours serves them (linux/metal.cpp; what the stand-in framework reads of it is in
// linux/metal_storage.hpp).
#pragma once

#include "objc_runtime.hpp"

namespace pelmora::objc {

struct MTLOrigin {
    NSUInteger x;
    NSUInteger y;
    NSUInteger z;
};

struct MTLSize {
    NSUInteger width;
    NSUInteger height;
    NSUInteger depth;
};

struct MTLRegion {
    MTLOrigin origin;
    MTLSize size;
};

inline constexpr NSUInteger MTLPixelFormatRGBA8Unorm = 70;
inline constexpr NSUInteger MTLStorageModeShared = 0;
inline constexpr NSUInteger MTLTextureUsageShaderRead = 1;
inline constexpr NSUInteger MTLTextureType2D = 2;

// The system's default device as an owned reference, or nil when the machine has none. A C
// function, as Metal's own is.
extern "C" id MTLCreateSystemDefaultDevice();

// Metal's messages, with the types Metal declares them with.
namespace msg {
// MTLDevice
inline constexpr Message<"newCommandQueue", id()> newCommandQueue;
inline constexpr Message<"newTextureWithDescriptor:", id(id)> newTextureWithDescriptor;
// MTLCommandQueue, MTLCommandBuffer
inline constexpr Message<"commandBuffer", id()> commandBuffer;
inline constexpr Message<"commit", void()> commit;
// MTLTextureDescriptor
inline constexpr Message<"setPixelFormat:", void(NSUInteger)> setPixelFormat;
inline constexpr Message<"setWidth:", void(NSUInteger)> setWidth;
inline constexpr Message<"setHeight:", void(NSUInteger)> setHeight;
inline constexpr Message<"setStorageMode:", void(NSUInteger)> setStorageMode;
inline constexpr Message<"setUsage:", void(NSUInteger)> setUsage;
// MTLTexture contents
inline constexpr Message<"replaceRegion:mipmapLevel:withBytes:bytesPerRow:",
                         void(MTLRegion, NSUInteger, const void*, NSUInteger)>
    replaceRegion;
}  // namespace msg

}  // namespace pelmora::objc
