// The frame-sharing framework's server class for Linux. Loading this image registers
// "SyphonMetalServer" with the runtime; each server announces a PipeWire video source
// under its name and sends every committed frame to it.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation.hpp"
#include "metal.hpp"
#include "metal_storage.hpp"
#include "objc_classes.hpp"
#include "objc_runtime.hpp"
#include "pipewire_output.hpp"
#include "syphon_messages.hpp"

namespace pelmora::syphon_framework {
namespace {

using objc::BOOL;
using objc::Class;
using objc::id;
using objc::nil;
using objc::NSRect;
using objc::NSUInteger;
using objc::Ref;
using objc::SEL;
namespace msg = objc::msg;
using objc::self_of;

struct MetalServerObject final : objc::Object {
    std::string name;
    std::unique_ptr<PipeWireOutput> output;  // null once stopped
    // The output's own account of itself, kept after the stop: read from any thread.
    std::shared_ptr<OutputReport> report;
};

// Announces the source; nil (and the object disposed of) when no PipeWire daemon answers.
id init_with_name(id self, SEL /*selector*/, id name, id device, id /*options*/) {
    const char* text = msg::UTF8String(name);
    auto* server = &self_of<MetalServerObject>(self);
    if (text == nullptr || device == nil) {
        objc::objc_release(self);
        return nil;
    }
    server->name = text;
    server->output = PipeWireOutput::connect(server->name);
    if (!server->output) {
        objc::objc_release(self);
        return nil;
    }
    server->report = server->output->report();
    return self;
}

// Encodes the publication on the command buffer: the region leaves when it is committed,
// read from the texture as it is then.
void publish_frame_texture(id self, SEL /*selector*/, id texture, id command_buffer, NSRect region, BOOL flipped) {
    if (!self_of<MetalServerObject>(self).output || !metal::texture_storage(texture)) {
        return;
    }
    metal::command_buffer_add_work(
        command_buffer, [server = Ref::retain(self), held = Ref::retain(texture), region, flipped] {
            auto* object = &self_of<MetalServerObject>(server.get());
            auto storage = metal::texture_storage(held.get());
            if (!object->output || !storage) {
                return;
            }
            auto rows =
                region_rows(storage->bytes, storage->bytes_per_row, storage->width, storage->height, region.origin.x,
                            region.origin.y, region.size.width, region.size.height, flipped != objc::NO);
            if (rows) {
                object->output->publish(*rows);
            }
        });
}

// What the clients see, from the output's report: safe on any thread, also after the stop.
NSUInteger client_count(id self, SEL /*selector*/) {
    const auto& report = self_of<MetalServerObject>(self).report;
    return report ? report->consumers.load(std::memory_order_acquire) : 0;
}

BOOL has_clients(id self, SEL selector) { return client_count(self, selector) > 0 ? objc::YES : objc::NO; }

BOOL is_connected(id self, SEL /*selector*/) {
    const auto& report = self_of<MetalServerObject>(self).report;
    if (!report) {
        return objc::NO;
    }
    const OutputState state = report->state.load(std::memory_order_acquire);
    const bool gone = state == OutputState::Lost || state == OutputState::Closed;
    return gone || !report->answering.load(std::memory_order_acquire) ? objc::NO : objc::YES;
}

BOOL pictures_held(id self, SEL /*selector*/) {
    const auto& report = self_of<MetalServerObject>(self).report;
    return report && report->held.load(std::memory_order_acquire) ? objc::YES : objc::NO;
}

// Calls `observer(context)` after each change of what the ones above answer; nullptr stops it.
// Once this returns, the previous observer is not called any more.
void set_state_observer(id self, SEL /*selector*/, objc::StateObserver observer, void* context) {
    if (const auto& report = self_of<MetalServerObject>(self).report) {
        report->set_observer(observer, context);
    }
}

// Withdraws the source; later publications do nothing.
void stop(id self, SEL /*selector*/) { self_of<MetalServerObject>(self).output.reset(); }

struct Registration {
    Class cls;
    Registration()
        : cls(objc::objc_registerClass("SyphonMetalServer", nil, &objc::objc_createInstance<MetalServerObject>)) {
        if (cls == nil) {
            return;  // another image already defines it
        }
        define(msg::initWithName, cls, &init_with_name);
        define(msg::publishFrameTexture, cls, &publish_frame_texture);
        define(msg::stop, cls, &stop);
        define(msg::hasClients, cls, &has_clients);
        define(msg::clientCount, cls, &client_count);
        define(msg::isConnected, cls, &is_connected);
        define(msg::picturesHeld, cls, &pictures_held);
        define(msg::setStateObserver, cls, &set_state_observer);
    }
    ~Registration() { objc::objc_unregisterClass(cls); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
};

// The class is known for exactly as long as this image is loaded.
const Registration kRegistration;

}  // namespace
}  // namespace pelmora::syphon_framework
