// The frame-sharing framework's server class as its clients see it: its messages with their
// types. The framework image (syphon_framework/) defines them; the
// wrapper sends them.
#pragma once

#include "foundation.hpp"
#include "objc_runtime.hpp"

namespace pelmora::objc {

using StateObserver = void (*)(void* context);

namespace msg {
inline constexpr Message<"initWithName:device:options:", id(id, id, id)> initWithName;
inline constexpr Message<"publishFrameTexture:onCommandBuffer:imageRegion:flipped:", void(id, id, NSRect, BOOL)>
    publishFrameTexture;
inline constexpr Message<"stop", void()> stop;
// Whether any client takes the source: a property of the framework's server on every platform.
inline constexpr Message<"hasClients", BOOL()> hasClients;
// The Linux stand-in's own additions, for the status line: how many programs take the source,
// whether the system's video service (PipeWire) answers, and whether a program has held every
// picture it took for a while, giving none back. The macOS framework has none of them.
inline constexpr Message<"clientCount", NSUInteger()> clientCount;
inline constexpr Message<"isConnected", BOOL()> isConnected;
inline constexpr Message<"picturesHeld", BOOL()> picturesHeld;
// `observer(context)` is called, on a thread of the framework's, after each change of the
// answers above; nullptr stops it.
inline constexpr Message<"setStateObserver:context:", void(StateObserver, void*)> setStateObserver;
}  // namespace msg

}  // namespace pelmora::objc
