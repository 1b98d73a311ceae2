/*
 * Publishes RGBA pictures through a Metal texture that is made once and rewritten for each frame.
 * Creation builds device, queue, texture and server in that order, since each later object needs
 * an earlier one, and a failure at any step yields an error and no source. After that a frame goes
 * from memory into the texture, then through a command buffer to the server object. A watch shares
 * that server object by its own reference count, so the two classes can be destroyed in either
 * order.
 */
#include "server.hpp"

#include <utility>

#include "foundation.hpp"
#include "metal.hpp"
#include "syphon_messages.hpp"

namespace pelmora {

using objc::BOOL;
using objc::Class;
using objc::id;
using objc::MTLRegion;
using objc::nil;
using objc::NSRect;
using objc::NSUInteger;
using objc::objc_getClass;
using objc::objc_release;
using objc::objc_retain;
using objc::Ref;
namespace msg = objc::msg;

// Every object made here is owned by a Ref declared in the order of making: on any early
// return they are released newest first, and on success the Server takes the three it keeps.
SyphonResult<Server> Server::create(std::string_view name, std::uint32_t width, std::uint32_t height) {
    const Ref device = Ref::adopt(objc::MTLCreateSystemDefaultDevice());
    if (!device) {
        return SyphonError::FrameworkUnavailable;
    }

    Ref queue = Ref::adopt(msg::newCommandQueue(device.get()));
    if (!queue) {
        return SyphonError::ServerCreationFailed;
    }

    const Ref descriptor = Ref::adopt(msg::new_(objc_getClass("MTLTextureDescriptor")));
    msg::setPixelFormat(descriptor.get(), objc::MTLPixelFormatRGBA8Unorm);
    msg::setWidth(descriptor.get(), NSUInteger{width});
    msg::setHeight(descriptor.get(), NSUInteger{height});
    // Shared storage lets replaceRegion in send_frame write the pixels straight from the CPU; a
    // private texture would not accept that call.
    msg::setStorageMode(descriptor.get(), objc::MTLStorageModeShared);
    msg::setUsage(descriptor.get(), objc::MTLTextureUsageShaderRead);

    Ref texture = Ref::adopt(msg::newTextureWithDescriptor(device.get(), descriptor.get()));
    if (!texture) {
        return SyphonError::ServerCreationFailed;
    }

    // Looked up at every creation: the class exists only while the framework is loaded.
    Class server_class = objc_getClass("SyphonMetalServer");
    if (server_class == nil) {
        return SyphonError::FrameworkUnavailable;
    }

    // A string_view need not end in a zero byte, so the bytes go over with an explicit length.
    const Ref name_string =
        Ref::adopt(msg::initWithBytes(msg::alloc(objc_getClass("NSString")), static_cast<const void*>(name.data()),
                                      NSUInteger{name.size()}, objc::NSUTF8StringEncoding));

    // A failing initialiser disposes of what alloc made, so only its result is owned.
    Ref server = Ref::adopt(msg::initWithName(msg::alloc(server_class), name_string.get(), device.get(), nil));
    if (!server) {
        return SyphonError::ServerCreationFailed;
    }

    // release() gives up ownership without dropping the count, so the Server inherits these
    // references. Device, descriptor and name are released on return.
    return Server(server.release(), texture.release(), queue.release(), width, height);
}

void Server::send_frame(std::span<const std::uint8_t> data) {
    const MTLRegion region{{0, 0, 0}, {width, height, 1}};
    // Widened before multiplying: in 32 bits a width of 1073741824 would give 0 and defeat the
    // size check. For 4 x 2 pixels a row is 16 bytes and the picture needs 32.
    const NSUInteger bytes_per_row = static_cast<NSUInteger>(width) * 4;
    // A short buffer is refused rather than read past its end; the picture stays as it was.
    if (data.size() < bytes_per_row * height) {
        return;
    }
    msg::replaceRegion(texture, region, NSUInteger{0}, static_cast<const void*>(data.data()), bytes_per_row);

    // Borrowed from the queue; held for the rest of this call.
    id command_buffer = msg::commandBuffer(command_queue);
    objc_retain(command_buffer);
    if (command_buffer == nil) {
        return;
    }

    const NSRect rect{{0.0, 0.0}, {static_cast<double>(width), static_cast<double>(height)}};
    msg::publishFrameTexture(server, texture, command_buffer, rect, BOOL{objc::YES});
    // The commit comes last because a committed command buffer accepts no further encoding.
    msg::commit(command_buffer);
    objc_release(command_buffer);
}

Server::Server(id server_, id texture_, id command_queue_, std::uint32_t width_, std::uint32_t height_) noexcept
    : server(server_), texture(texture_), command_queue(command_queue_), width(width_), height(height_) {}

// The nil left in other.server makes its destructor return early, so nothing is released twice.
Server::Server(Server&& other) noexcept
    : server(std::exchange(other.server, nil)),
      texture(std::exchange(other.texture, nil)),
      command_queue(std::exchange(other.command_queue, nil)),
      width(other.width),
      height(other.height) {}

Server& Server::operator=(Server&& other) noexcept {
    if (this != &other) {
        stop_and_release();
        server = std::exchange(other.server, nil);
        texture = std::exchange(other.texture, nil);
        command_queue = std::exchange(other.command_queue, nil);
        width = other.width;
        height = other.height;
    }
    return *this;
}

Server::~Server() { stop_and_release(); }

// A moved-from Server owns nothing and does nothing here.
void Server::stop_and_release() noexcept {
    if (server == nil) {
        return;
    }
    // Stopped explicitly because a ServerWatch may still hold a reference, in which case the
    // release below would not destroy the server object.
    msg::stop(server);
    objc_release(std::exchange(server, nil));
    objc_release(std::exchange(texture, nil));
    objc_release(std::exchange(command_queue, nil));
}

// The watch constructor adopts its argument without retaining, so the retain has to happen here.
ServerWatch Server::watch() const { return ServerWatch(objc_retain(server)); }

ServerWatch::ServerWatch(id server_) noexcept : server(server_) {}

ServerWatch::ServerWatch(ServerWatch&& other) noexcept
    : server(std::exchange(other.server, nil)), observing(std::exchange(other.observing, false)) {}

ServerWatch& ServerWatch::operator=(ServerWatch&& other) noexcept {
    if (this != &other) {
        // Takes over the old reference and observer flag; its destructor at the end of this block
        // detaches the old observer and drops that reference.
        ServerWatch gone(std::move(*this));
        server = std::exchange(other.server, nil);
        observing = std::exchange(other.observing, false);
    }
    return *this;
}

ServerWatch::~ServerWatch() {
    // The server object can outlive this watch, so the observer is cleared before the release;
    // otherwise later changes would still call it with the old context.
    if (observing) {
        msg::setStateObserver(server, objc::StateObserver{nullptr}, static_cast<void*>(nullptr));
    }
    objc_release(server);
}

void ServerWatch::observe(Observer observer, void* context) {
    msg::setStateObserver(server, objc::StateObserver{observer}, context);
    // Passing null removes the observer and leaves the destructor nothing to detach.
    observing = observer != nullptr;
}

std::uint32_t ServerWatch::client_count() const { return static_cast<std::uint32_t>(msg::clientCount(server)); }

bool ServerWatch::connected() const { return msg::isConnected(server) != objc::NO; }

bool ServerWatch::pictures_held() const { return msg::picturesHeld(server) != objc::NO; }

}  // namespace pelmora
