// Foundation's pieces that the Syphon wrapper uses, for Linux: geometry passed by value and
// the UTF-8 string class (NSString: alloc, initWithBytes:length:encoding:, and UTF8String,
// which the frame-sharing framework reads).
#pragma once

#include "objc_runtime.hpp"

namespace pelmora::objc {

struct NSPoint {
    double x;
    double y;
};

struct NSSize {
    double width;
    double height;
};

struct NSRect {
    NSPoint origin;
    NSSize size;
};

inline constexpr NSUInteger NSUTF8StringEncoding = 4;

// NSString's messages.
namespace msg {
inline constexpr Message<"initWithBytes:length:encoding:", id(const void*, NSUInteger, NSUInteger)> initWithBytes;
inline constexpr Message<"UTF8String", const char*()> UTF8String;
}  // namespace msg

}  // namespace pelmora::objc
