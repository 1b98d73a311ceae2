// The Objective-C facade the Syphon wrapper talks to: ids, selectors registered once, classes
// found by name, typed message sends, retain and release, and an owning reference. On Linux
// it is served by our own small runtime (linux/objc_runtime.cpp), one shared library
// (libpelmora_objc.so) so that the executable and every framework image loaded into the
// process see the same classes; on the Mac the same names map onto the system's runtime.
// Defining classes (the stand-ins) is in linux/objc_classes.hpp, observing in linux/objc_trace.hpp.
//
// Every message the code sends or defines is declared once with its types, as a `Message`
// (see the end of this file; Metal's in metal.hpp, Foundation's in foundation.hpp, the
// frame-sharing server's in syphon_messages.hpp). A send then reads
// `msg::newCommandQueue(device)`: the runtime returns the method's implementation, which is
// called through the declared function type, so structures such as NSRect or MTLRegion travel
// by value under the platform's ordinary calling convention, and an argument of another type
// does not compile.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace pelmora::objc {

struct Object;
struct Selector;

using id = Object*;
using Class = Object*;  // classes are objects: class methods are messages to them
using SEL = const Selector*;
using IMP = void (*)();
using BOOL = signed char;
using NSUInteger = unsigned long;
using NSInteger = long;

inline constexpr BOOL YES = 1;
inline constexpr BOOL NO = 0;
inline constexpr id nil = nullptr;

// --- The facade the wrapper uses -----------------------------------------------------------

// The class registered under `name`, or nil when no loaded image defines it.
Class objc_getClass(const char* name);

// The one selector for `name`; the same pointer for the same text, for the whole process.
SEL sel_registerName(const char* name);
const char* sel_getName(SEL selector);

// A selector name as a template argument, so that each selector is registered once, on
// first use: `sel<"newCommandQueue">()`.
template <std::size_t N>
struct SelectorName {
    char text[N];
    constexpr SelectorName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT
};

template <SelectorName Name>
SEL sel() {
    static const SEL selector = sel_registerName(Name.text);
    return selector;
}

// The implementation that `receiver` runs for `selector`: an instance method for an
// instance, a class method for a class (both searched up the superclass chain). An unknown
// selector ends the process with a message, as an unrecognised selector does on the platform.
IMP objc_msg_lookup(id receiver, SEL selector);

id objc_retain(id object);     // nil passes through
void objc_release(id object);  // nil is ignored; the last release destroys the object

// Sends `selector` to `receiver` with `args`, called as the types of `args` say: the untyped
// primitive under `Message`, for the runtime's own tests of messages nobody declares. A
// message to nil does nothing and yields a zero value, as on the platform.
template <class R, class... Args>
R msg_send(id receiver, SEL selector, Args... args) {
    if (receiver == nil) {
        if constexpr (std::is_void_v<R>) {
            return;
        } else {
            return R{};
        }
    }
    auto imp = reinterpret_cast<R (*)(id, SEL, Args...)>(objc_msg_lookup(receiver, selector));
    return imp(receiver, selector, args...);
}

// A message with its result and parameter types, declared once for everyone who sends it or
// defines a method for it:
//
//   inline constexpr Message<"setWidth:", void(NSUInteger)> setWidth;
//   msg::setWidth(descriptor, NSUInteger{width});          // send
//   define(msg::setWidth, cls, &set_width);                 // void set_width(id, SEL, NSUInteger)
//                                                           // (linux/objc_classes.hpp)
//
// The arguments must have exactly the declared types: an int where the method takes an
// NSUInteger, or a pointer of another type, is a compile error instead of a call that passes
// the wrong width or reads the wrong register.
template <SelectorName Name, class Signature>
struct Message;

template <SelectorName Name, class R, class... Params>
struct Message<Name, R(Params...)> {
    using Implementation = R (*)(id, SEL, Params...);

    static SEL selector() { return sel<Name>(); }

    template <class... Args>
        requires(sizeof...(Args) == sizeof...(Params)) && (std::is_same_v<Args, Params> && ...)
    R operator()(id receiver, Args... args) const {
        return msg_send<R, Params...>(receiver, selector(), args...);
    }
};

// The root class's messages.
namespace msg {
inline constexpr Message<"alloc", id()> alloc;
inline constexpr Message<"new", id()> new_;  // `new` is a C++ keyword
inline constexpr Message<"init", id()> init;
}  // namespace msg

// An owning reference: copying retains, destruction releases.
class Ref {
public:
    Ref() = default;
    static Ref retain(id object) { return Ref(objc_retain(object)); }
    // Takes over a reference the caller owns (from alloc/init, new..., copy).
    static Ref adopt(id object) { return Ref(object); }
    Ref(const Ref& other) : object_(objc_retain(other.object_)) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nil)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { objc_release(object_); }
    [[nodiscard]] id get() const { return object_; }
    // Hands the reference on: the caller releases it.
    [[nodiscard]] id release() noexcept { return std::exchange(object_, nil); }
    explicit operator bool() const { return object_ != nil; }

private:
    explicit Ref(id object) : object_(object) {}
    id object_ = nil;
};

}  // namespace pelmora::objc
