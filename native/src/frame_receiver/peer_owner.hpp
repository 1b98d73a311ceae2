// Who is at the other end of a loopback TCP connection. TCP carries no credentials, but both
// ends of a loopback connection are sockets of this machine's kernel, which knows the owner of
// each: the socket diagnostics interface (NETLINK_SOCK_DIAG) answers for one exact address
// pair, and /proc/net/tcp lists the same owners where that interface is missing.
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

// The socket whose own address is `peer` and whose remote address is `local`, asked of the
// socket diagnostics interface; nothing when the kernel knows none or cannot be asked.
[[nodiscard]] std::optional<PeerSocket> peer_socket_by_sock_diag(Endpoint peer, Endpoint local);

// The same, read from the text of /proc/net/tcp (`table`, its header line included).
[[nodiscard]] std::optional<PeerSocket> peer_socket_in_tcp_table(std::string_view table, Endpoint peer, Endpoint local);

// The owner of the process socket at the other end of the connected IPv4 socket `fd`: the
// diagnostics interface first, /proc/net/tcp after; nothing when neither names one, or the
// socket there is held by no process.
[[nodiscard]] std::optional<uid_t> loopback_peer_owner(int fd);

}  // namespace pelmora
