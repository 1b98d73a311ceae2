// The frame-sharing framework's server class as its clients see it: its messages with their
// types. The framework image (syphon_framework/) defines them; the
// wrapper sends them.
#pragma once

#include "foundation.hpp"
#include "objc_runtime.hpp"

namespace pelmora::objc {

namespace msg {
inline constexpr Message<"initWithName:device:options:", id(id, id, id)> initWithName;
inline constexpr Message<"publishFrameTexture:onCommandBuffer:imageRegion:flipped:", void(id, id, NSRect, BOOL)>
    publishFrameTexture;
inline constexpr Message<"stop", void()> stop;
}  // namespace msg

}  // namespace pelmora::objc
