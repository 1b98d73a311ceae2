// What finding a connection's owner costs on the listener's accept thread, against the number
// of TCP sockets on the machine: the exact lookups through the socket diagnostics interface
// (an IPv4 peer, and an IPv6 peer connected to ::ffff:127.0.0.1), and, for comparison, reading
// /proc/net/tcp and /proc/net/tcp6, which the listener does only where that interface is
// missing. The sockets are loopback connections held by child processes (both ends in each:
// two sockets per connection), so that no limit of open files of one process bounds them.
//
//   build/bin/peer_owner_bench [sockets ...]      (default: 0 19000 57000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "peer_owner.hpp"
#include "socket.hpp"

using namespace pelmora;
using Clock = std::chrono::steady_clock;

namespace {

int listen_loopback(std::uint16_t& port) {
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(l, 4096) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    port = ntohs(where.sin_port);
    return l;
}

int connect_loopback(std::uint16_t port, bool mapped) {
    const int s = ::socket(mapped ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int result = -1;
    if (mapped) {
        sockaddr_in6 where{};
        where.sin6_family = AF_INET6;
        where.sin6_port = htons(port);
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &where.sin6_addr);
        result = ::connect(s, reinterpret_cast<sockaddr*>(&where), sizeof where);
    } else {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = ::connect(s, reinterpret_cast<sockaddr*>(&where), sizeof where);
    }
    if (result != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return s;
}

// A child holding `connections` loopback connections, half of them from IPv6 sockets, until
// it is killed. Returns once they are all made.
pid_t crowd(std::size_t connections) {
    int ready[2];
    if (::pipe(ready) != 0) {
        std::exit(1);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        std::uint16_t port = 0;
        const int l = listen_loopback(port);
        for (std::size_t made = 0; made < connections;) {
            const std::size_t batch = std::min<std::size_t>(1000, connections - made);
            for (std::size_t i = 0; i < batch; ++i) {
                (void)connect_loopback(port, (made + i) % 2 == 1);
            }
            for (std::size_t i = 0; i < batch; ++i) {
                if (::accept4(l, nullptr, nullptr, SOCK_CLOEXEC) < 0) {
                    std::exit(1);
                }
            }
            made += batch;
        }
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    if (::read(ready[0], &byte, 1) != 1) {
        std::fprintf(stderr, "a crowd process failed\n");
        std::exit(1);
    }
    ::close(ready[0]);
    return pid;
}

std::size_t table_rows() {
    std::size_t rows = 0;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (FILE* f = std::fopen(path, "r")) {
            for (int c; (c = std::fgetc(f)) != EOF;) {
                rows += c == '\n';
            }
            std::fclose(f);
            --rows;  // the header
        }
    }
    return rows;
}

// Median of `rounds` timings of `what`, in microseconds.
template <typename F>
double median_us(int rounds, F&& what) {
    std::vector<double> took;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        what();
        took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    if (sizes.empty()) {
        sizes = {0, 19000, 57000};
    }
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const std::size_t per_child = std::max<std::size_t>(500, (files.rlim_cur - 100) / 2);

    std::uint16_t port = 0;
    const Socket listener(listen_loopback(port));
    std::printf("| sockets | table rows | sock_diag, IPv4 peer | sock_diag, IPv4-mapped peer | reading the tables |\n");
    std::printf("|---|---|---|---|---|\n");
    std::vector<pid_t> children;
    std::size_t held = 0;
    for (const std::size_t target : sizes) {
        while (held + 1 < target) {
            const std::size_t connections = std::min(per_child, (target - held) / 2);
            children.push_back(crowd(connections));
            held += 2 * connections;
        }
        const Socket v4_client(connect_loopback(port, false));
        const Socket v4(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        const Socket v6_client(connect_loopback(port, true));
        const Socket v6(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        const uid_t me = ::geteuid();
        bool right = true;
        const double by_v4 = median_us(201, [&] {
            const PeerOwner o = peer_owner_by_sock_diag(v4.fd());
            right = right && o.kind == PeerOwner::Kind::user && o.uid == me;
        });
        const double by_v6 = median_us(201, [&] {
            const PeerOwner o = peer_owner_by_sock_diag(v6.fd());
            right = right && o.kind == PeerOwner::Kind::user && o.uid == me;
        });
        const double by_tables = median_us(11, [&] { right = right && peer_owner_in_tcp_tables(v6.fd()) == me; });
        if (!right) {
            std::fprintf(stderr, "a lookup named the wrong owner\n");
            return 1;
        }
        std::printf("| %zu | %zu | %.0f us | %.0f us | %.0f us |\n", held, table_rows(), by_v4, by_v6, by_tables);
        std::fflush(stdout);
    }
    for (const pid_t child : children) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return 0;
}
