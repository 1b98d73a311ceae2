/*
 * Gives a test both ends of a loopback connection: a real listener on a free port, and clients
 * that send raw bytes and collect the reply. An ordinary exchange connects, sends, may half-close,
 * and reads until the server closes. For a connection owned by another user, a forked child gives
 * up root and does the same; one pipe carries its findings back, and closing the other lets it
 * exit. Both kinds of client connect through the same helper.
 */
#include "loopback_client.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <future>
#include <stdexcept>
#include <utility>

#include "frame_receiver.hpp"

namespace pelmora::testing {

TestServer start_test_server(ListenerLimits limits) {
    auto [tx, rx] = make_frame_channel();
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    // Port 0 makes the kernel pick a free port. The callback passes it on through the promise and
    // port.get() waits for it; a reported 0 counts as a failure to bind.
    start_http_server(std::move(tx), "127.0.0.1:0", [&bound](std::uint16_t p) { bound.set_value(p); }, limits);
    TestServer server{std::move(rx), port.get()};
    if (server.port == 0) {
        throw std::runtime_error("test server did not bind");
    }
    return server;
}

namespace {

// A plain blocking client socket connected to 127.0.0.1:port in `family`; -1 on a failure.
// Only system calls: a forked child of a threaded test uses it too.
int connect_socket(std::uint16_t port, Family family) {
    const bool v6 = family == Family::ipv4_mapped_ipv6;
    const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return -1;
    }
    // Once this runs out, recv fails with EAGAIN, which read_until_closed turns into a test
    // failure and the forked child takes as the end of the reply.
    timeval timeout{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int result = -1;
    if (v6) {
        // The two 0xff bytes mark an IPv4-mapped address; the last four bytes are 127, 0, 0, 1,
        // with the zeros left by the initialisation.
        sockaddr_in6 where{};
        where.sin6_family = AF_INET6;
        where.sin6_port = htons(port);
        where.sin6_addr.s6_addr[10] = 0xff;
        where.sin6_addr.s6_addr[11] = 0xff;
        where.sin6_addr.s6_addr[12] = 127;
        where.sin6_addr.s6_addr[15] = 1;
        result = ::connect(s, reinterpret_cast<const sockaddr*>(&where), sizeof where);
    } else {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = ::connect(s, reinterpret_cast<const sockaddr*>(&where), sizeof where);
    }
    if (result != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

}  // namespace

Socket connect_to(std::uint16_t port, Family family) {
    Socket s(connect_socket(port, family));
    if (!s.valid()) {
        throw std::runtime_error("connect failed");
    }
    return s;
}

void send_all(const Socket& socket, std::string_view bytes) {
    if (!socket.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) {
        throw std::runtime_error("send failed");
    }
}

// Ends the sending side only: the server sees the end of the input, while its reply can still be
// read.
void half_close(const Socket& socket) { ::shutdown(socket.fd(), SHUT_WR); }

std::string read_until_closed(const Socket& socket) {
    std::string out;
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = socket.read_some(chunk);
        if (n == 0) {
            return out;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                ADD_FAILURE() << "the server neither answered nor closed within 20 s";
            }
            return out;  // a reset after the reply is fine
        }
        out.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    }
}

std::string round_trip(std::uint16_t port, std::string_view request, bool close_after_sending) {
    Socket s = connect_to(port);
    send_all(s, request);
    if (close_after_sending) {
        half_close(s);
    }
    return read_until_closed(s);
}

void expect_nothing_queued(TestServer& server) {
    const std::string marker = "-marker-" + std::to_string(server.port) + "-";
    const std::string request =
        "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(marker.size()) + "\r\n\r\n" + marker;
    // Checked before the receive, since a refused marker would never be queued. ASSERT leaves only
    // this function, so the calling test runs on.
    ASSERT_EQ(round_trip(server.port, request).substr(0, 15), "HTTP/1.1 200 OK");
    auto next = server.frames.recv();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(std::string(next->bytes.begin(), next->bytes.end()), marker) << "something else was queued first";
}

namespace {

// The child's side: only system calls and its stack (the parent has threads, whose locks a
// forked child must not need).
[[noreturn]] void other_user_child(std::uint16_t port, std::string_view request, Family family, int report,
                                   int release) {
    // The user id goes last, because without root the groups could no longer be changed. Real,
    // effective and saved ids are all set, so root cannot be taken back.
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(OtherUserClient::kGid, OtherUserClient::kGid, OtherUserClient::kGid) != 0 ||
        ::setresuid(OtherUserClient::kUid, OtherUserClient::kUid, OtherUserClient::kUid) != 0) {
        (void)!::write(report, "!identity", 9);
        ::_exit(3);
    }
    const int s = connect_socket(port, family);
    if (s < 0) {
        (void)!::write(report, "!connect", 8);
        ::_exit(2);
    }
    if (!request.empty()) {
        std::size_t sent = 0;
        while (sent < request.size()) {
            // With MSG_NOSIGNAL a server that closes early gives an error instead of a fatal
            // SIGPIPE, and whatever it replied is still read below.
            const ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            (void)!::write(report, chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(report);  // connected, and done with the request: the parent may look
    char byte;
    (void)!::read(release, &byte, 1);  // until the parent lets go
    ::_exit(0);
}

}  // namespace

std::optional<OtherUserClient> OtherUserClient::start(std::uint16_t port, std::string_view request, Family family) {
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    int report[2];
    int release[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // Each side closes the pipe ends it does not use. The child's copy of release[1] would keep
    // its last read from seeing the end of file, and the parent's copy of report[1] would do the
    // same to reply().
    if (pid == 0) {
        ::close(report[0]);
        ::close(release[1]);
        // Does not return: the child leaves through _exit, so the parent's exit handlers and
        // buffered output do not run a second time.
        other_user_child(port, request, family, report[1], release[0]);
    }
    ::close(report[1]);
    ::close(release[0]);
    return OtherUserClient(pid, report[0], release[1]);
}

// The source is left with -1 throughout, so its destructor neither closes the pipes nor waits for
// the child.
OtherUserClient::OtherUserClient(OtherUserClient&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      report_(std::exchange(other.report_, -1)),
      release_(std::exchange(other.release_, -1)) {}

// Both pipes must be closed before the wait: closing release_ ends the child's last read, and
// closing report_ frees a child blocked on a full pipe that nobody drained.
OtherUserClient::~OtherUserClient() {
    if (report_ >= 0) {
        ::close(report_);
    }
    if (release_ >= 0) {
        ::close(release_);
    }
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// Reads until the child closes its end of the pipe, so a second call returns an empty string.
std::string OtherUserClient::reply() {
    std::string out;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(report_, chunk, sizeof chunk);
        if (n <= 0) {
            return out;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

std::size_t thread_count() {
    std::size_t count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        throw std::runtime_error("cannot read /proc/self/task");
    }
    while (const dirent* entry = ::readdir(tasks)) {
        // Skips "." and ".."; the other entries are one per thread, the calling one included.
        count += entry->d_name[0] != '.';
    }
    ::closedir(tasks);
    return count;
}

// Each line in extra_headers must bring its own CR LF, or it runs into Content-Length. The body is
// pattern(body_length) with the default seed, so a test can rebuild it to compare.
std::string frame_request(std::string_view extra_headers, std::size_t body_length) {
    std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:45300\r\nContent-Type: application/octet-stream\r\n";
    request += extra_headers;
    request += "Content-Length: " + std::to_string(body_length) + "\r\n\r\n";
    request += pattern(body_length);
    return request;
}

std::string pattern(std::size_t length, unsigned seed) {
    std::string out(length, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        // The 32-bit wrap-around is intended, and the top byte is taken because the low bits of
        // such a generator repeat quickly. With seed 0, x goes from 1 to 1015568748, whose top
        // byte is 60.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

}  // namespace pelmora::testing
