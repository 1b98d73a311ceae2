// libFuzzer target: one connection's worth of bytes through the request handler.
//
// The input is written into one end of a socket pair and half-closed; the handler serves the
// other end. The reply must be one of the handler's fixed replies (or nothing), and whatever
// was queued must be a body of exactly the announced length.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame_receiver.hpp"
#include "http_request.hpp"

using namespace pelmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole input must fit the socket pair's buffer before the handler reads.
    if (size > 150000) {
        return -1;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::abort();
    }
    const int buffer = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    Socket client(fds[0]);
    Socket served(fds[1]);
    if (!client.write_all({data, size})) {
        std::abort();
    }
    ::shutdown(client.fd(), SHUT_WR);

    auto [tx, rx] = make_frame_channel();
    handle_connection(std::move(served), std::move(tx));

    std::string reply;
    std::uint8_t chunk[1024];
    for (ssize_t n; (n = client.read_some(chunk)) > 0;) {
        reply.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    }
    const std::string_view known[] = {"",
                                      http::kPreflightReply,
                                      http::kUploadReply,
                                      http::kForbiddenReply,
                                      http::kHeaderTooLargeReply,
                                      http::kBodyTooLargeReply,
                                      http::kBadRequestReply,
                                      http::kLengthRequiredReply,
                                      http::kBusyReply};
    bool ok = false;
    for (auto k : known) {
        ok = ok || reply == k;
    }
    if (!ok) {
        std::abort();
    }
    // Every sending end is gone now: at most one body, of the announced length.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto picture = rx.recv()) {
        const ByteBuffer& body = picture->bytes;
        const auto end = input.find("\r\n\r\n");
        if (reply != http::kUploadReply || end == std::string_view::npos) {
            std::abort();
        }
        const std::string header = http::decode_utf8_lossy({data, end});
        if (body.size() != http::announced_length(header) ||
            input.substr(end + 4, body.size()) !=
                std::string_view(reinterpret_cast<const char*>(body.data()), body.size())) {
            std::abort();
        }
        if (rx.recv()) {
            std::abort();
        }
    }
    return 0;
}
