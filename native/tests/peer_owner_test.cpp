/*
 * Checks that the owner of a loopback TCP connection's far end is found by the exact address and
 * port pair, and that no owner is given when nothing holds that end. Fixed table text first drives
 * the parser with no sockets involved. The live tests then open a listener, connect a client,
 * accept, and ask the kernel through the diagnostics interface, the /proc/net tables and the
 * lookups that take only the accepted descriptor. Throughout, the peer's endpoint is passed first
 * and the listener's second; swapping them would describe the accepted end instead.
 */
#include "peer_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "loopback_client.hpp"
#include "socket.hpp"

namespace pelmora {
namespace {

// Goes before the rows of each case, so "an_empty_table" is a table with this line and no rows,
// not an empty string.
constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Takes a host-order port and gives both fields in network order, the same form endpoint() copies
// out of a sockaddr_in.
Endpoint loopback(std::uint16_t port) { return Endpoint{htonl(INADDR_LOOPBACK), htons(port)}; }

struct TableCase {
    const char* name;
    const char* lines;  // after the header
    // No value means that no row may match. Uid 0 is a real answer: the time-wait case expects a
    // found row with uid 0 and inode 0, so the parser reports such a row as it stands and leaves
    // its meaning to the caller.
    std::optional<uid_t> uid;
    // Compared only when a row is found; the 0 in cases without a uid is never read.
    std::uint64_t inode;
};

// The peer 127.0.0.1:45000 (AFC8) connected to the listener at 127.0.0.1:45300 (B0F4).
const TableCase kTableCases[] = {
    {"the_peers_row",
     "   0: 0100007F:AFC8 0100007F:B0F4 01 00000000:00000000 00:00000000 00000000  1000        0 4711 1 "
     "0000000000000000 20 4 30 10 -1\n",
     1000, 4711},
    {"the_listeners_end_is_not_the_peers",
     "   0: 0100007F:B0F4 0100007F:AFC8 01 00000000:00000000 00:00000000 00000000  1000        0 4711 1 x\n",
     std::nullopt, 0},
    {"the_peers_row_among_the_listeners",
     "   0: 0100007F:B0F4 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 11 1 x\n"
     "   1: 0100007F:B0F4 0100007F:AFC8 01 00000000:00000000 00:00000000 00000000     0        0 12 1 x\n"
     "   2: 0100007F:AFC8 0100007F:B0F4 01 00000000:00000000 00:00000000 00000000 65534        0 13 1 x\n",
     65534, 13},
    {"another_address_same_ports",
     "   0: 0200007F:AFC8 0100007F:B0F4 01 00000000:00000000 00:00000000 00000000  1000        0 4711 1 x\n",
     std::nullopt, 0},
    {"a_row_in_time_wait_held_by_no_process",
     "   0: 0100007F:AFC8 0100007F:B0F4 06 00000000:00000000 03:00001770 00000000     0        0 0 3 x\n", 0, 0},
    {"a_cut_row", "   0: 0100007F:AFC8 0100007F:B0F4 01 00000000:00000000\n", std::nullopt, 0},
    {"a_garbled_uid",
     "   0: 0100007F:AFC8 0100007F:B0F4 01 00000000:00000000 00:00000000 00000000  10x0        0 4711 1 x\n",
     std::nullopt, 0},
    {"an_empty_table", "", std::nullopt, 0},
    // /proc/net/tcp6: an IPv6 socket connected to ::ffff:127.0.0.1, named with mapped addresses.
    {"an_ipv4_mapped_peer_in_tcp6",
     "   0: 0000000000000000FFFF00000100007F:AFC8 0000000000000000FFFF00000100007F:B0F4 01 "
     "00000000:00000000 00:00000000 00000000  1000        0 4712 1 0000000000000000 20 4 30 10 -1\n",
     1000, 4712},
    {"the_peers_mapped_row_among_ipv6_rows",
     "   0: 00000000000000000000000001000000:AFC8 00000000000000000000000001000000:B0F4 01 "
     "00000000:00000000 00:00000000 00000000     0        0 21 1 x\n"
     "   1: 0000000000000000FFFF00000100007F:AFC8 0000000000000000FFFF00000100007F:B0F4 01 "
     "00000000:00000000 00:00000000 00000000 65534        0 22 1 x\n",
     65534, 22},
    {"the_ipv6_loopback_is_not_the_ipv4_one",
     "   0: 00000000000000000000000001000000:AFC8 00000000000000000000000001000000:B0F4 01 "
     "00000000:00000000 00:00000000 00000000  1000        0 23 1 x\n",
     std::nullopt, 0},
    {"a_compatible_not_mapped_address",
     "   0: 0000000000000000000000000100007F:AFC8 0000000000000000000000000100007F:B0F4 01 "
     "00000000:00000000 00:00000000 00000000  1000        0 24 1 x\n",
     std::nullopt, 0},
    {"a_cut_ipv6_address",
     "   0: 0000000000000000FFFF00000100007:AFC8 0000000000000000FFFF00000100007F:B0F4 01 "
     "00000000:00000000 00:00000000 00000000  1000        0 25 1 x\n",
     std::nullopt, 0},
};

class TcpTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(TcpTable, FindsThePeersOwnRowOnly) {
    const auto& row = GetParam();
    // The peer's row: its own address is the peer's (port 45000 = AFC8), its remote address
    // the listener's (45300 = B0F4).
    const auto found = peer_socket_in_tcp_table(std::string(kHeader) + row.lines, loopback(45000), loopback(45300));
    // Must be fatal: past this point a found row implies that row.uid holds a value, which the
    // dereference below relies on.
    ASSERT_EQ(found.has_value(), row.uid.has_value());
    if (found) {
        EXPECT_EQ(found->uid, *row.uid);
        EXPECT_EQ(found->inode, row.inode);
    }
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, TcpTable, ::testing::ValuesIn(kTableCases),
                         [](const ::testing::TestParamInfo<TableCase>& row) { return std::string(row.param.name); });

// A listener on a free loopback port, and the accepted end of each connection to it.
class LoopbackListener {
public:
    // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // checks are EXPECT because gtest's fatal ASSERT macros cannot be used in a constructor.
    LoopbackListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
        // The backlog lets a client's connect complete before accept is called, so one thread can
        // do both in turn.
        EXPECT_EQ(::listen(socket_.fd(), 8), 0);
        socklen_t size = sizeof where;
        ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&where), &size);
        port = ntohs(where.sin_port);
    }
    // Blocks until a connection is queued. A failed accept4 hands -1 to Socket, so callers check
    // valid() first.
    Socket accept() const { return Socket(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC)); }

    // In host order, unlike the port in an Endpoint; convert with htons before building one.
    std::uint16_t port = 0;

private:
    Socket socket_;
};

// Gives the remote end when peer is true, else the local one. An IPv4 sockaddr is enough even for
// a mapped IPv6 client, because the accepted socket comes from an AF_INET listener.
Endpoint endpoint(int fd, bool peer) {
    sockaddr_in where{};
    socklen_t size = sizeof where;
    if (peer) {
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&where), &size);
    } else {
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
    }
    return Endpoint{where.sin_addr.s_addr, where.sin_port};
}

// Reads to end of file, since procfs files do not report a usable size. A table that cannot be
// opened gives an empty string.
std::string proc_net(const char* table) {
    std::ifstream file(std::string("/proc/net/") + table);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Every way of asking names the same socket at the peer's end, with its owner: the diagnostics
// interface, the table that holds the peer's socket (tcp6 for an IPv6 one), and the lookups
// the listener makes.
void expect_owner(const Socket& accepted, uid_t owner, testing::Family family) {
    const Endpoint peer = endpoint(accepted.fd(), true);
    const Endpoint local = endpoint(accepted.fd(), false);
    const auto by_diag = peer_socket_by_sock_diag(peer, local);
    const char* table = family == testing::Family::ipv4 ? "tcp" : "tcp6";
    const auto by_table = peer_socket_in_tcp_table(proc_net(table), peer, local);
    // A fatal failure here leaves only this helper, not the calling test.
    ASSERT_EQ(by_diag.kind, SockDiagAnswer::Kind::found) << "the diagnostics interface did not answer for the pair";
    ASSERT_TRUE(by_table.has_value()) << "/proc/net/" << table << " has no row for the pair";
    EXPECT_EQ(by_diag.socket.uid, owner);
    EXPECT_EQ(by_table->uid, owner);
    EXPECT_NE(by_diag.socket.inode, 0u);
    // Equal uids could come from two different sockets of one user; equal inodes tie both answers
    // to one socket.
    EXPECT_EQ(by_diag.socket.inode, by_table->inode);
    const PeerOwner by_listener = peer_owner_by_sock_diag(accepted.fd());
    EXPECT_EQ(by_listener.kind, PeerOwner::Kind::user);
    EXPECT_EQ(by_listener.uid, owner);
    EXPECT_EQ(peer_owner_in_tcp_tables(accepted.fd()), std::optional<uid_t>(owner));
    EXPECT_EQ(loopback_peer_owner(accepted.fd()), std::optional<uid_t>(owner));
}

struct FamilyCase {
    const char* name;
    testing::Family family;
};
const FamilyCase kFamilies[] = {{"ipv4", testing::Family::ipv4},
                                {"ipv4_mapped_ipv6", testing::Family::ipv4_mapped_ipv6}};

class PeerOwnerByFamily : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(PeerOwnerByFamily, AConnectionOfThisProcessIsThisUsers) {
    LoopbackListener listener;
    const Socket client = testing::connect_to(listener.port, GetParam().family);
    const Socket accepted = listener.accept();
    ASSERT_TRUE(accepted.valid());
    // A new socket takes the filesystem user id of its creator, which follows the effective id,
    // not the real one.
    expect_owner(accepted, ::geteuid(), GetParam().family);
}

TEST_P(PeerOwnerByFamily, AConnectionOfAnotherUsersProcessIsThatUsers) {
    LoopbackListener listener;
    auto other = testing::OtherUserClient::start(listener.port, "", GetParam().family);
    if (!other) {
        GTEST_SKIP() << "needs root, to run a client as nobody";
    }
    // Checked ahead of accept(), which would wait forever for a client that never connected.
    ASSERT_EQ(other->reply(), "");  // connected
    const Socket accepted = listener.accept();
    ASSERT_TRUE(accepted.valid());
    expect_owner(accepted, testing::OtherUserClient::kUid, GetParam().family);
}

// Once the peer has closed its socket, no process holds it: the kernel still names an owner
// (root) for what lingers of it, which must not pass for anybody's.
TEST_P(PeerOwnerByFamily, APeerThatClosedItsSocketHasNoOwner) {
    LoopbackListener listener;
    {
        // The client closes at the end of this scope while its connection is still queued, so
        // accept still succeeds below. The accepted end stays open during the checks, so the
        // lookups run on a valid socket whose peer is gone.
        const Socket client = testing::connect_to(listener.port, GetParam().family);
    }
    const Socket accepted = listener.accept();
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(peer_owner_by_sock_diag(accepted.fd()).kind, PeerOwner::Kind::nobody);
    EXPECT_EQ(peer_owner_in_tcp_tables(accepted.fd()), std::nullopt);
    EXPECT_EQ(loopback_peer_owner(accepted.fd()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Families, PeerOwnerByFamily, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<FamilyCase>& row) { return std::string(row.param.name); });

// The kernel's answer for a pair it knows nothing of is "none", never a looser match: not the
// listener on the same port, nor the pair the other way round.
TEST(PeerOwner, APairNobodyHoldsIsNone) {
    LoopbackListener listener;
    const Socket client = testing::connect_to(listener.port);
    const Socket accepted = listener.accept();
    ASSERT_TRUE(accepted.valid());
    const Endpoint peer = endpoint(accepted.fd(), true);
    const Endpoint local = endpoint(accepted.fd(), false);
    // Flipping the lowest bit in host order gives a neighbouring port that always differs and
    // cannot overflow: 45000 becomes 45001, and 65535 becomes 65534.
    const Endpoint unused_port{peer.address, static_cast<std::uint16_t>(htons(ntohs(peer.port) ^ 1))};
    // Only the peer's port differs from the live connection, so a match on the remaining three
    // values would show up here.
    EXPECT_EQ(peer_socket_by_sock_diag(unused_port, local).kind, SockDiagAnswer::Kind::none);
    // A packet from that unused port to the listener's would reach the listening socket.
    EXPECT_EQ(peer_socket_by_sock_diag(Endpoint{local.address, htons(listener.port)}, unused_port).kind,
              SockDiagAnswer::Kind::none);
}

TEST(PeerOwner, NotATcpSocketHasNoOwner) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const Socket a(pair[0]);
    const Socket b(pair[1]);
    // The descriptor is open, connected and held by this very process, yet it has no TCP endpoints
    // to look up, so the answer must be empty rather than this user.
    EXPECT_EQ(loopback_peer_owner(a.fd()), std::nullopt);
}

}  // namespace
}  // namespace pelmora
