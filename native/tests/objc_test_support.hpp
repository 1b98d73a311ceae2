// What the tests read of our Linux runtime and its stand-in classes, and what they provoke in
// them: retain counts, the objects alive, a hook that sees every message, retain, release and
// dealloc, the getters of Metal's and Foundation's objects that the program never sends, and a
// machine without a default Metal device.
#pragma once

#include <cstddef>
#include <functional>

#include "foundation.hpp"
#include "metal.hpp"
#include "objc_classes.hpp"
#include "objc_runtime.hpp"
#include "objc_trace.hpp"

namespace pelmora::objc {

long objc_retainCount(id object);
// Objects alive now (classes not counted).
std::size_t objc_liveObjectCount();

// Called for every message, retain, release and dealloc, on the thread that does it.
// An empty function switches tracing off.
void objc_setTraceHook(std::function<void(const TraceEvent&)> hook);

// Getters of the stand-in objects, answered from their state (the tests define them on the
// classes before main).
namespace msg {
// MTLTextureDescriptor and MTLTexture
inline constexpr Message<"pixelFormat", NSUInteger()> pixelFormat;
inline constexpr Message<"width", NSUInteger()> width;
inline constexpr Message<"height", NSUInteger()> height;
inline constexpr Message<"textureType", NSUInteger()> textureType;
// MTLTextureDescriptor
inline constexpr Message<"mipmapLevelCount", NSUInteger()> mipmapLevelCount;
inline constexpr Message<"sampleCount", NSUInteger()> sampleCount;
// MTLTexture
inline constexpr Message<"storageMode", NSUInteger()> storageMode;
inline constexpr Message<"usage", NSUInteger()> usage;
inline constexpr Message<"getBytes:bytesPerRow:fromRegion:mipmapLevel:", void(void*, NSUInteger, MTLRegion, NSUInteger)>
    getBytes;
// NSString
inline constexpr Message<"length", NSUInteger()> length;
}  // namespace msg

}  // namespace pelmora::objc

namespace pelmora::metal {

// Makes the machine have no default device (false) or have one again (true): while there is
// none, MTLCreateSystemDefaultDevice answers nil for the whole test process.
void set_default_device_available(bool available);

}  // namespace pelmora::metal
