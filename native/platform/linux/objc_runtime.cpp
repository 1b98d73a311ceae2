#include "objc_runtime.hpp"
#include "objc_classes.hpp"
#include "objc_trace.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelmora::objc {

struct Selector {
    std::string name;
};

namespace {

// A class is an object of its own kind; messages to it use its class-method table.
struct ClassObject final : Object {
    std::string name;
    ClassObject* superclass = nullptr;
    Allocator allocate = nullptr;
    std::unordered_map<SEL, IMP> instance_methods;
    std::unordered_map<SEL, IMP> class_methods;
};

struct Runtime {
    std::shared_mutex mutex;
    std::map<std::string, ClassObject*, std::less<>> classes;
    std::unordered_map<std::string, std::unique_ptr<Selector>> selectors;
    std::vector<ClassObject*> withdrawn;  // kept: their instances may still be alive
};

// Constructed on first use, so that images registering classes from their static
// initialisers never run before it; never destroyed, so that their static destructors may
// still withdraw classes at exit.
Runtime& runtime() {
    static auto* instance = new Runtime();
    return *instance;
}

// Constant-initialised, so that it is there before any image's static initialisers run.
std::atomic<TraceObserver> g_observer{nullptr};

ClassObject* as_class(id object) { return dynamic_cast<ClassObject*>(object); }

const char* name_of(id object) {
    if (auto* cls = as_class(object)) {
        return cls->name.c_str();
    }
    return static_cast<ClassObject*>(object->isa)->name.c_str();
}

// Tells the observer, if there is one; the event is only put together then.
template <class MakeEvent>
void emit(MakeEvent make_event) {
    if (TraceObserver observer = g_observer.load(std::memory_order_acquire)) {
        observer(make_event());
    }
}

[[noreturn]] void unrecognised(id receiver, SEL selector) {
    std::fprintf(stderr, "pelmora objc: %s%s does not recognise selector %s\n",
                 as_class(receiver) != nullptr ? "+" : "-", name_of(receiver), selector->name.c_str());
    std::abort();
}

// Class methods every class has.
id root_alloc(id self, SEL /*selector*/) {
    for (auto* cls = as_class(self); cls != nullptr; cls = cls->superclass) {
        if (cls->allocate != nullptr) {
            return cls->allocate(self);
        }
    }
    return nil;
}

id root_init(id self, SEL /*selector*/) { return self; }

IMP find_method(id receiver, SEL selector);

// alloc and init in one, without sending them as separate messages.
id root_new(id self, SEL /*selector*/) {
    id object = root_alloc(self, msg::alloc.selector());
    if (object == nil) {
        return nil;
    }
    auto init = reinterpret_cast<decltype(msg::init)::Implementation>(find_method(object, msg::init.selector()));
    return init(object, msg::init.selector());
}

Class root_class() {
    static Class cls = [] {
        Class made = objc_registerClass("NSObject", nil, &objc_createInstance<Object>);
        define_class_method(msg::alloc, made, &root_alloc);
        define_class_method(msg::new_, made, &root_new);
        define(msg::init, made, &root_init);
        return made;
    }();
    return cls;
}

// NSObject is there from the start, as every other class derives from it.
[[maybe_unused]] const Class kRootClass = root_class();

}  // namespace

Object::Object() = default;
Object::~Object() = default;

id objc_constructInstance(Object* object, Class cls) {
    object->isa = cls;
    emit([&] { return TraceEvent{TraceEvent::Kind::Create, object, name_of(object), false, nullptr, 1}; });
    return object;
}

Class objc_getClass(const char* name) {
    root_class();
    std::shared_lock lock(runtime().mutex);
    auto found = runtime().classes.find(std::string_view(name));
    return found == runtime().classes.end() ? nil : found->second;
}

SEL sel_registerName(const char* name) {
    std::lock_guard lock(runtime().mutex);
    auto& slot = runtime().selectors[name];
    if (!slot) {
        slot = std::make_unique<Selector>(Selector{name});
    }
    return slot.get();
}

const char* sel_getName(SEL selector) { return selector->name.c_str(); }

namespace {

using MethodTable = std::unordered_map<SEL, IMP>;

// The first implementation of `selector` in `table` from `first` up the superclass chain.
IMP find_in_chain(const ClassObject* first, MethodTable ClassObject::* table, SEL selector) {
    std::shared_lock lock(runtime().mutex);
    for (const auto* cls = first; cls != nullptr; cls = cls->superclass) {
        const MethodTable& methods = cls->*table;
        if (auto found = methods.find(selector); found != methods.end()) {
            return found->second;
        }
    }
    return nullptr;
}

// A class finds its class methods, an instance its class's instance methods.
IMP find_method(id receiver, SEL selector) {
    if (auto* cls = as_class(receiver)) {
        return find_in_chain(cls, &ClassObject::class_methods, selector);
    }
    return find_in_chain(static_cast<ClassObject*>(receiver->isa), &ClassObject::instance_methods, selector);
}

IMP replace_method(Class cls, MethodTable ClassObject::* table, SEL selector, IMP imp) {
    auto* target = as_class(cls);
    std::lock_guard lock(runtime().mutex);
    MethodTable& methods = target->*table;
    IMP old = nullptr;
    if (auto found = methods.find(selector); found != methods.end()) {
        old = found->second;
    }
    methods[selector] = imp;
    return old;
}

}  // namespace

IMP objc_msg_lookup(id receiver, SEL selector) {
    IMP imp = find_method(receiver, selector);
    emit([&] {
        const bool to_class = as_class(receiver) != nullptr;
        return TraceEvent{TraceEvent::Kind::Message, receiver, name_of(receiver), to_class, selector->name.c_str(), 0};
    });
    if (imp == nullptr) {
        unrecognised(receiver, selector);
    }
    return imp;
}

id objc_retain(id object) {
    if (object == nil || as_class(object) != nullptr) {
        return object;
    }
    long after = object->retain_count.fetch_add(1) + 1;
    emit([&] { return TraceEvent{TraceEvent::Kind::Retain, object, name_of(object), false, nullptr, after}; });
    return object;
}

void objc_release(id object) {
    if (object == nil || as_class(object) != nullptr) {
        return;
    }
    long after = object->retain_count.fetch_sub(1) - 1;
    emit([&] { return TraceEvent{TraceEvent::Kind::Release, object, name_of(object), false, nullptr, after}; });
    if (after == 0) {
        emit([&] { return TraceEvent{TraceEvent::Kind::Dealloc, object, name_of(object), false, nullptr, 0}; });
        delete object;
    }
}

Class objc_registerClass(const char* name, Class superclass, Allocator allocate) {
    auto* super = as_class(superclass);
    if (super == nullptr && std::string_view(name) != "NSObject") {
        super = as_class(root_class());
    }
    std::lock_guard lock(runtime().mutex);
    if (runtime().classes.contains(std::string_view(name))) {
        return nil;
    }
    auto* cls = new ClassObject();
    cls->isa = cls;
    cls->name = name;
    cls->superclass = super;
    cls->allocate = allocate;
    runtime().classes.emplace(cls->name, cls);
    return cls;
}

void objc_unregisterClass(Class cls) {
    auto* target = as_class(cls);
    if (target == nullptr) {
        return;
    }
    std::lock_guard lock(runtime().mutex);
    auto found = runtime().classes.find(target->name);
    if (found != runtime().classes.end() && found->second == target) {
        runtime().classes.erase(found);
        // The class object itself stays: instances made from it may outlive the image's
        // registration, and their isa must stay valid.
        runtime().withdrawn.push_back(target);
    }
}

IMP class_replaceMethod(Class cls, SEL selector, IMP imp) {
    return replace_method(cls, &ClassObject::instance_methods, selector, imp);
}

IMP class_replaceClassMethod(Class cls, SEL selector, IMP imp) {
    return replace_method(cls, &ClassObject::class_methods, selector, imp);
}

void objc_setTraceObserver(TraceObserver observer) { g_observer.store(observer, std::memory_order_release); }

}  // namespace pelmora::objc
