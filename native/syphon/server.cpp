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
namespace msg = objc::msg;

SyphonResult<Server> Server::create(std::string_view name, std::uint32_t width, std::uint32_t height) {
    id device = objc::MTLCreateSystemDefaultDevice();
    if (device == nil) {
        return SyphonError::FrameworkUnavailable;
    }

    id queue = msg::newCommandQueue(device);
    if (queue == nil) {
        objc_release(device);
        return SyphonError::ServerCreationFailed;
    }

    id descriptor = msg::new_(objc_getClass("MTLTextureDescriptor"));
    msg::setPixelFormat(descriptor, objc::MTLPixelFormatRGBA8Unorm);
    msg::setWidth(descriptor, NSUInteger{width});
    msg::setHeight(descriptor, NSUInteger{height});
    msg::setStorageMode(descriptor, objc::MTLStorageModeShared);
    msg::setUsage(descriptor, objc::MTLTextureUsageShaderRead);

    id texture = msg::newTextureWithDescriptor(device, descriptor);
    if (texture == nil) {
        objc_release(descriptor);
        objc_release(queue);
        objc_release(device);
        return SyphonError::ServerCreationFailed;
    }

    // Looked up at every creation: the class exists only while the framework is loaded.
    Class server_class = objc_getClass("SyphonMetalServer");
    if (server_class == nil) {
        objc_release(texture);
        objc_release(descriptor);
        objc_release(queue);
        objc_release(device);
        return SyphonError::FrameworkUnavailable;
    }

    id name_string = msg::alloc(objc_getClass("NSString"));
    name_string = msg::initWithBytes(name_string, static_cast<const void*>(name.data()), NSUInteger{name.size()},
                                     objc::NSUTF8StringEncoding);

    // A failing initialiser disposes of what alloc made, so only its result is released.
    id allocated = msg::alloc(server_class);
    id server = msg::initWithName(allocated, name_string, device, nil);
    if (server == nil) {
        objc_release(name_string);
        objc_release(texture);
        objc_release(descriptor);
        objc_release(queue);
        objc_release(device);
        return SyphonError::ServerCreationFailed;
    }

    Server made(server, texture, queue, width, height);
    objc_release(name_string);
    objc_release(descriptor);
    objc_release(device);
    return made;
}

void Server::send_frame(std::span<const std::uint8_t> data) {
    const MTLRegion region{{0, 0, 0}, {width, height, 1}};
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
    msg::commit(command_buffer);
    objc_release(command_buffer);
}

Server::Server(id server_, id texture_, id command_queue_, std::uint32_t width_, std::uint32_t height_) noexcept
    : server(server_), texture(texture_), command_queue(command_queue_), width(width_), height(height_) {}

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
    msg::stop(server);
    objc_release(std::exchange(server, nil));
    objc_release(std::exchange(texture, nil));
    objc_release(std::exchange(command_queue, nil));
}

ServerWatch Server::watch() const { return ServerWatch(objc_retain(server)); }

ServerWatch::ServerWatch(id server_) noexcept : server(server_) {}

ServerWatch::ServerWatch(ServerWatch&& other) noexcept
    : server(std::exchange(other.server, nil)), observing(std::exchange(other.observing, false)) {}

ServerWatch& ServerWatch::operator=(ServerWatch&& other) noexcept {
    if (this != &other) {
        ServerWatch gone(std::move(*this));
        server = std::exchange(other.server, nil);
        observing = std::exchange(other.observing, false);
    }
    return *this;
}

ServerWatch::~ServerWatch() {
    if (observing) {
        msg::setStateObserver(server, objc::StateObserver{nullptr}, static_cast<void*>(nullptr));
    }
    objc_release(server);
}

void ServerWatch::observe(Observer observer, void* context) {
    msg::setStateObserver(server, objc::StateObserver{observer}, context);
    observing = observer != nullptr;
}

bool ServerWatch::has_clients() const { return msg::hasClients(server) != objc::NO; }

std::uint32_t ServerWatch::client_count() const { return static_cast<std::uint32_t>(msg::clientCount(server)); }

bool ServerWatch::connected() const { return msg::isConnected(server) != objc::NO; }

}  // namespace pelmora
