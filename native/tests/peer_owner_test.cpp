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

constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

Endpoint loopback(std::uint16_t port) { return Endpoint{htonl(INADDR_LOOPBACK), htons(port)}; }

struct TableCase {
    const char* name;
    const char* lines;  // after the header
    std::optional<uid_t> uid;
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
};

class TcpTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(TcpTable, FindsThePeersOwnRowOnly) {
    const auto& row = GetParam();
    // The peer's row: its own address is the peer's (port 45000 = AFC8), its remote address
    // the listener's (45300 = B0F4).
    const auto found = peer_socket_in_tcp_table(std::string(kHeader) + row.lines, loopback(45000), loopback(45300));
    ASSERT_EQ(found.has_value(), row.uid.has_value());
    if (found) {
        EXPECT_EQ(found->uid, *row.uid);
        EXPECT_EQ(found->inode, row.inode);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TcpTable, ::testing::ValuesIn(kTableCases),
                         [](const ::testing::TestParamInfo<TableCase>& row) { return std::string(row.param.name); });

// A listener on a free loopback port, and the accepted end of each connection to it.
class LoopbackListener {
public:
    LoopbackListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
        EXPECT_EQ(::listen(socket_.fd(), 8), 0);
        socklen_t size = sizeof where;
        ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&where), &size);
        port = ntohs(where.sin_port);
    }
    Socket accept() const { return Socket(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC)); }

    std::uint16_t port = 0;

private:
    Socket socket_;
};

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

std::string proc_net_tcp() {
    std::ifstream file("/proc/net/tcp");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Both ways of asking name the same socket at the peer's end, with its owner.
void expect_owner(const Socket& accepted, uid_t owner) {
    const Endpoint peer = endpoint(accepted.fd(), true);
    const Endpoint local = endpoint(accepted.fd(), false);
    const auto by_diag = peer_socket_by_sock_diag(peer, local);
    const auto by_table = peer_socket_in_tcp_table(proc_net_tcp(), peer, local);
    ASSERT_TRUE(by_diag.has_value()) << "the diagnostics interface did not answer for the pair";
    ASSERT_TRUE(by_table.has_value()) << "/proc/net/tcp has no row for the pair";
    EXPECT_EQ(by_diag->uid, owner);
    EXPECT_EQ(by_table->uid, owner);
    EXPECT_NE(by_diag->inode, 0u);
    EXPECT_EQ(by_diag->inode, by_table->inode);
    EXPECT_EQ(loopback_peer_owner(accepted.fd()), std::optional<uid_t>(owner));
}

TEST(PeerOwner, AConnectionOfThisProcessIsThisUsers) {
    LoopbackListener listener;
    const Socket client = testing::connect_to(listener.port);
    const Socket accepted = listener.accept();
    ASSERT_TRUE(accepted.valid());
    expect_owner(accepted, ::geteuid());
}

TEST(PeerOwner, AConnectionOfAnotherUsersProcessIsThatUsers) {
    LoopbackListener listener;
    auto other = testing::OtherUserClient::start(listener.port, "");
    if (!other) {
        GTEST_SKIP() << "needs root, to run a client as nobody";
    }
    ASSERT_EQ(other->reply(), "");  // connected
    const Socket accepted = listener.accept();
    ASSERT_TRUE(accepted.valid());
    expect_owner(accepted, testing::OtherUserClient::kUid);
}

// Once the peer has closed its socket, no process holds it: the kernel still names an owner
// (root) for what lingers of it, which must not pass for anybody's.
TEST(PeerOwner, APeerThatClosedItsSocketHasNoOwner) {
    LoopbackListener listener;
    {
        const Socket client = testing::connect_to(listener.port);
    }
    const Socket accepted = listener.accept();
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(loopback_peer_owner(accepted.fd()), std::nullopt);
}

TEST(PeerOwner, NotATcpSocketHasNoOwner) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const Socket a(pair[0]);
    const Socket b(pair[1]);
    EXPECT_EQ(loopback_peer_owner(a.fd()), std::nullopt);
}

}  // namespace
}  // namespace pelmora
