// Watching our Linux runtime at work: one observer, told of every message, every new instance,
// retain, release and dealloc. Nothing in the program sets one; with none set, the runtime
// pays one atomic load per event.
#pragma once

#include <cstdint>

#include "objc_runtime.hpp"

namespace pelmora::objc {

struct TraceEvent {
    enum class Kind : std::uint8_t { Message, Retain, Release, Dealloc, Create };
    Kind kind;
    id object;
    const char* class_name;  // receiver's class name (for a class: its own name)
    bool to_class;           // the receiver is a class
    const char* selector;    // Message only
    long count_after;        // Retain and Release: the retain count after the change
};

// Called on the thread that does the work. The function must stay callable for as long as it
// is set; nullptr switches observing off.
using TraceObserver = void (*)(const TraceEvent& event);
void objc_setTraceObserver(TraceObserver observer);

}  // namespace pelmora::objc
