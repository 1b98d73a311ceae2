/*
 * Implements a Metal device on the CPU: plain C++ objects hold the state, and the functions
 * registered in each class's method table answer the messages. A device makes queues and textures,
 * and a queue makes command buffers. Work reaches a buffer through command_buffer_add_work and
 * runs inside `commit`, on the committing thread, so it must be added before that. Queue and
 * buffer point at each other, and each side clears or drops its link when it finishes first.
 * Nothing here takes a lock around that shared state.
 */
#include "metal.hpp"
#include "metal_objects.hpp"
#include "metal_storage.hpp"
#include "objc_classes.hpp"

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace pelmora::metal {
namespace {

using objc::Class;
using objc::id;
using objc::MTLRegion;
using objc::nil;
using objc::NSUInteger;
using objc::Object;
using objc::object_cast;
using objc::SEL;
using objc::self_of;
namespace msg = objc::msg;
using objc::to_imp;

// Large enough for any picture this program makes, small enough to refuse nonsense sizes.
constexpr NSUInteger kMaxTextureSide = 16384;

// Holds no state, and neither queues nor textures refer back to it, so they may outlive the device
// that made them.
struct DeviceObject final : Object {};

struct CommandQueueObject;

struct CommandBufferObject final : Object {
    CommandQueueObject* queue = nullptr;  // not owned; cleared when the queue goes first
    std::vector<std::function<void()>> work;
    // Set once and never reset: a buffer runs its work a single time.
    bool committed = false;
};

// The queue holds each command buffer it made until the buffer has been committed and has
// run, so that a caller that only borrows the buffer never sees it vanish mid-use.
struct CommandQueueObject final : Object {
    // One owned reference per entry. A buffer that is never committed stays here until the queue
    // is destroyed.
    std::vector<id> in_flight;
    ~CommandQueueObject() override {
        for (id buffer : in_flight) {
            // Cleared before the release because a caller may have retained the buffer. A later
            // commit then still runs the work but skips the call to completed().
            static_cast<CommandBufferObject*>(buffer)->queue = nullptr;
            objc::objc_release(buffer);
        }
    }
    void completed(id buffer) {
        // The entry goes first, since the release may delete the buffer and the list must not keep
        // a dangling pointer.
        std::erase(in_flight, buffer);
        objc::objc_release(buffer);
    }
};

// Declared ahead because the methods below create instances of these classes, while the class
// definitions need the addresses of those methods.
Class cls_device();
Class cls_queue();
Class cls_buffer();
Class cls_descriptor();
Class cls_texture();

// --- Device --------------------------------------------------------------------------------

id device_new_command_queue(id /*self*/, SEL /*selector*/) {
    return objc::objc_createInstance<CommandQueueObject>(cls_queue());
}

id device_new_texture(id /*self*/, SEL /*selector*/, id descriptor) {
    auto* desc = object_cast<TextureDescriptorObject>(descriptor);
    // Nil and foreign objects both fail the cast. A descriptor whose pixel format was never set is
    // refused too, as its default is 0. Usage is not checked.
    if (desc == nullptr || desc->pixel_format != objc::MTLPixelFormatRGBA8Unorm ||
        desc->texture_type != objc::MTLTextureType2D || desc->width == 0 || desc->height == 0 ||
        desc->width > kMaxTextureSide || desc->height > kMaxTextureSide || desc->depth != 1 ||
        desc->mipmap_level_count != 1 || desc->sample_count != 1 || desc->storage_mode != objc::MTLStorageModeShared) {
        return nil;
    }
    id made = objc::objc_createInstance<TextureObject>(cls_texture());
    auto* texture = static_cast<TextureObject*>(made);
    // Copies only the property part of the descriptor, so changing the descriptor afterwards
    // leaves this texture alone.
    texture->properties = static_cast<const TextureProperties&>(*desc);
    texture->bytes_per_row = desc->width * 4;
    // Zero-filled, four bytes per pixel with no row padding: 1920 x 1080 gives rows of 7680 bytes
    // and 8,294,400 bytes in all. The side limit caps this at 65,536 x 16,384 bytes, or 1 GiB.
    texture->bytes.assign(texture->bytes_per_row * desc->height, 0);
    return made;
}

// --- Command queue and command buffer ------------------------------------------------------

id queue_command_buffer(id self, SEL /*selector*/) {
    id buffer = objc::objc_createInstance<CommandBufferObject>(cls_buffer());
    static_cast<CommandBufferObject*>(buffer)->queue = &self_of<CommandQueueObject>(self);
    self_of<CommandQueueObject>(self).in_flight.push_back(buffer);
    return buffer;  // the queue's reference; the caller borrows it
}

// Runs the encoded work at once: this device is the CPU, and the work is short.
void buffer_commit(id self, SEL /*selector*/) {
    auto* buffer = &self_of<CommandBufferObject>(self);
    if (buffer->committed) {
        return;
    }
    // Set before the steps run, so a step that commits again returns at once and one that tries to
    // add work is refused.
    buffer->committed = true;
    auto work = std::move(buffer->work);
    buffer->work.clear();
    for (auto& step : work) {
        step();
    }
    // Destroys the steps, and whatever they captured, before the queue gives up its reference to
    // the buffer.
    work.clear();
    if (buffer->queue != nullptr) {
        // The back pointer is emptied before completed() runs, because that call may drop the last
        // reference and delete the buffer. Nothing may touch `self` or `buffer` after it.
        std::exchange(buffer->queue, nullptr)->completed(self);
    }
}

// --- Texture descriptor --------------------------------------------------------------------

template <NSUInteger TextureProperties::* Field>
void set_field(id self, SEL /*selector*/, NSUInteger value) {
    // Instantiated once per property. Any value is stored; device_new_texture does the checking.
    self_of<TextureDescriptorObject>(self).*Field = value;
}

// --- Texture -------------------------------------------------------------------------------

// Copies before returning, row by row from the top; a region outside the texture is refused.
void texture_replace_region(id self, SEL /*selector*/, MTLRegion region, NSUInteger level, const void* bytes,
                            NSUInteger bytes_per_row) {
    auto* texture = &self_of<TextureObject>(self);
    const std::size_t row_bytes = region.size.width * 4;
    if (!texture->region_fits(region, level) || bytes_per_row < row_bytes || bytes == nullptr) {
        return;
    }
    const auto* source = static_cast<const std::uint8_t*>(bytes);
    // In a texture 8 pixels wide (32 bytes per row), a 2 x 2 region at x 3, y 1 starts at 1 * 32 +
    // 3 * 4 = 44; its second row starts at 76, and each row copies 8 bytes.
    std::uint8_t* target = texture->bytes.data() + region.origin.y * texture->bytes_per_row + region.origin.x * 4;
    // Full-width rows with no gaps on either side form one contiguous block, so a single copy
    // does. Otherwise the two strides differ or the region is narrower, and copying must skip the
    // bytes between rows.
    if (region.origin.x == 0 && row_bytes == texture->bytes_per_row && bytes_per_row == row_bytes) {
        std::memcpy(target, source, row_bytes * region.size.height);
        return;
    }
    for (NSUInteger row = 0; row < region.size.height; ++row) {
        std::memcpy(target + row * texture->bytes_per_row, source + row * bytes_per_row, row_bytes);
    }
}

// --- Classes -------------------------------------------------------------------------------

Class cls_device() {
    // The first call registers the class and later calls return the same one. With a nil
    // superclass the runtime puts it under NSObject, which supplies alloc, init and new.
    static Class cls = [] {
        Class made = objc::objc_registerClass("MTLDevice", nil, &objc::objc_createInstance<DeviceObject>);
        define(msg::newCommandQueue, made, &device_new_command_queue);
        define(msg::newTextureWithDescriptor, made, &device_new_texture);
        return made;
    }();
    return cls;
}

Class cls_queue() {
    static Class cls = [] {
        Class made = objc::objc_registerClass("MTLCommandQueue", nil, &objc::objc_createInstance<CommandQueueObject>);
        define(msg::commandBuffer, made, &queue_command_buffer);
        return made;
    }();
    return cls;
}

Class cls_buffer() {
    static Class cls = [] {
        Class made = objc::objc_registerClass("MTLCommandBuffer", nil, &objc::objc_createInstance<CommandBufferObject>);
        define(msg::commit, made, &buffer_commit);
        return made;
    }();
    return cls;
}

Class cls_descriptor() {
    static Class cls = [] {
        Class made =
            objc::objc_registerClass("MTLTextureDescriptor", nil, &objc::objc_createInstance<TextureDescriptorObject>);
        // Only these five properties can be set by message; the others keep the defaults a texture
        // needs to be accepted.
        define(msg::setPixelFormat, made, &set_field<&TextureProperties::pixel_format>);
        define(msg::setWidth, made, &set_field<&TextureProperties::width>);
        define(msg::setHeight, made, &set_field<&TextureProperties::height>);
        define(msg::setStorageMode, made, &set_field<&TextureProperties::storage_mode>);
        define(msg::setUsage, made, &set_field<&TextureProperties::usage>);
        return made;
    }();
    return cls;
}

Class cls_texture() {
    static Class cls = [] {
        Class made = objc::objc_registerClass("MTLTexture", nil, &objc::objc_createInstance<TextureObject>);
        define(msg::replaceRegion, made, &texture_replace_region);
        return made;
    }();
    return cls;
}

// Metal's classes are there as soon as the image is loaded.
[[maybe_unused]] const bool kRegistered = [] {
    cls_device();
    cls_queue();
    cls_buffer();
    cls_descriptor();
    cls_texture();
    return true;
}();

}  // namespace

std::optional<TextureStorage> texture_storage(objc::id texture) {
    auto* object = object_cast<TextureObject>(texture);
    if (object == nullptr) {
        return std::nullopt;
    }
    // The pointer refers to the texture's own bytes, not a copy: it shows later replaceRegion
    // writes and is valid only while the texture lives.
    return TextureStorage{object->bytes.data(), object->bytes_per_row,
                          static_cast<std::uint32_t>(object->properties.width),
                          static_cast<std::uint32_t>(object->properties.height)};
}

bool command_buffer_add_work(objc::id command_buffer, std::function<void()> work) {
    auto* buffer = object_cast<CommandBufferObject>(command_buffer);
    // After commit the steps have already been taken out and run, so anything added now would
    // never execute.
    if (buffer == nullptr || buffer->committed) {
        return false;
    }
    buffer->work.push_back(std::move(work));
    return true;
}

}  // namespace pelmora::metal

namespace pelmora::objc {

// Each call makes a separate device, whose one reference belongs to the caller.
id MTLCreateSystemDefaultDevice() { return objc_createInstance<metal::DeviceObject>(metal::cls_device()); }

}  // namespace pelmora::objc
