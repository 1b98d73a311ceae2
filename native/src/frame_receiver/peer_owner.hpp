// Who is at the other end of a loopback TCP connection. TCP carries no credentials, but both
// ends of a loopback connection are sockets of this machine's kernel, which knows the owner of
// each: the socket diagnostics interface (NETLINK_SOCK_DIAG) answers for one exact address
// pair, in constant time however many sockets the machine has; /proc/net/tcp and
// /proc/net/tcp6 list the same owners where that interface is missing.
//
// The listener is IPv4, but its peer need not be: a program may connect an IPv6 socket to
// ::ffff:127.0.0.1, the IPv4-mapped form of the same address. The kernel keeps that socket as
// an IPv6 one (in /proc/net/tcp6, named with mapped addresses), so every lookup here takes
// either form of the peer's end.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmora {

// One end of an IPv4 connection: address and port as they sit in a sockaddr_in (network
// byte order).
struct Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The kernel's socket at the peer's end, as found for the pair: its owner, and its inode,
// which is 0 once no process holds the socket any more (closed while the connection lingers,
// or in TIME-WAIT), when the owner the kernel names is no process's.
struct PeerSocket {
    uid_t uid = 0;
    std::uint64_t inode = 0;
};

// What the socket diagnostics interface says of one exact address pair.
struct SockDiagAnswer {
    enum class Kind {
        found,       // the socket, in `socket`
        none,        // the kernel knows no socket for the pair
        cannot_ask,  // no answer: the interface is missing, refused or did not reply
    };
    Kind kind = Kind::cannot_ask;
    PeerSocket socket;
};

// The socket whose own address is `peer` and whose remote address is `local`, asked of the
// socket diagnostics interface: as an IPv4 socket, then as an IPv6 one with both addresses
// IPv4-mapped. Never a looser match (a listener, another pair).
[[nodiscard]] SockDiagAnswer peer_socket_by_sock_diag(Endpoint peer, Endpoint local);

// The same, read from the text of /proc/net/tcp or /proc/net/tcp6 (`table`, its header line
// included). In tcp6, only rows whose addresses are IPv4-mapped can be the peer's.
[[nodiscard]] std::optional<PeerSocket> peer_socket_in_tcp_table(std::string_view table, Endpoint peer, Endpoint local);

// Who holds the other end of the connected IPv4 socket `fd`, as far as an exact lookup tells.
struct PeerOwner {
    enum class Kind {
        user,     // a process of `uid` holds it
        nobody,   // no process holds a socket at the other end, or `fd` is no IPv4 TCP socket
        unknown,  // the diagnostics interface cannot be asked here: only the tables can tell
    };
    Kind kind = Kind::unknown;
    uid_t uid = 0;
};

// The owner of the peer of `fd` from the diagnostics interface alone: a few system calls,
// whatever the size of the machine's socket tables. When the peer is not found, the lookup of
// this socket's own end tells whether the interface answers at all here (then the peer is
// nobody's) or not (unknown).
[[nodiscard]] PeerOwner peer_owner_by_sock_diag(int fd);

// The owner of the peer of `fd` read from /proc/net/tcp and /proc/net/tcp6: reads whole tables,
// so it costs time in proportion to the sockets on the machine. Nothing when neither names a
// socket held by a process.
[[nodiscard]] std::optional<uid_t> peer_owner_in_tcp_tables(int fd);

// The owner of the process socket at the other end of `fd`: the diagnostics interface, and the
// tables only where that cannot be asked; nothing when no process holds it.
[[nodiscard]] std::optional<uid_t> loopback_peer_owner(int fd);

}  // namespace pelmora
