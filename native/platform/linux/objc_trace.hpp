// What tests read of our Linux runtime and provoke in it: retain counts, the objects alive,
// and a hook that sees every message, retain, release and dealloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "objc_runtime.hpp"

namespace pelmora::objc {

long objc_retainCount(id object);
// Objects alive now (classes not counted).
std::size_t objc_liveObjectCount();

struct TraceEvent {
    enum class Kind : std::uint8_t { Message, Retain, Release, Dealloc };
    Kind kind;
    id object;
    const char* class_name;  // receiver's class name (for a class: its own name)
    bool to_class;           // the receiver is a class
    const char* selector;    // Message only
    long count_after;        // Retain and Release: the retain count after the change
};
// Called for every message, retain, release and dealloc, on the thread that does it.
// An empty function switches tracing off.
void objc_setTraceHook(std::function<void(const TraceEvent&)> hook);

}  // namespace pelmora::objc
