// Picture uploads through the loopback receiver into the frame channel, against a plain
// loopback TCP sink that only reads the same bytes. Each upload uses its own connection, as
// the display page's do. Prints uploads per second for both and their ratio.
//
//   build/bin/receiver_bench [uploads-per-round] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "frame_receiver.hpp"

using namespace pelmora;
using Clock = std::chrono::steady_clock;

namespace {

// 1230 * 1440 * 4 is 7,084,800 bytes, which fits in an int. The request's Content-Length, its body
// and the count of received frames all rest on this one value, so they have to change together.
constexpr std::size_t kFrameBytes = 1230 * 1440 * 4;

// Failure to connect ends the whole process, so a returned socket is connected and a round is
// never timed with some of its uploads missing.
Socket connect_to(std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return s;
}

// Uploads one picture and waits for the server to close the connection.
void upload(std::uint16_t port, const std::string& request) {
    Socket s = connect_to(port);
    if (!s.write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()})) {
        std::fprintf(stderr, "upload failed\n");
        std::exit(1);
    }
    std::uint8_t reply[512];
    // Reading to the end keeps uploads strictly one after another: the next connection opens only
    // after the server has closed this one. The reply itself is thrown away; the frame count in
    // main shows whether pictures arrived.
    while (s.read_some(reply) > 0) {
    }
}

// The time covers connecting, sending and waiting for the close, for one client at a time. With
// 100 uploads in 0.5 s the result is 200.
double uploads_per_second(std::uint16_t port, const std::string& request, int uploads) {
    const auto start = Clock::now();
    for (int i = 0; i < uploads; ++i) {
        upload(port, request);
    }
    return uploads / std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor: one thread that accepts, reads the request's bytes into a reused buffer, answers
// with a few bytes and closes.
std::uint16_t start_plain_sink(std::size_t request_bytes) {
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&where), sizeof where);
    ::listen(listener.fd(), 128);
    // The port was left at 0, so the system chose one, and it has to be read back here, before the
    // listener moves into the thread. Since the socket already listens, a client may connect
    // before the thread first accepts.
    socklen_t size = sizeof where;
    ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&where), &size);
    std::thread([listener = std::move(listener), request_bytes]() {
        std::vector<std::uint8_t> buffer(request_bytes);
        for (;;) {
            Socket s(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            std::size_t got = 0;
            // Counts bytes instead of waiting for end of stream: the client keeps its side open
            // until it sees the close, so both would wait for each other. Each read takes at most
            // 65536 bytes.
            while (got < request_bytes) {
                const ssize_t n =
                    s.read_some(std::span(buffer).subspan(got, std::min<std::size_t>(request_bytes - got, 65536)));
                if (n <= 0) {
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            (void)s.write_all({reinterpret_cast<const std::uint8_t*>(kReply), sizeof kReply - 1});
        }
    }).detach();
    return ntohs(where.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    const int uploads = argc > 1 ? std::atoi(argv[1]) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    std::string request =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1:45300\r\nOrigin: pelmora://localhost\r\n"
        "Content-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(kFrameBytes) + "\r\n\r\n";
    // The headers must be complete before the string grows, because this size marks where the body
    // starts.
    const std::size_t header_bytes = request.size();
    request.resize(header_bytes + kFrameBytes);
    for (std::size_t i = header_bytes; i < request.size(); ++i) {
        // The multiplication comes before the shift, and the cast keeps bits 24 to 31 of the
        // product. An index of 1 gives 0x9e and an index of 2 gives 0x3c, so neighbouring bytes
        // differ.
        request[i] = static_cast<char>(i * 2654435761u >> 24);
    }

    auto [tx, rx] = make_frame_channel();
    std::promise<std::uint16_t> bound;
    start_http_server(std::move(tx), "127.0.0.1:0", [&bound](std::uint16_t p) { bound.set_value(p); });
    const std::uint16_t receiver_port = bound.get_future().get();
    std::atomic<long> frames{0};
    // Takes pictures out of the channel for as long as the benchmark runs, and counts only those
    // of full size.
    std::thread([&frames, rx = std::move(rx)]() mutable {
        while (auto b = rx.recv()) {
            if (b->bytes.size() == kFrameBytes) {
                ++frames;
            }
        }
    }).detach();
    const std::uint16_t sink_port = start_plain_sink(request.size());

    // Warm both up (first allocations, page faults), then alternate rounds.
    uploads_per_second(receiver_port, request, 10);
    uploads_per_second(sink_port, request, 10);
    std::vector<double> receiver_rates;
    std::vector<double> sink_rates;
    for (int r = 0; r < rounds; ++r) {
        receiver_rates.push_back(uploads_per_second(receiver_port, request, uploads));
        sink_rates.push_back(uploads_per_second(sink_port, request, uploads));
        std::printf("round %d: receiver %.1f/s, plain sink %.1f/s\n", r + 1, receiver_rates.back(), sink_rates.back());
    }
    std::sort(receiver_rates.begin(), receiver_rates.end());
    std::sort(sink_rates.begin(), sink_rates.end());
    // The middle of the sorted rates: index 2 of 5 rounds, and the upper of the two middle values
    // when the number of rounds is even.
    const double receiver = receiver_rates[receiver_rates.size() / 2];
    const double sink = sink_rates[sink_rates.size() / 2];
    // Pictures are counted on another thread, which may lag behind the last closed connection. The
    // 10 are the receiver's warm-up uploads, so the defaults wait for 10 + 100 * 5 = 510 frames.
    while (frames.load() < 10 + static_cast<long>(uploads) * rounds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("median: receiver %.1f uploads/s, plain sink %.1f uploads/s, ratio %.3f (goal >= 0.9)\n", receiver,
                sink, receiver / sink);
    return 0;
}
