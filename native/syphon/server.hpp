// One Syphon video source: created with a name and a fixed size, fed one RGBA picture at a
// time, withdrawn when destroyed. All of it runs on the thread that created it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "objc_runtime.hpp"
#include "syphon_error.hpp"

namespace pelmora {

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

    // Read-only views for tests and diagnostics; the Server keeps the ownership.
    [[nodiscard]] objc::id server_object() const { return server; }
    [[nodiscard]] objc::id texture_object() const { return texture; }
    [[nodiscard]] objc::id command_queue_object() const { return command_queue; }
    [[nodiscard]] std::uint32_t frame_width() const { return width; }
    [[nodiscard]] std::uint32_t frame_height() const { return height; }

private:
    Server(objc::id server_, objc::id texture_, objc::id command_queue_, std::uint32_t width_,
           std::uint32_t height_) noexcept;
    void stop_and_release() noexcept;

    objc::id server;         // owned SyphonMetalServer
    objc::id texture;        // owned MTLTexture, RGBA8, shared storage
    objc::id command_queue;  // owned MTLCommandQueue of the default device
    std::uint32_t width;
    std::uint32_t height;
};

}  // namespace pelmora
