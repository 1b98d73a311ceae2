#include "frame_publisher.hpp"

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "server.hpp"

namespace pelmora {
namespace {

// One line, one write: lines from other threads never interleave with it.
void write_error_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void run_frame_publisher(ChannelReceiver receiver, std::chrono::milliseconds start_delay,
                         std::shared_ptr<VideoReports> reports) {
    std::this_thread::sleep_for(start_delay);

    auto created = Server::create(kSourceName, kFrameWidth, kFrameHeight);
    if (!created.has_value()) {
        std::ostringstream line;
        line << "Failed to start Syphon Server: " << created.error() << '\n';
        write_error_line(line.str());
        reports->publisher_failed(created.error());
        return;  // the receiving end goes with this frame, so senders learn that nobody listens
    }
    std::optional<Server> server(std::move(created).value());
    reports->publisher_started(server->watch());

    // Transparent black until the first picture arrives; kept until the end. No upload
    // brought it: its stamp is the empty one.
    Picture first_frame{ByteBuffer(kFrameBytes, std::uint8_t{0}), PictureStamp{}};
    server->send_frame(first_frame.bytes);
    reports->picture_out(first_frame.stamp);

    // Only the newest picture of those waiting goes out: the older ones are already overtaken,
    // and sending them first would only hold the newest back.
    while (auto waiting = receiver.recv_all()) {
        const Picture* newest = nullptr;
        for (const Picture& picture : *waiting) {
            if (picture.bytes.size() == kFrameBytes) {
                newest = &picture;
            } else {
                write_error_line("Warning: Received frame with invalid size: " + std::to_string(picture.bytes.size()) +
                                 "\n");
            }
        }
        if (newest != nullptr) {
            server->send_frame(newest->bytes);
            reports->picture_out(newest->stamp);
        }
    }

    // The first frame, then the source, then the receiving end (on return).
    first_frame.bytes = ByteBuffer();
    server.reset();
    reports->publisher_ended();
}

}  // namespace pelmora
