#include "objc_test_support.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation_objects.hpp"
#include "metal_objects.hpp"

namespace pelmora::objc {
namespace {

using Hook = std::function<void(const TraceEvent&)>;

std::atomic<std::size_t> g_live_objects{0};
std::mutex g_hook_mutex;
std::shared_ptr<const Hook> g_hook;

// The runtime's one observer in a test process: counts the instances and hands the rest to
// the hook of the moment.
void observe(const TraceEvent& event) {
    if (event.kind == TraceEvent::Kind::Create) {
        g_live_objects.fetch_add(1);
        return;
    }
    if (event.kind == TraceEvent::Kind::Dealloc) {
        g_live_objects.fetch_sub(1);
    }
    std::shared_ptr<const Hook> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) {
        (*hook)(event);
    }
}

template <NSUInteger metal::TextureProperties::* Field>
NSUInteger descriptor_field(id self, SEL /*selector*/) {
    return self_of<metal::TextureDescriptorObject>(self).*Field;
}

template <NSUInteger metal::TextureProperties::* Field>
NSUInteger texture_field(id self, SEL /*selector*/) {
    return self_of<metal::TextureObject>(self).properties.*Field;
}

// Copies the region out row by row from the top; a region outside the texture is refused.
void texture_get_bytes(id self, SEL /*selector*/, void* bytes, NSUInteger bytes_per_row, MTLRegion region,
                       NSUInteger level) {
    const auto& texture = self_of<metal::TextureObject>(self);
    const std::size_t row_bytes = region.size.width * 4;
    if (!texture.region_fits(region, level) || bytes_per_row < row_bytes || bytes == nullptr) {
        return;
    }
    auto* target = static_cast<std::uint8_t*>(bytes);
    const std::uint8_t* source = texture.bytes.data() + region.origin.y * texture.bytes_per_row + region.origin.x * 4;
    for (NSUInteger row = 0; row < region.size.height; ++row) {
        std::memcpy(target + row * bytes_per_row, source + row * texture.bytes_per_row, row_bytes);
    }
}

NSUInteger string_length(id self, SEL /*selector*/) { return self_of<StringObject>(self).text.size(); }

// Before main, so that every object a test makes is counted; the classes are there already,
// as the runtime's image is initialised before the test's.
[[maybe_unused]] const bool kInstalled = [] {
    objc_setTraceObserver(&observe);

    Class descriptor = objc_getClass("MTLTextureDescriptor");
    define(msg::pixelFormat, descriptor, &descriptor_field<&metal::TextureProperties::pixel_format>);
    define(msg::width, descriptor, &descriptor_field<&metal::TextureProperties::width>);
    define(msg::height, descriptor, &descriptor_field<&metal::TextureProperties::height>);
    define(msg::textureType, descriptor, &descriptor_field<&metal::TextureProperties::texture_type>);
    define(msg::mipmapLevelCount, descriptor, &descriptor_field<&metal::TextureProperties::mipmap_level_count>);
    define(msg::sampleCount, descriptor, &descriptor_field<&metal::TextureProperties::sample_count>);

    Class texture = objc_getClass("MTLTexture");
    define(msg::pixelFormat, texture, &texture_field<&metal::TextureProperties::pixel_format>);
    define(msg::width, texture, &texture_field<&metal::TextureProperties::width>);
    define(msg::height, texture, &texture_field<&metal::TextureProperties::height>);
    define(msg::textureType, texture, &texture_field<&metal::TextureProperties::texture_type>);
    define(msg::storageMode, texture, &texture_field<&metal::TextureProperties::storage_mode>);
    define(msg::usage, texture, &texture_field<&metal::TextureProperties::usage>);
    define(msg::getBytes, texture, &texture_get_bytes);

    define(msg::length, objc_getClass("NSString"), &string_length);
    return true;
}();

std::atomic<bool> g_device_available{true};

}  // namespace

long objc_retainCount(id object) { return object == nil ? 0 : object->retain_count.load(); }

std::size_t objc_liveObjectCount() { return g_live_objects.load(); }

void objc_setTraceHook(Hook hook) {
    std::shared_ptr<const Hook> next;
    if (hook) {
        next = std::make_shared<const Hook>(std::move(hook));
    }
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(next);
}

// Takes the place of the runtime library's device function in the test executable; the
// library's own answers whenever the machine is to have a device.
extern "C" id MTLCreateSystemDefaultDevice() {
    using Create = id (*)();
    static const auto library_create = [] {
        auto found = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "MTLCreateSystemDefaultDevice"));
        if (found == nullptr) {
            std::fprintf(stderr, "objc test support: no MTLCreateSystemDefaultDevice after the executable\n");
            std::abort();
        }
        return found;
    }();
    return g_device_available.load() ? library_create() : nil;
}

}  // namespace pelmora::objc

namespace pelmora::metal {

void set_default_device_available(bool available) { objc::g_device_available.store(available); }

}  // namespace pelmora::metal
