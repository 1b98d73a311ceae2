// Defining classes in our Linux runtime: what the stand-in frameworks (Metal, Foundation, the
// frame-sharing server) and the tests need, and the wrapper never uses. The Mac build has no
// such file: its classes come from the system.
#pragma once

#include <atomic>

#include "objc_runtime.hpp"

namespace pelmora::objc {

// Every object the runtime hands out. Instances of stand-in classes derive from it and keep
// their state as C++ members; the virtual destructor is their dealloc.
struct Object {
    Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object();

    Class isa = nullptr;
    std::atomic<long> retain_count{1};
};

// Makes a new, uninitialised instance for `alloc`. The result has a retain count of 1.
using Allocator = id (*)(Class cls);

// Registers a class under `name` (replacing nothing: a second registration of a known name
// returns nil). `superclass` may be nil for a root class; `allocate` may be nil to inherit.
Class objc_registerClass(const char* name, Class superclass, Allocator allocate);
// Withdraws a class, as when the image that defines it is unloaded.
void objc_unregisterClass(Class cls);

// Sets an instance (or class) method and returns the implementation it replaces, or nullptr.
IMP class_replaceMethod(Class cls, SEL selector, IMP imp);
IMP class_replaceClassMethod(Class cls, SEL selector, IMP imp);

// The object's own class, for C++ access to stand-in state; nullptr when it is not a T.
template <class T>
T* object_cast(id object) {
    return dynamic_cast<T*>(object);
}

// The receiver of a method of a class whose instances are T: the runtime dispatched on the
// class, so the object is one.
template <class T>
T& self_of(id self) {
    return *static_cast<T*>(self);
}

// Makes a newly constructed object an instance of `cls` (its isa) and returns it.
id objc_constructInstance(Object* object, Class cls);

// Allocates a T (a subclass of Object) as an instance of `cls`.
template <class T>
id objc_createInstance(Class cls) {
    return objc_constructInstance(new T(), cls);
}

// A function of the method type (self, selector, arguments...) as an entry of a method table.
template <class R, class... Args>
IMP to_imp(R (*fn)(id, SEL, Args...)) {
    return reinterpret_cast<IMP>(fn);
}

// Sets the instance method (or, for a class, the class method) for a declared message;
// returns the one replaced.
template <SelectorName Name, class Signature>
IMP define(const Message<Name, Signature>& message, Class cls, typename Message<Name, Signature>::Implementation imp) {
    return class_replaceMethod(cls, message.selector(), to_imp(imp));
}

template <SelectorName Name, class Signature>
IMP define_class_method(const Message<Name, Signature>& message, Class cls,
                        typename Message<Name, Signature>::Implementation imp) {
    return class_replaceClassMethod(cls, message.selector(), to_imp(imp));
}

}  // namespace pelmora::objc
