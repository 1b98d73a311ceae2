#include "frame_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "http_request.hpp"
#include "peer_owner.hpp"

namespace pelmora {

namespace {

using Clock = std::chrono::steady_clock;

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
// buffers (about 150 pictures). A request that would go beyond it makes room: the
// connections holding a share that have gone longest without sending are closed. A body's
// share is taken once its first bytes have come: an upload that announces a body and sends
// none of it holds nothing.
constexpr std::uint64_t kMaxBytesInFlight = 1024ull * 1024 * 1024;
// Body reads ask for at most this much at once.
constexpr std::size_t kBodyReadBytes = 65536;
// Connection threads need little stack: their buffers live on the heap.
constexpr std::size_t kConnectionStackBytes = 512 * 1024;

// The number of the last picture taken, for the stamp of the next one.
std::atomic<std::uint64_t> g_pictures_taken{0};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The connections that one listener serves, and the memory they hold. The accept thread
// admits each before its thread starts, and the thread lets go of it on its way out, before
// its socket is closed: so a connection found here always has its socket open, and closing
// one to make room (shutting its socket down, which wakes its thread) cannot reach another
// socket that has been given the same number.
class Connections {
public:
    struct Entry {
        Entry(int socket, std::int64_t now) : fd(socket), last_input_ns(now) {}
        const int fd;
        // When its last bytes came (at first: when it was admitted).
        std::atomic<std::int64_t> last_input_ns;
        // Closed to make room; set under the lock, read by its own thread without it.
        std::atomic<bool> evicted{false};
        std::uint64_t share = 0;  // under the lock
    };
    using Handle = std::list<Entry>::iterator;

    enum class Share {
        taken,
        evicted,  // this connection was closed to make room meanwhile
        refused,  // no room came before the deadline, or more is asked than all may hold
    };

    explicit Connections(std::size_t max_connections) : max_(std::max<std::size_t>(max_connections, 1)) {}

    // Admits a connection on `fd`. When all places are taken, the connection that has gone
    // longest without sending is closed, and this waits until its thread has let go.
    Handle admit(int fd) {
        std::unique_lock lock(mutex_);
        while (entries_.size() >= max_) {
            if (entries_.size() - evicting_ >= max_) {
                evict(*longest_idle([](const Entry&) { return true; }));
            }
            changed_.wait(lock);
        }
        entries_.emplace_back(fd, now_ns());
        return std::prev(entries_.end());
    }

    // Lets go of a connection and of its share. Its socket must still be open.
    void leave(Handle self) {
        {
            std::lock_guard lock(mutex_);
            in_flight_ -= self->share;
            if (self->evicted.load(std::memory_order_relaxed)) {
                --evicting_;
                evicting_share_ -= self->share;
            }
            entries_.erase(self);
        }
        changed_.notify_all();
    }

    // Takes `bytes` more of the memory all connections may hold, for `self`. When there is not
    // enough, the holders that have gone longest without sending are closed until there is, and
    // this waits, at most until `deadline`, for them to give their shares back.
    Share take(Handle self, std::uint64_t bytes, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (bytes > kMaxBytesInFlight) {
            return Share::refused;
        }
        for (;;) {
            if (self->evicted.load(std::memory_order_relaxed)) {
                return Share::evicted;
            }
            if (in_flight_ + bytes <= kMaxBytesInFlight) {
                break;
            }
            // What the connections being closed will give back counts as given already.
            if (in_flight_ - evicting_share_ + bytes > kMaxBytesInFlight) {
                const auto victim = longest_idle([&](const Entry& e) { return &e != &*self && e.share > 0; });
                if (victim != entries_.end()) {
                    evict(*victim);
                    continue;
                }
            }
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
                in_flight_ + bytes > kMaxBytesInFlight) {
                return Share::refused;
            }
        }
        self->share += bytes;
        in_flight_ += bytes;
        return Share::taken;
    }

private:
    // Of the connections not being closed yet that `eligible` allows, the one whose last bytes
    // came first; end() when there is none.
    template <typename Eligible>
    Handle longest_idle(Eligible&& eligible) {
        Handle oldest = entries_.end();
        for (Handle e = entries_.begin(); e != entries_.end(); ++e) {
            if (e->evicted.load(std::memory_order_relaxed) || !eligible(*e)) {
                continue;
            }
            if (oldest == entries_.end() || e->last_input_ns.load(std::memory_order_relaxed) <
                                                oldest->last_input_ns.load(std::memory_order_relaxed)) {
                oldest = e;
            }
        }
        return oldest;
    }

    // Closes a connection to make room: its reads and writes end at once, and its thread
    // lets go of it. Under the lock.
    void evict(Entry& entry) {
        entry.evicted.store(true, std::memory_order_relaxed);
        ++evicting_;
        evicting_share_ += entry.share;
        ::shutdown(entry.fd, SHUT_RDWR);
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Entry> entries_;
    const std::size_t max_;
    std::size_t evicting_ = 0;          // entries closed to make room, not yet gone
    std::uint64_t in_flight_ = 0;       // the shares of all entries
    std::uint64_t evicting_share_ = 0;  // the shares of those being closed
};

// What a wait for the body's first byte found.
enum class Input { data, ended, failed };

// One connection's reads and writes, all before its deadline and none once it has been
// closed to make room.
class Session {
public:
    Session(const Socket& stream, Connections& connections, Connections::Handle self, Clock::time_point deadline)
        : stream_(stream), connections_(connections), self_(self), deadline_(deadline) {}

    // One read into `into`: the byte count, 0 at the end of the stream, -1 when the stream
    // failed, the deadline has passed or the connection was closed to make room.
    [[nodiscard]] ssize_t read_some(std::span<std::uint8_t> into) {
        for (;;) {
            if (!wait_for(POLLIN)) {
                return -1;
            }
            const ssize_t n = ::recv(stream_.fd(), into.data(), into.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            return settle(n);
        }
    }

    // Waits for the next byte without taking it.
    [[nodiscard]] Input wait_for_input() {
        for (;;) {
            if (!wait_for(POLLIN)) {
                return Input::failed;
            }
            std::uint8_t byte = 0;
            const ssize_t n = ::recv(stream_.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            const ssize_t settled = settle(n);
            return settled > 0 ? Input::data : settled == 0 ? Input::ended : Input::failed;
        }
    }

    // Writes all of `text`; a failure (the peer has gone, the deadline, a close to make room)
    // is of no interest: the connection ends either way.
    void reply(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::send(stream_.fd(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                text.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && wait_for(POLLOUT)) {
                continue;
            }
            return;
        }
    }

    [[nodiscard]] Connections::Share take(std::uint64_t bytes) { return connections_.take(self_, bytes, deadline_); }
    // `bytes` held for this connection; false when it must end: closed to make room for
    // others (unanswered), or no room to be had (answered busy).
    [[nodiscard]] bool hold(std::uint64_t bytes) {
        switch (take(bytes)) {
            case Connections::Share::taken:
                return true;
            case Connections::Share::evicted:
                return false;
            case Connections::Share::refused:
                reply(http::kBusyReply);
                return false;
        }
        return false;
    }

private:
    // Until the socket is ready for `events`; false once the deadline has passed first or the
    // connection has been closed to make room.
    [[nodiscard]] bool wait_for(short events) const {
        for (;;) {
            if (self_->evicted.load(std::memory_order_relaxed)) {
                return false;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            pollfd one{stream_.fd(), events, 0};
            const int n = ::poll(&one, 1, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
            if (n > 0) {
                return true;
            }
            if (n < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    // A read's result as the caller takes it: an end that a close to make room caused is a
    // failure, and bytes mark the connection as sending.
    ssize_t settle(ssize_t n) {
        if (n > 0) {
            self_->last_input_ns.store(now_ns(), std::memory_order_relaxed);
            return n;
        }
        if (self_->evicted.load(std::memory_order_relaxed)) {
            return -1;
        }
        return n < 0 ? -1 : 0;
    }

    const Socket& stream_;
    Connections& connections_;
    Connections::Handle self_;
    Clock::time_point deadline_;
};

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

// A buffer of `length` bytes; nothing when memory is short.
std::optional<ByteBuffer> try_allocate(std::size_t length) {
    try {
        return ByteBuffer(length);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// One request on an admitted connection, answered (or not) as the listener answers it.
void serve(Session& session, const ChannelSender& sender) {
    // Header phase: read until CR LF CR LF, doubling the buffer while it is full.
    ByteBuffer header(kInitialHeaderBytes, 0);
    std::size_t received = 0;
    std::size_t header_end = 0;
    for (;;) {
        const ssize_t n = session.read_some(std::span(header).subspan(received));
        if (n <= 0) {
            return;  // ended, failed or out of time before the header was complete: no reply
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
                session.reply(http::kHeaderTooLargeReply);
                return;
            }
            if (!session.hold(header.size())) {
                return;
            }
            try {
                header.resize(header.size() * 2, 0);
            } catch (const std::bad_alloc&) {
                session.reply(http::kBusyReply);  // memory is short, as when no room comes
                return;
            }
        }
    }
    const std::int64_t began_ns = now_ns();
    const std::string text = http::decode_utf8_lossy(std::span(header).first(header_end));
    const std::span<const std::uint8_t> early = std::span(header).subspan(header_end + 4, received - header_end - 4);

    if (!http::origin_allowed(text)) {
        session.reply(http::kForbiddenReply);
        return;
    }
    if (http::is_preflight(text)) {
        session.reply(http::kPreflightReply);
        return;
    }
    // A body in a transfer coding (chunked, as curl sends what it reads from a pipe) is not
    // read: nothing of it could be taken for the picture's bytes.
    if (http::has_transfer_encoding(text)) {
        session.reply(http::kLengthRequiredReply);
        return;
    }

    const std::uint64_t announced = http::announced_length(text);
    if (announced > 0) {
        if (announced > kMaxBodyBytes) {
            session.reply(http::kBodyTooLargeReply);
            return;
        }
        // The share is taken once the body has begun to come.
        if (early.empty()) {
            switch (session.wait_for_input()) {
                case Input::data:
                    break;
                case Input::ended:
                    session.reply(http::kBadRequestReply);  // the body cut short: none of it came
                    return;
                case Input::failed:
                    return;  // out of time or closed to make room: unanswered
            }
        }
        if (!session.hold(announced)) {
            return;
        }
        // Body phase: the buffer is allocated once at its full length; it is the very buffer
        // that goes into the channel. It is not zeroed first: only a body whose every byte has
        // been received is kept.
        const auto length = static_cast<std::size_t>(announced);
        std::optional<ByteBuffer> allocated = try_allocate(length);
        if (!allocated) {
            session.reply(http::kBusyReply);  // memory is short, as when no room comes
            return;
        }
        ByteBuffer& body = *allocated;
        const std::size_t from_header = std::min(early.size(), length);
        std::copy_n(early.begin(), from_header, body.begin());
        std::size_t got = from_header;
        while (got < length) {
            const std::size_t want = std::min(length - got, kBodyReadBytes);
            const ssize_t n = session.read_some(std::span(body).subspan(got, want));
            if (n < 0) {
                return;  // out of time, closed to make room, or the connection broke: no reply
            }
            if (n == 0) {
                // The sender ended before its whole body: nothing of it is queued, and it is
                // told so (it may still read after a half-close).
                session.reply(http::kBadRequestReply);
                return;
            }
            got += static_cast<std::size_t>(n);
        }
        // More bytes than announced count as a complete body of the announced length.
        // Numbered as it is taken; a failed send means the publisher has gone, and the
        // picture is dropped with the result.
        const PictureStamp stamp{g_pictures_taken.fetch_add(1, std::memory_order_relaxed) + 1, began_ns};
        (void)sender.send(Picture{std::move(body), stamp});
    }
    session.reply(http::kUploadReply);
}

// What a connection thread is given. It lets go of its place among the connections before
// its socket is closed (the members go after the body of connection_main).
struct Connection {
    std::shared_ptr<Connections> connections;
    Connections::Handle self;
    Clock::time_point deadline;
    // The diagnostics interface could not tell the peer's owner: the tables must, first.
    bool owner_unknown = false;
    Socket stream;
    ChannelSender sender;
};

void* connection_main(void* arg) {
    const std::unique_ptr<Connection> connection(static_cast<Connection*>(arg));
    Connection& c = *connection;
    try {
        const bool ours = !c.owner_unknown || peer_owner_in_tcp_tables(c.stream.fd()) == ::geteuid();
        if (ours) {
            Session session(c.stream, *c.connections, c.self, c.deadline);
            serve(session, c.sender);
        }
    } catch (const std::bad_alloc&) {
        // Memory ran short for a buffer of this connection's own: it ends, closed on the way
        // out, and the process and the other connections carry on.
    }
    c.connections->leave(c.self);
    return nullptr;
}

// Admits the connection and starts a detached thread for it; when no thread can be had, the
// connection is closed without an answer and the accept loop goes on.
void spawn_connection(Socket stream, const ChannelSender& sender, const std::shared_ptr<Connections>& connections,
                      const ListenerLimits& limits, bool owner_unknown) {
    const Connections::Handle self = connections->admit(stream.fd());
    const Clock::time_point deadline = Clock::now() + limits.request_deadline;
    std::unique_ptr<Connection> connection;
    try {
        connection = std::make_unique<Connection>(
            Connection{connections, self, deadline, owner_unknown, std::move(stream), sender});
    } catch (const std::bad_alloc&) {
        connections->leave(self);
        return;  // as when no thread can be had
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        connections->leave(self);
        return;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kConnectionStackBytes);
    pthread_t thread;
    if (pthread_create(&thread, &attr, connection_main, connection.get()) == 0) {
        (void)connection.release();  // the thread owns it now
    } else {
        connections->leave(self);
    }
    pthread_attr_destroy(&attr);
}

void accept_forever(const Socket& listener, const ChannelSender& sender, const ListenerLimits& limits) {
    const auto connections = std::make_shared<Connections>(limits.max_connections);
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
        // other user's process (or one whose owner cannot be told) is closed unread. The
        // kernel is asked for the one pair, however many sockets the machine has; only where
        // it cannot be asked at all does the connection's own thread read the tables.
        const PeerOwner owner = peer_owner_by_sock_diag(stream.fd());
        if (owner.kind == PeerOwner::Kind::nobody ||
            (owner.kind == PeerOwner::Kind::user && owner.uid != ::geteuid())) {
            continue;
        }
        spawn_connection(std::move(stream), sender, connections, limits, owner.kind == PeerOwner::Kind::unknown);
    }
}

}  // namespace

void start_http_server(ChannelSender sender, std::string address, std::function<void(std::uint16_t)> on_bound,
                       ListenerLimits limits) {
    std::thread([sender = std::move(sender), address = std::move(address), on_bound = std::move(on_bound),
                 limits]() mutable {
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
        accept_forever(listener, sender, limits);
    }).detach();
}

void handle_connection(Socket stream, ChannelSender sender, std::chrono::milliseconds deadline) {
    Connections alone(1);
    const Socket own = std::move(stream);
    const Connections::Handle self = alone.admit(own.fd());
    {
        Session session(own, alone, self, Clock::now() + deadline);
        serve(session, sender);
    }
    alone.leave(self);
}

}  // namespace pelmora
