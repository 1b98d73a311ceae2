// Test helpers: a receiver on a free loopback port and a plain blocking TCP client.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_channel.hpp"
#include "frame_receiver.hpp"
#include "socket.hpp"

namespace pelmora::testing {

struct TestServer {
    ChannelReceiver frames;
    std::uint16_t port = 0;
};

// The receiver's accept thread on 127.0.0.1 with a free port.
TestServer start_test_server(ListenerLimits limits = {});

// How a client reaches 127.0.0.1: with an IPv4 socket, or with an IPv6 one connected to the
// IPv4-mapped address ::ffff:127.0.0.1.
enum class Family { ipv4, ipv4_mapped_ipv6 };

// A connected client socket with a 20-second receive time-out, so that a server that never
// answers fails the test instead of hanging it.
Socket connect_to(std::uint16_t port, Family family = Family::ipv4);
void send_all(const Socket& socket, std::string_view bytes);
void half_close(const Socket& socket);
// Everything the server writes until it closes the connection.
std::string read_until_closed(const Socket& socket);

// One whole exchange: connect, send, optionally half-close, read the reply.
std::string round_trip(std::uint16_t port, std::string_view request, bool close_after_sending = false);

// Sends a marker upload and checks that it is the next thing queued, which proves that
// nothing else was queued before it.
void expect_nothing_queued(TestServer& server);

// Another user of the machine: nobody (65534, in every Debian system's base passwd), as a
// forked child of this test that has given up root. It connects to 127.0.0.1:port, sends
// `request` and, when there is one, reads until the server closes or 20 s pass; then it holds
// its socket open until the client is destroyed. Only a root test can make one.
class OtherUserClient {
public:
    static constexpr uid_t kUid = 65534;
    static constexpr gid_t kGid = 65534;

    // Nothing when this process cannot take another user's identity (not root).
    static std::optional<OtherUserClient> start(std::uint16_t port, std::string_view request,
                                                Family family = Family::ipv4);
    OtherUserClient(OtherUserClient&& other) noexcept;
    OtherUserClient& operator=(OtherUserClient&&) = delete;
    ~OtherUserClient();

    // Once connected (and, with a request, once the server closed): what it read back;
    // "!connect" when it could not connect, "!identity" when it could not become nobody.
    std::string reply();

private:
    OtherUserClient(pid_t pid, int report, int release) : pid_(pid), report_(report), release_(release) {}
    pid_t pid_ = -1;
    int report_ = -1;
    int release_ = -1;
};

// Threads of this process now, as the kernel counts them.
std::size_t thread_count();

std::string frame_request(std::string_view extra_headers, std::size_t body_length);
std::string pattern(std::size_t length, unsigned seed = 1);

}  // namespace pelmora::testing
