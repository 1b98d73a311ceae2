// One Syphon video source: created with a name and a fixed size, fed one RGBA picture at a
// time, withdrawn when destroyed. All of it runs on the thread that created it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "objc_runtime.hpp"
#include "syphon_error.hpp"

namespace pelmora {

class ServerWatch;

class Server {
public:
    // Announces the source `name` (UTF-8) for width x height pixels, or says why not.
    static SyphonResult<Server> create(std::string_view name, std::uint32_t width, std::uint32_t height);

    // Copies width x height x 4 bytes from the start of `data` (rows from the top, RGBA, no
    // padding) into the texture and publishes them. A shorter buffer is ignored.
    void send_frame(std::span<const std::uint8_t> data);

    Server(Server&& other) noexcept;
    Server& operator=(Server&& other) noexcept;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // A watch of the source's clients for another thread (see ServerWatch).
    [[nodiscard]] ServerWatch watch() const;

private:
    friend struct ServerInspector;  // the tests' read-only view of what the Server owns
    Server(objc::id server_, objc::id texture_, objc::id command_queue_, std::uint32_t width_,
           std::uint32_t height_) noexcept;
    void stop_and_release() noexcept;

    objc::id server;         // owned SyphonMetalServer
    objc::id texture;        // owned MTLTexture, RGBA8, shared storage
    objc::id command_queue;  // owned MTLCommandQueue of the default device
    std::uint32_t width;
    std::uint32_t height;
};

// Reads what the source's clients see, from any thread: the framework's server answers these
// from values it keeps current on its own. The watch holds its own reference to the server
// object, so it stays valid after the Server is gone (it then reports no clients and no
// connection).
class ServerWatch {
public:
    // The programs taking the source (Linux stand-in only).
    [[nodiscard]] std::uint32_t client_count() const;
    // Whether the system's video service answers (Linux stand-in only: PipeWire may go away
    // and come back while the source lives).
    [[nodiscard]] bool connected() const;
    // Whether a program that takes the source has kept every picture it took for a while,
    // giving none back (Linux stand-in only): it may show a frozen picture.
    [[nodiscard]] bool pictures_held() const;
    // Has `observer(context)` called after each change of the answers above, on a thread of the
    // framework's; it must return at once. One observer per server; it is stopped when this
    // watch goes.
    using Observer = void (*)(void* context);
    void observe(Observer observer, void* context);

    ServerWatch(ServerWatch&& other) noexcept;
    ServerWatch& operator=(ServerWatch&& other) noexcept;
    ServerWatch(const ServerWatch&) = delete;
    ServerWatch& operator=(const ServerWatch&) = delete;
    ~ServerWatch();

private:
    friend class Server;
    explicit ServerWatch(objc::id server_) noexcept;
    objc::id server;  // one retain of its own
    bool observing = false;
};

}  // namespace pelmora
