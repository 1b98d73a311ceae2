#include "peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "socket.hpp"

namespace pelmora {

namespace {

// The kernel answers an exact lookup at once; a reply that does not come within this time is
// taken as no answer.
constexpr timeval kSockDiagTimeout{1, 0};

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

// "0100007F:B0D4": the address as the kernel prints its 32-bit word (the bytes of a
// sockaddr_in's address read as one native word), then the port in host order.
std::optional<Endpoint> parse_table_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon != 8 || text.size() != 13) {
        return std::nullopt;
    }
    const auto address = parse_hex<std::uint32_t>(text.substr(0, 8));
    const auto port = parse_hex<std::uint16_t>(text.substr(9));
    if (!address || !port) {
        return std::nullopt;
    }
    return Endpoint{*address, htons(*port)};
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
    if (result != 0 || where.sin_family != AF_INET) {
        return std::nullopt;
    }
    return Endpoint{where.sin_addr.s_addr, where.sin_port};
}

}  // namespace

std::optional<PeerSocket> peer_socket_by_sock_diag(Endpoint peer, Endpoint local) {
    Socket diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.valid()) {
        return std::nullopt;
    }
    ::setsockopt(diag.fd(), SOL_SOCKET, SO_RCVTIMEO, &kSockDiagTimeout, sizeof kSockDiagTimeout);

    // Without NLM_F_DUMP the kernel looks up the one socket of the pair, whatever its state.
    SockDiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = peer.port;
    message.request.id.idiag_dport = local.port;
    message.request.id.idiag_src[0] = peer.address;
    message.request.id.idiag_dst[0] = local.address;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.fd(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }

    alignas(nlmsghdr) unsigned char reply[8192];
    const ssize_t n = ::recv(diag.fd(), reply, sizeof reply, 0);
    if (n <= 0) {
        return std::nullopt;
    }
    auto length = static_cast<unsigned int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return std::nullopt;  // NLMSG_ERROR (no such socket) or a reply of another kind
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // Only the pair asked for: never a listener that a looser match would give.
        if (found->idiag_family != AF_INET || found->id.idiag_src[0] != peer.address ||
            found->id.idiag_sport != peer.port || found->id.idiag_dst[0] != local.address ||
            found->id.idiag_dport != local.port) {
            return std::nullopt;
        }
        return PeerSocket{found->idiag_uid, found->idiag_inode};
    }
    return std::nullopt;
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

std::optional<uid_t> loopback_peer_owner(int fd) {
    const auto local = endpoint_of(fd, false);
    const auto peer = endpoint_of(fd, true);
    if (!local || !peer) {
        return std::nullopt;
    }
    std::optional<PeerSocket> found = peer_socket_by_sock_diag(*peer, *local);
    if (!found) {
        std::ifstream file("/proc/net/tcp");
        const std::string table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        found = peer_socket_in_tcp_table(table, *peer, *local);
    }
    if (!found || found->inode == 0) {
        return std::nullopt;
    }
    return found->uid;
}

}  // namespace pelmora
