#include "peer_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "socket.hpp"

namespace pelmora {

namespace {

// The kernel answers an exact lookup while it takes the request; a reply that does not come
// within this time is taken as no answer.
constexpr timeval kSockDiagTimeout{1, 0};

// An IPv6 address as the kernel's four 32-bit words (each the bytes of the address read as
// one native word, as in a sockaddr_in's address).
using Words = std::array<std::uint32_t, 4>;

// ::ffff:a.b.c.d for the IPv4 address `v4`.
Words mapped(std::uint32_t v4) { return Words{0, 0, htonl(0x0000ffffu), v4}; }

// The IPv4 address that `words` maps, if it is an IPv4-mapped address.
std::optional<std::uint32_t> unmapped(const Words& words) {
    if (words[0] != 0 || words[1] != 0 || words[2] != htonl(0x0000ffffu)) {
        return std::nullopt;
    }
    return words[3];
}

struct SockDiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// A hexadecimal field of /proc/net/tcp; nothing unless the whole of `text` is one.
template <typename T>
std::optional<T> parse_hex(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// "0100007F:B0D4" (tcp) or "0000000000000000FFFF00000100007F:B0D4" (tcp6): the address as the
// kernel prints its 32-bit words, then the port in host order. An IPv6 address counts only
// when it maps an IPv4 one, which it then stands for.
std::optional<Endpoint> parse_table_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if ((colon != 8 && colon != 32) || text.size() != colon + 5) {
        return std::nullopt;
    }
    const auto port = parse_hex<std::uint16_t>(text.substr(colon + 1));
    if (!port) {
        return std::nullopt;
    }
    Words words{};
    const std::size_t count = colon / 8;
    for (std::size_t i = 0; i < count; ++i) {
        const auto word = parse_hex<std::uint32_t>(text.substr(i * 8, 8));
        if (!word) {
            return std::nullopt;
        }
        words[i] = *word;
    }
    if (count == 1) {
        return Endpoint{words[0], htons(*port)};
    }
    const auto v4 = unmapped(words);
    if (!v4) {
        return std::nullopt;
    }
    return Endpoint{*v4, htons(*port)};
}

// The white-space separated fields of one line.
std::size_t split_fields(std::string_view line, std::string_view* fields, std::size_t most) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (count < most) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) {
            break;
        }
        const auto end = std::min(line.find_first_of(" \t", at), line.size());
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    return count;
}

std::optional<Endpoint> endpoint_of(int fd, bool peer) {
    sockaddr_in where{};
    socklen_t size = sizeof where;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&where), &size)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
    if (result != 0 || size != sizeof where || where.sin_family != AF_INET) {
        return std::nullopt;
    }
    return Endpoint{where.sin_addr.s_addr, where.sin_port};
}

// Whether the socket the kernel describes is exactly the one asked for: its own end `own`,
// its remote end `remote`, in either form of the IPv4 address.
bool is_the_pair(const inet_diag_msg& found, Endpoint own, Endpoint remote) {
    if (found.id.idiag_sport != own.port || found.id.idiag_dport != remote.port) {
        return false;
    }
    if (found.idiag_family == AF_INET) {
        return found.id.idiag_src[0] == own.address && found.id.idiag_dst[0] == remote.address;
    }
    if (found.idiag_family == AF_INET6) {
        const Words src{found.id.idiag_src[0], found.id.idiag_src[1], found.id.idiag_src[2], found.id.idiag_src[3]};
        const Words dst{found.id.idiag_dst[0], found.id.idiag_dst[1], found.id.idiag_dst[2], found.id.idiag_dst[3]};
        return unmapped(src) == own.address && unmapped(dst) == remote.address;
    }
    return false;
}

// One exact lookup over the open diagnostics socket `diag`: the socket of `family` whose own
// address is `own` and whose remote one is `remote` (as IPv4-mapped addresses for AF_INET6).
SockDiagAnswer ask_once(const Socket& diag, std::uint32_t sequence, int family, Endpoint own, Endpoint remote) {
    // Without NLM_F_DUMP the kernel looks up the one socket of the pair, whatever its state.
    SockDiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = own.port;
    message.request.id.idiag_dport = remote.port;
    const Words src = family == AF_INET ? Words{own.address, 0, 0, 0} : mapped(own.address);
    const Words dst = family == AF_INET ? Words{remote.address, 0, 0, 0} : mapped(remote.address);
    std::copy(src.begin(), src.end(), message.request.id.idiag_src);
    std::copy(dst.begin(), dst.end(), message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.fd(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        return {};
    }

    alignas(nlmsghdr) unsigned char reply[8192];
    for (;;) {
        const ssize_t n = ::recv(diag.fd(), reply, sizeof reply, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return {};
        }
        auto length = static_cast<unsigned int>(n);
        const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
        if (!NLMSG_OK(header, length)) {
            return {};
        }
        if (header->nlmsg_seq != sequence) {
            continue;  // a late reply to an earlier request of this socket
        }
        if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // ENOENT: no socket for the pair (or no handler for the family: the lookup of our
            // own end tells the two apart). Anything else is no answer.
            return error->error == -ENOENT ? SockDiagAnswer{SockDiagAnswer::Kind::none, {}} : SockDiagAnswer{};
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return {};
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (!is_the_pair(*found, own, remote)) {
            return {SockDiagAnswer::Kind::none, {}};
        }
        return {SockDiagAnswer::Kind::found, PeerSocket{found->idiag_uid, found->idiag_inode}};
    }
}

// The pair asked as an IPv4 socket, then, when the kernel knows none, as an IPv6 one with
// mapped addresses.
SockDiagAnswer ask(const Socket& diag, std::uint32_t& sequence, Endpoint own, Endpoint remote) {
    const SockDiagAnswer answer = ask_once(diag, ++sequence, AF_INET, own, remote);
    if (answer.kind != SockDiagAnswer::Kind::none) {
        return answer;
    }
    // Where IPv6 cannot be asked about, no IPv6 socket can be the peer either.
    const SockDiagAnswer as_ipv6 = ask_once(diag, ++sequence, AF_INET6, own, remote);
    return as_ipv6.kind == SockDiagAnswer::Kind::found ? as_ipv6 : answer;
}

Socket open_sock_diag() {
    Socket diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.valid()) {
        ::setsockopt(diag.fd(), SOL_SOCKET, SO_RCVTIMEO, &kSockDiagTimeout, sizeof kSockDiagTimeout);
    }
    return diag;
}

std::string read_file(const char* path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

SockDiagAnswer peer_socket_by_sock_diag(Endpoint peer, Endpoint local) {
    const Socket diag = open_sock_diag();
    if (!diag.valid()) {
        return {};
    }
    std::uint32_t sequence = 0;
    return ask(diag, sequence, peer, local);
}

std::optional<PeerSocket> peer_socket_in_tcp_table(std::string_view table, Endpoint peer, Endpoint local) {
    // Fields: sl, local_address, rem_address, st, tx:rx queue, tr:tm->when, retrnsmt, uid,
    // timeout, inode.
    constexpr std::size_t kFields = 10;
    bool header = true;
    while (!table.empty()) {
        const auto end = std::min(table.find('\n'), table.size());
        const std::string_view line = table.substr(0, end);
        table.remove_prefix(std::min(end + 1, table.size()));
        if (std::exchange(header, false)) {
            continue;
        }
        std::string_view fields[kFields];
        if (split_fields(line, fields, kFields) != kFields) {
            continue;
        }
        const auto own = parse_table_endpoint(fields[1]);
        const auto remote = parse_table_endpoint(fields[2]);
        if (!own || !remote || *own != peer || *remote != local) {
            continue;
        }
        const auto uid = parse_decimal<uid_t>(fields[7]);
        const auto inode = parse_decimal<std::uint64_t>(fields[9]);
        if (!uid || !inode) {
            return std::nullopt;
        }
        return PeerSocket{*uid, *inode};
    }
    return std::nullopt;
}

PeerOwner peer_owner_by_sock_diag(int fd) {
    const auto local = endpoint_of(fd, false);
    const auto peer = endpoint_of(fd, true);
    if (!local || !peer) {
        return {PeerOwner::Kind::nobody, 0};
    }
    const Socket diag = open_sock_diag();
    if (!diag.valid()) {
        return {PeerOwner::Kind::unknown, 0};
    }
    std::uint32_t sequence = 0;
    const SockDiagAnswer answer = ask(diag, sequence, *peer, *local);
    switch (answer.kind) {
        case SockDiagAnswer::Kind::found:
            if (answer.socket.inode == 0) {
                return {PeerOwner::Kind::nobody, 0};
            }
            return {PeerOwner::Kind::user, answer.socket.uid};
        case SockDiagAnswer::Kind::cannot_ask:
            return {PeerOwner::Kind::unknown, 0};
        case SockDiagAnswer::Kind::none:
            break;
    }
    // The kernel knows no socket at the other end. Its answer counts only if it knows ours:
    // a kernel without the TCP handler says the same of every pair.
    if (ask_once(diag, ++sequence, AF_INET, *local, *peer).kind == SockDiagAnswer::Kind::found) {
        return {PeerOwner::Kind::nobody, 0};
    }
    return {PeerOwner::Kind::unknown, 0};
}

std::optional<uid_t> peer_owner_in_tcp_tables(int fd) {
    const auto local = endpoint_of(fd, false);
    const auto peer = endpoint_of(fd, true);
    if (!local || !peer) {
        return std::nullopt;
    }
    std::optional<PeerSocket> found = peer_socket_in_tcp_table(read_file("/proc/net/tcp"), *peer, *local);
    if (!found) {
        found = peer_socket_in_tcp_table(read_file("/proc/net/tcp6"), *peer, *local);
    }
    if (!found || found->inode == 0) {
        return std::nullopt;
    }
    return found->uid;
}

std::optional<uid_t> loopback_peer_owner(int fd) {
    const PeerOwner owner = peer_owner_by_sock_diag(fd);
    switch (owner.kind) {
        case PeerOwner::Kind::user:
            return owner.uid;
        case PeerOwner::Kind::nobody:
            return std::nullopt;
        case PeerOwner::Kind::unknown:
            break;
    }
    return peer_owner_in_tcp_tables(fd);
}

}  // namespace pelmora
