#include "syphon_test_support.hpp"

namespace pelmora::testing {
namespace {

using objc::id;
using objc::SEL;
namespace msg = objc::msg;

// Messages the recording class sends itself are not part of what a test watches.
thread_local bool t_inside_stand_in = false;

// The flag is a plain bool, not a depth, so scopes must not nest: the inner one's end would switch
// tracing back on. Being thread-local, it hides only the current thread's messages.
struct StandInScope {
    StandInScope() { t_inside_stand_in = true; }
    ~StandInScope() { t_inside_stand_in = false; }
    StandInScope(const StandInScope&) = delete;
    StandInScope& operator=(const StandInScope&) = delete;
};

// Held for every access to g_log.
std::mutex g_log_mutex;
ServerLog g_log;
bool g_fail_init = false;

// Carries no state of its own; what its methods see goes to g_log.
struct RecordingServer final : objc::Object {};

// Copies all rows out of the texture. Without storage it returns an empty vector, which then fails
// a test's comparison.
std::vector<std::uint8_t> pixels_of(id texture) {
    auto storage = metal::texture_storage(texture);
    if (!storage) {
        return {};
    }
    const auto* start = storage->bytes;
    return {start, start + storage->bytes_per_row * storage->height};
}

id init_with_name(id self, SEL /*selector*/, id name, id /*device*/, id /*options*/) {
    if (g_fail_init) {
        // Runs before the StandInScope begins, so the trace shows "SyphonMetalServer 0" ahead of
        // the wrapper's own releases.
        objc::objc_release(self);  // part of what the wrapper's caller sees
        return objc::nil;
    }
    StandInScope scope;
    const char* text = msg::UTF8String(name);
    std::lock_guard lock(g_log_mutex);
    // Building a std::string from a null pointer is undefined, hence the empty name instead.
    g_log.names.emplace_back(text == nullptr ? "" : text);
    return self;
}

void publish(id /*self*/, SEL /*selector*/, id texture, id command_buffer, objc::NSRect rect, objc::BOOL flipped) {
    StandInScope scope;
    {
        // The lock ends with this block, before work is added below: that work takes the same
        // mutex, which is not recursive.
        std::lock_guard lock(g_log_mutex);
        g_log.publishes.push_back({texture, command_buffer, rect, flipped, pixels_of(texture)});
    }
    // The Server keeps its texture for as long as its command buffers can run.
    metal::command_buffer_add_work(command_buffer, [texture] {
        // Read when the work runs, not at publication, so a change to the texture in between would
        // be seen.
        auto pixels = pixels_of(texture);
        std::lock_guard lock(g_log_mutex);
        g_log.committed.push_back(std::move(pixels));
    });
}

void stop(id /*self*/, SEL /*selector*/) {
    std::lock_guard lock(g_log_mutex);
    ++g_log.stops;
}

// The first word of each string is what Trace's filters select by, so the two must change
// together.
std::string describe(const objc::TraceEvent& event) {
    using Kind = objc::TraceEvent::Kind;
    switch (event.kind) {
        case Kind::Message:
            return std::string("msg ") + (event.to_class ? "+" : "-") + event.class_name + " " + event.selector;
        case Kind::Retain:
            return std::string("retain ") + event.class_name + " " + std::to_string(event.count_after);
        case Kind::Release:
            return std::string("release ") + event.class_name + " " + std::to_string(event.count_after);
        case Kind::Dealloc:
            return std::string("dealloc ") + event.class_name;
        case Kind::Create:  // only counted: a hook is never handed one
            return std::string("create ") + event.class_name;
    }
    return "?";
}

// Keeps the order and strips the prefix: "release MTLTexture 0" becomes "MTLTexture 0".
std::vector<std::string> with_prefix(const std::vector<std::string>& events, std::string_view prefix) {
    std::vector<std::string> picked;
    for (const auto& event : events) {
        if (event.starts_with(prefix)) {
            picked.push_back(event.substr(prefix.size()));
        }
    }
    return picked;
}

}  // namespace

Trace::Trace() {
    // The hook captures `this`, so a Trace can be neither copied nor moved, and its destructor
    // must remove the hook.
    objc::objc_setTraceHook([this](const objc::TraceEvent& event) {
        if (t_inside_stand_in) {
            return;
        }
        std::lock_guard lock(mutex_);
        events_.push_back(describe(event));
    });
}

Trace::~Trace() { objc::objc_setTraceHook({}); }

std::vector<std::string> Trace::all() const {
    std::lock_guard lock(mutex_);
    return events_;
}
std::vector<std::string> Trace::messages() const { return with_prefix(all(), "msg "); }
std::vector<std::string> Trace::releases() const { return with_prefix(all(), "release "); }
std::vector<std::string> Trace::deallocs() const { return with_prefix(all(), "dealloc "); }
void Trace::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

RecordingServerClass::RecordingServerClass(bool fail_init) {
    {
        std::lock_guard lock(g_log_mutex);
        // Reset before the class is registered, so that entries of an earlier test never reach
        // this one.
        g_log = ServerLog{};
        g_fail_init = fail_init;
    }
    cls_ = objc::objc_registerClass("SyphonMetalServer", objc::nil, &objc::objc_createInstance<RecordingServer>);
    define(msg::initWithName, cls_, &init_with_name);
    define(msg::publishFrameTexture, cls_, &publish);
    define(msg::stop, cls_, &stop);
}

RecordingServerClass::~RecordingServerClass() { objc::objc_unregisterClass(cls_); }

ServerLog RecordingServerClass::log() const {
    std::lock_guard lock(g_log_mutex);
    return g_log;
}

// The members are initialised in the order of their declaration, which matters because the last
// one uses the first two. class_replaceMethod returns the previous implementation, kept for the
// destructor.
MethodSwap::MethodSwap(const char* class_name, const char* selector, objc::IMP imp)
    : cls_(objc::objc_getClass(class_name)),
      selector_(objc::sel_registerName(selector)),
      original_(objc::class_replaceMethod(cls_, selector_, imp)) {}

// Two swaps of the same method must end in reverse order, or the older replacement would be put
// back last.
MethodSwap::~MethodSwap() { objc::class_replaceMethod(cls_, selector_, original_); }

namespace {

id returns_nil(id /*self*/, SEL /*selector*/) { return objc::nil; }
id returns_nil_1(id /*self*/, SEL /*selector*/, id /*arg*/) { return objc::nil; }

// Erases the guard's type so that different guards fit one vector. The shared_ptr remembers the
// original deleter, so the guard's destructor still runs through the void pointer.
template <class T>
std::shared_ptr<void> keep(std::unique_ptr<T> guard) {
    return std::shared_ptr<void>(std::move(guard));
}

}  // namespace

// Each `provoke` is a function, so its fault starts only when a test calls it, not when the table
// is built. The release lists grow as creation gets further, from none without a device to six
// when the initialiser gives nil.
std::vector<ServerCreateFailure> server_create_failures() {
    return {
        {"NoDefaultDevice",
         [] { return std::vector{keep(std::make_unique<NoDefaultDevice>())}; },
         true,
         false,
         SyphonError::FrameworkUnavailable,
         {}},
        {"NoCommandQueue",
         [] {
             return std::vector{
                 keep(std::make_unique<MethodSwap>("MTLDevice", "newCommandQueue", objc::to_imp(&returns_nil)))};
         },
         true,
         false,
         SyphonError::ServerCreationFailed,
         {"MTLDevice 0"}},
        {"NoTexture",
         [] {
             return std::vector{keep(
                 std::make_unique<MethodSwap>("MTLDevice", "newTextureWithDescriptor:", objc::to_imp(&returns_nil_1)))};
         },
         true,
         false,
         SyphonError::ServerCreationFailed,
         {"MTLTextureDescriptor 0", "MTLCommandQueue 0", "MTLDevice 0"}},
        {"NoSyphonMetalServerClass",
         [] { return std::vector<std::shared_ptr<void>>{}; },
         false,
         false,
         SyphonError::FrameworkUnavailable,
         {"MTLTexture 0", "MTLTextureDescriptor 0", "MTLCommandQueue 0", "MTLDevice 0"}},
        {"InitialiserGivesNil",
         [] { return std::vector<std::shared_ptr<void>>{}; },
         true,
         true,
         SyphonError::ServerCreationFailed,
         {"SyphonMetalServer 0", "NSString 0", "MTLTexture 0", "MTLTextureDescriptor 0", "MTLCommandQueue 0",
          "MTLDevice 0"}},
    };
}

void PrintTo(const ServerCreateFailure& row, std::ostream* out) { *out << row.name; }

}  // namespace pelmora::testing
