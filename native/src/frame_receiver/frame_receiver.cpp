#include "frame_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "http_request.hpp"
#include "peer_owner.hpp"

namespace pelmora {

namespace {

// Bounds on what one peer can make us hold. A normal upload (one 7,084,800-byte picture with
// a header of a few hundred bytes) stays far below each of them.
//
// The header buffer starts at 16 KiB and doubles while no terminator has arrived; past 1 MiB
// the request gets 431 and the connection is closed.
constexpr std::size_t kInitialHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
// The largest body we accept: room for nine pictures. A larger announced length gets 413 and
// nothing is read.
constexpr std::uint64_t kMaxBodyBytes = 64ull * 1024 * 1024;
// All connections together may hold at most this much in grown header buffers and body
// buffers (about 150 pictures). A request that would go beyond it gets 503 and nothing is read.
// A body's share is taken once its first bytes have come: an upload that announces a body and
// sends none of it holds nothing.
constexpr std::uint64_t kMaxBytesInFlight = 1024ull * 1024 * 1024;
// Body reads ask for at most this much at once.
constexpr std::size_t kBodyReadBytes = 65536;
// Connection threads need little stack: their buffers live on the heap. With the default
// 8 MiB, thousands of idle peers would reserve gigabytes of address space.
constexpr std::size_t kConnectionStackBytes = 512 * 1024;

std::atomic<std::uint64_t> g_bytes_in_flight{0};
// The number of the last picture taken, for the stamp of the next one.
std::atomic<std::uint64_t> g_pictures_taken{0};

// A share of kMaxBytesInFlight, given back when it goes out of scope.
class InFlight {
public:
    InFlight() = default;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { g_bytes_in_flight.fetch_sub(held_, std::memory_order_relaxed); }

    [[nodiscard]] bool take(std::uint64_t bytes) {
        std::uint64_t now = g_bytes_in_flight.load(std::memory_order_relaxed);
        do {
            if (bytes > kMaxBytesInFlight - now) {
                return false;
            }
        } while (!g_bytes_in_flight.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        held_ += bytes;
        return true;
    }

private:
    std::uint64_t held_ = 0;
};

// How long a connection may send nothing (and leave our reply unread) before it is closed.
void set_stall_timeout(const Socket& stream) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kStallTimeout).count();
    const timeval timeout{static_cast<time_t>(seconds), 0};
    ::setsockopt(stream.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(stream.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Waits until the peer has sent something (or ended, or failed); false once it has sent
// nothing for kStallTimeout.
bool wait_for_input(const Socket& stream) {
    pollfd one{stream.fd(), POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kStallTimeout).count();
    for (;;) {
        const int n = ::poll(&one, 1, static_cast<int>(ms));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0;
    }
}

bool budget_has_room(std::uint64_t bytes) {
    return bytes <= kMaxBytesInFlight - std::min(kMaxBytesInFlight, g_bytes_in_flight.load(std::memory_order_relaxed));
}

void reply(const Socket& stream, std::string_view text) {
    // A failed write (the peer has gone) is of no interest: the connection ends either way.
    (void)stream.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// An operating-system error as the bind line shows it: the system's text, the error's name
// (its kind) and its number.
std::string os_error_text(int error) {
    char text[256];
    const char* message = strerror_r(error, text, sizeof text);
    const char* name = strerrorname_np(error);
    return std::string(message) + " (" + (name != nullptr ? std::string(name) + ", " : std::string()) + "errno " +
           std::to_string(error) + ")";
}

// "a.b.c.d:port" to an IPv4 socket address.
bool parse_address(const std::string& address, sockaddr_in& out) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string host = address.substr(0, colon);
    const std::string port_text = address.substr(colon + 1);
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const unsigned long port = std::stoul(port_text);
    if (port > 65535) {
        return false;
    }
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

// Binds the listener with address re-use and a backlog of 128; the socket, or the errno.
std::pair<Socket, int> bind_listener(const std::string& address) {
    sockaddr_in where{};
    if (!parse_address(address, where)) {
        return {Socket(), EINVAL};
    }
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        return {Socket(), errno};
    }
    const int on = 1;
    if (::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(listener.fd(), 128) != 0) {
        return {Socket(), errno};
    }
    return {std::move(listener), 0};
}

struct Connection {
    Socket stream;
    ChannelSender sender;
};

void* connection_main(void* arg) {
    std::unique_ptr<Connection> connection(static_cast<Connection*>(arg));
    try {
        handle_connection(std::move(connection->stream), std::move(connection->sender));
    } catch (const std::bad_alloc&) {
        // Memory ran short for a buffer of this connection's own: it ends, closed on the way
        // out, and the process and the other connections carry on.
    }
    return nullptr;
}

// A buffer of `length` bytes; nothing when memory is short.
std::optional<ByteBuffer> try_allocate(std::size_t length) {
    try {
        return ByteBuffer(length);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Starts a detached thread for the connection; when no thread can be had, the connection is
// closed without an answer and the accept loop goes on.
void spawn_connection(Socket stream, const ChannelSender& sender) {
    std::unique_ptr<Connection> connection;
    try {
        connection = std::make_unique<Connection>(Connection{std::move(stream), sender});
    } catch (const std::bad_alloc&) {
        return;  // as when no thread can be had
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kConnectionStackBytes);
    pthread_t thread;
    if (pthread_create(&thread, &attr, connection_main, connection.get()) == 0) {
        (void)connection.release();  // the thread owns it now
    }
    pthread_attr_destroy(&attr);
}

void accept_forever(const Socket& listener, const ChannelSender& sender) {
    for (;;) {
        Socket stream(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!stream.valid()) {
            // Errors are not reported. When they come from exhausted resources, pause briefly
            // rather than spin on a listener that stays readable.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        // Only this user's own programs may put a picture on air: a connection from any
        // other user's process (or one whose owner cannot be told) is closed unread.
        const std::optional<uid_t> owner = loopback_peer_owner(stream.fd());
        if (!owner || *owner != ::geteuid()) {
            continue;
        }
        spawn_connection(std::move(stream), sender);
    }
}

}  // namespace

void start_http_server(ChannelSender sender, std::string address, std::function<void(std::uint16_t)> on_bound) {
    std::thread([sender = std::move(sender), address = std::move(address), on_bound = std::move(on_bound)]() mutable {
        auto [listener, error] = bind_listener(address);
        if (!listener.valid()) {
            const std::string line = "Failed to bind HTTP server on " + address + ": " + os_error_text(error) + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            {
                ChannelSender released = std::move(sender);
            }  // the channel may close now
            if (on_bound) {
                on_bound(0);
            }
            return;
        }
        if (on_bound) {
            sockaddr_in bound{};
            socklen_t size = sizeof bound;
            ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &size);
            on_bound(ntohs(bound.sin_port));
        }
        accept_forever(listener, sender);
    }).detach();
}

void handle_connection(Socket stream, ChannelSender sender) {
    InFlight budget;
    set_stall_timeout(stream);

    // Header phase: read until CR LF CR LF, doubling the buffer while it is full.
    ByteBuffer header(kInitialHeaderBytes, 0);
    std::size_t received = 0;
    std::size_t header_end = 0;
    for (;;) {
        const ssize_t n = stream.read_some(std::span(header).subspan(received));
        if (n <= 0) {
            return;  // ended or failed before the header was complete: no reply
        }
        // Only the last three bytes already searched can start a terminator that the new bytes
        // complete, so the search resumes there: the same first match as a search from the
        // start, without going over a long header again after every small read.
        const std::size_t from = received >= 3 ? received - 3 : 0;
        received += static_cast<std::size_t>(n);
        if (const auto end = http::find_header_end(std::span(header).subspan(from, received - from))) {
            header_end = from + *end;
            break;
        }
        if (received == header.size()) {
            if (header.size() >= kMaxHeaderBytes) {
                reply(stream, http::kHeaderTooLargeReply);
                return;
            }
            if (!budget.take(header.size())) {
                reply(stream, http::kBusyReply);
                return;
            }
            try {
                header.resize(header.size() * 2, 0);
            } catch (const std::bad_alloc&) {
                reply(stream, http::kBusyReply);  // memory is short, as when the budget is spent
                return;
            }
        }
    }
    const std::int64_t began_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const std::string text = http::decode_utf8_lossy(std::span(header).first(header_end));
    const std::span<const std::uint8_t> early = std::span(header).subspan(header_end + 4, received - header_end - 4);

    if (!http::origin_allowed(text)) {
        reply(stream, http::kForbiddenReply);
        return;
    }
    if (http::is_preflight(text)) {
        reply(stream, http::kPreflightReply);
        return;
    }

    const std::uint64_t announced = http::announced_length(text);
    if (announced > 0) {
        if (announced > kMaxBodyBytes) {
            reply(stream, http::kBodyTooLargeReply);
            return;
        }
        if (!budget_has_room(announced)) {
            reply(stream, http::kBusyReply);
            return;
        }
        // The share is taken once the body has begun to come. Ending before it does is a
        // short body, answered as one below.
        if (early.empty() && !wait_for_input(stream)) {
            return;  // nothing sent for kStallTimeout: closed unanswered
        }
        if (!budget.take(announced)) {
            reply(stream, http::kBusyReply);
            return;
        }
        // Body phase: the buffer is allocated once at its full length; it is the very buffer
        // that goes into the channel. It is not zeroed first: only a body whose every byte has
        // been received is kept.
        const auto length = static_cast<std::size_t>(announced);
        std::optional<ByteBuffer> allocated = try_allocate(length);
        if (!allocated) {
            reply(stream, http::kBusyReply);  // memory is short, as when the budget is spent
            return;
        }
        ByteBuffer& body = *allocated;
        const std::size_t from_header = std::min(early.size(), length);
        std::copy_n(early.begin(), from_header, body.begin());
        std::size_t got = from_header;
        while (got < length) {
            const std::size_t want = std::min(length - got, kBodyReadBytes);
            const ssize_t n = stream.read_some(std::span(body).subspan(got, want));
            if (n < 0) {
                return;  // stalled for kStallTimeout, or the connection broke: no reply
            }
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got == length) {
            // More bytes than announced count as a complete body of the announced length.
            // Numbered as it is taken; a failed send means the publisher has gone, and the
            // picture is dropped with the result.
            const PictureStamp stamp{g_pictures_taken.fetch_add(1, std::memory_order_relaxed) + 1, began_ns};
            (void)sender.send(Picture{std::move(body), stamp});
        }
    }
    reply(stream, http::kUploadReply);
}

}  // namespace pelmora
