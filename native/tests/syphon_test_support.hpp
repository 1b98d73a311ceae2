// Test doubles for the Syphon wrapper's units: a recording SyphonMetalServer class, a trace
// of the runtime's messages and releases, and method swaps that restore themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "foundation.hpp"
#include "metal.hpp"
#include "metal_storage.hpp"
#include "objc_classes.hpp"
#include "objc_runtime.hpp"
#include "objc_test_support.hpp"
#include "server.hpp"
#include "syphon_error.hpp"
#include "syphon_messages.hpp"

namespace pelmora {

// What a Server owns, read without taking it over.
struct ServerInspector {
    static objc::id server_object(const Server& s) { return s.server; }
    static objc::id texture_object(const Server& s) { return s.texture; }
    static objc::id command_queue_object(const Server& s) { return s.command_queue; }
    static std::uint32_t frame_width(const Server& s) { return s.width; }
    static std::uint32_t frame_height(const Server& s) { return s.height; }
};

}  // namespace pelmora

namespace pelmora::testing {

// Records "msg +Class selector" / "msg -Class selector", "release Class N", "dealloc Class"
// and "retain Class N" in order, for as long as it lives.
class Trace {
public:
    Trace();
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    [[nodiscard]] std::vector<std::string> all() const;
    [[nodiscard]] std::vector<std::string> messages() const;  // "+Class sel" / "-Class sel"
    [[nodiscard]] std::vector<std::string> releases() const;  // "Class N" (count after)
    [[nodiscard]] std::vector<std::string> deallocs() const;  // "Class"
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// What the recording server saw.
struct PublishCall {
    objc::id texture;
    objc::id command_buffer;
    objc::NSRect rect;
    objc::BOOL flipped;
    std::vector<std::uint8_t> texture_bytes;  // the texture's pixels at publication
};

struct ServerLog {
    std::vector<std::string> names;                    // initWithName: arguments
    std::vector<PublishCall> publishes;                // publishFrameTexture: calls
    std::vector<std::vector<std::uint8_t>> committed;  // texture pixels when the work ran
    int stops = 0;
};

// Registers "SyphonMetalServer" as a recording class while it lives. With fail_init, the
// initialiser disposes of the object and returns nil.
class RecordingServerClass {
public:
    explicit RecordingServerClass(bool fail_init = false);
    ~RecordingServerClass();
    RecordingServerClass(const RecordingServerClass&) = delete;
    RecordingServerClass& operator=(const RecordingServerClass&) = delete;

    [[nodiscard]] ServerLog log() const;

private:
    objc::Class cls_;
};

// Replaces an instance method of a class for the life of the swap.
class MethodSwap {
public:
    MethodSwap(const char* class_name, const char* selector, objc::IMP imp);
    ~MethodSwap();
    MethodSwap(const MethodSwap&) = delete;
    MethodSwap& operator=(const MethodSwap&) = delete;
    [[nodiscard]] objc::IMP original() const { return original_; }

private:
    objc::Class cls_;
    objc::SEL selector_;
    objc::IMP original_;
};

// Turns the default device off for the life of the guard.
struct NoDefaultDevice {
    NoDefaultDevice() { metal::set_default_device_available(false); }
    ~NoDefaultDevice() { metal::set_default_device_available(true); }
    NoDefaultDevice(const NoDefaultDevice&) = delete;
    NoDefaultDevice& operator=(const NoDefaultDevice&) = delete;
};

// One row per way creating the server can fail: what is provoked (the guards it returns undo
// it), whether the recording server class is there and whether its initialiser fails, the
// error, and the releases seen, newest first. A failing initialiser disposes of its own object
// before the wrapper releases anything. The wrapper's tests and the publisher's share it.
struct ServerCreateFailure {
    const char* name;
    std::function<std::vector<std::shared_ptr<void>>()> provoke;
    bool register_class;
    bool fail_init;
    SyphonError error;
    std::vector<std::string> releases;
};

std::vector<ServerCreateFailure> server_create_failures();
void PrintTo(const ServerCreateFailure& row, std::ostream* out);

}  // namespace pelmora::testing
