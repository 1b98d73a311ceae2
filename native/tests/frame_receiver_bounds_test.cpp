// The receiver under hostile or broken peers: the process and every other connection carry on,
// and a normal picture upload is still served.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frame_receiver.hpp"
#include "loopback_client.hpp"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTooLarge =
    "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The largest header the listener reads, its terminator included.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

class FrameReceiverBounds : public ::testing::Test {
protected:
    testing::TestServer server = testing::start_test_server();

    // A whole picture upload, as the display page makes it, goes through and is queued intact.
    void expect_picture_upload_served() {
        const std::string reply = testing::round_trip(server.port, testing::frame_request("", 7084800));
        ASSERT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
        auto got = server.frames.recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes.size(), 7084800u);
        EXPECT_TRUE(std::equal(got->bytes.begin(), got->bytes.end(), testing::pattern(7084800).begin(),
                               [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    }
};

TEST_F(FrameReceiverBounds, LargestPossibleContentLength) {
    const std::string request = "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\nabc";
    EXPECT_EQ(testing::round_trip(server.port, request), kTooLarge);
    expect_picture_upload_served();
}

TEST_F(FrameReceiverBounds, FiftyPeersAnnouncingAGibibyteAndTrickling) {
    std::vector<Socket> peers;
    for (int i = 0; i < 50; ++i) {
        peers.push_back(testing::connect_to(server.port));
        testing::send_all(peers.back(), "POST / HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\nx");
    }
    std::thread upload([this] { expect_picture_upload_served(); });
    for (int round = 0; round < 5; ++round) {
        for (auto& p : peers) {
            (void)p.write_all({reinterpret_cast<const std::uint8_t*>("y"), 1});
        }
        std::this_thread::sleep_for(10ms);
    }
    upload.join();
    for (auto& p : peers) {
        EXPECT_EQ(testing::read_until_closed(p), kTooLarge);
    }
}

// The header may take up to 1 MiB to end. Exactly that much without its end gets 431 at once:
// the listener has read every byte sent, so the refusal is not lost to a reset.
TEST_F(FrameReceiverBounds, AHeaderNotEndedWithinOneMebibyteGets431) {
    Socket endless = testing::connect_to(server.port);
    const std::string request_line = "POST / HTTP/1.1\r\n";
    testing::send_all(endless, request_line + std::string(kMaxHeaderBytes - request_line.size(), 'h'));
    EXPECT_EQ(testing::read_until_closed(endless), kHeaderTooLarge);
    expect_picture_upload_served();
}

TEST_F(FrameReceiverBounds, AHeaderEndingAtOneMebibyteIsServed) {
    const std::string start = "POST / HTTP/1.1\r\nContent-Length: 3\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    const std::string request = start + std::string(kMaxHeaderBytes - start.size() - end.size(), 'p') + end + "xyz";
    ASSERT_EQ(testing::round_trip(server.port, request).substr(0, 15), "HTTP/1.1 200 OK");
    auto got = server.frames.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), "xyz");
}

// Sixteen connections that each began a body of 64 MiB, the largest accepted, and stalled.
// Together they hold 1 GiB, all that connections may hold.
std::vector<Socket> hold_one_gibibyte(std::uint16_t port) {
    constexpr std::size_t kHolders = 16;
    constexpr std::size_t kLargestBody = std::size_t{64} << 20;
    // Far more than the socket buffers between here and the listener take: once it is written,
    // the listener is reading that holder's body, so it has counted the holder's share.
    const std::string part(std::size_t{4} << 20, 'b');
    std::vector<Socket> holders;
    for (std::size_t i = 0; i < kHolders; ++i) {
        holders.push_back(testing::connect_to(port));
        const int send_buffer = 64 * 1024;
        ::setsockopt(holders.back().fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        testing::send_all(holders.back(),
                          "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kLargestBody) + "\r\n\r\n");
        EXPECT_TRUE(holders.back().write_all({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()}))
            << "holder " << i << " was refused before 1 GiB was held";
    }
    return holders;
}

// Once 1 GiB is held, a request with a body makes room: the holder that has gone longest
// without sending is closed unanswered, one for each 64 MiB needed, and the request is served.
// The others are still served: each, half-closing with its body short, gets 400.
TEST_F(FrameReceiverBounds, OnceOneGibibyteIsHeldARequestWithABodyClosesTheHolderSilentLongest) {
    std::vector<Socket> holders = hold_one_gibibyte(server.port);

    const std::string reply = testing::round_trip(server.port, "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
    ASSERT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
    auto got = server.frames.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), "x");
    // A picture fits in what that one gave back.
    expect_picture_upload_served();

    std::size_t closed = 0;
    for (auto& holder : holders) {
        testing::half_close(holder);
        const std::string answer = testing::read_until_closed(holder);
        if (answer.empty()) {
            ++closed;
        } else {
            EXPECT_EQ(answer, kBadRequest);
        }
    }
    EXPECT_EQ(closed, 1u) << "not exactly one holder was closed to make room";
    holders.clear();
    // The next thing queued is this picture: none of the short bodies was.
    expect_picture_upload_served();
}

// Sixteen uploads that announce the largest body and send nothing of it hold no memory: a
// picture goes through beside them, and none of them is closed for it. Sixteen that began their
// bodies and then stalled are closed by the deadline, unanswered.
TEST(FrameReceiverBudget, SilentAnnouncersHoldNothingAndStalledHoldersEndAtTheDeadline) {
    testing::TestServer server = testing::start_test_server({.request_deadline = 2s});
    const std::string header =
        "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(std::size_t{64} << 20) + "\r\n\r\n";
    std::vector<Socket> announcing;
    for (int i = 0; i < 16; ++i) {
        announcing.push_back(testing::connect_to(server.port));
        testing::send_all(announcing.back(), header);
    }
    std::vector<Socket> stalled = hold_one_gibibyte(server.port);
    const std::string picture = testing::frame_request("", 7084800);
    ASSERT_EQ(testing::round_trip(server.port, picture).substr(0, 15), "HTTP/1.1 200 OK");
    auto got = server.frames.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes.size(), 7084800u);
    // The picture made room by closing one stalled holder (they hold memory, the silent ones
    // none); every connection is closed unanswered by the deadline.
    for (auto& peer : announcing) {
        EXPECT_EQ(testing::read_until_closed(peer), "") << "a silent upload was answered";
    }
    for (auto& peer : stalled) {
        EXPECT_EQ(testing::read_until_closed(peer), "") << "a stalled upload was answered";
    }
}

// The application's own limits, as they are: a connection that has not sent its request is
// closed after the full five seconds, and not before; two hundred that have sent the header of
// an upload are served by no more than 64 threads, and a picture goes through beside them.
TEST(FrameReceiverRealLimits, FiveSecondsForARequestAndSixtyFourConnections) {
    EXPECT_EQ(kRequestDeadline, 5000ms);
    EXPECT_EQ(kMaxConnections, 64u);
    testing::TestServer server = testing::start_test_server();
    const std::size_t before = testing::thread_count();

    std::size_t most = before;
    std::vector<Socket> tricklers;
    for (int i = 0; i < 200; ++i) {
        tricklers.push_back(testing::connect_to(server.port));
        // The header of a large upload, none of its body: it holds a place, not memory.
        testing::send_all(tricklers.back(), "POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n");
        most = std::max(most, testing::thread_count());
    }
    // All but 64 are closed to make room (which ones depends on when each one's bytes were
    // read), unanswered.
    std::vector<bool> closed(tricklers.size(), false);
    std::size_t closed_count = 0;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (closed_count < tricklers.size() - kMaxConnections && std::chrono::steady_clock::now() < give_up) {
        std::vector<pollfd> open;
        for (std::size_t i = 0; i < tricklers.size(); ++i) {
            if (!closed[i]) {
                open.push_back({tricklers[i].fd(), POLLIN, 0});
            }
        }
        ASSERT_GE(::poll(open.data(), open.size(), 1000), 0);
        for (const pollfd& one : open) {
            if (one.revents != 0) {
                const auto i =
                    static_cast<std::size_t>(std::find_if(tricklers.begin(), tricklers.end(),
                                                          [&](const Socket& t) { return t.fd() == one.fd; }) -
                                             tricklers.begin());
                EXPECT_EQ(testing::read_until_closed(tricklers[i]), "") << "trickler " << i << " was answered";
                closed[i] = true;
                ++closed_count;
            }
        }
        most = std::max(most, testing::thread_count());
    }
    EXPECT_EQ(closed_count, tricklers.size() - kMaxConnections);
    // Besides the 64, threads that have let go of their places may still be ending: far fewer
    // than the connections.
    EXPECT_LE(most, before + kMaxConnections + kMaxConnections / 2);
    const std::string reply = testing::round_trip(server.port, testing::frame_request("", 7084800));
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
    auto got = server.frames.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes.size(), 7084800u);
    tricklers.clear();

    // A fresh silent connection, alone: its deadline, in full.
    Socket silent = testing::connect_to(server.port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::read_until_closed(silent), "");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, kRequestDeadline - 20ms);
    // However late a busy machine closes it, it is the five seconds, not a far longer limit.
    EXPECT_LT(waited, kRequestDeadline + 5s);
}

TEST_F(FrameReceiverBounds, ThousandsOfSilentPeers) {
    std::vector<Socket> silent;
    silent.reserve(2000);
    for (int i = 0; i < 2000; ++i) {
        silent.push_back(testing::connect_to(server.port));
    }
    expect_picture_upload_served();
    silent.clear();
    expect_picture_upload_served();
}

}  // namespace
}  // namespace pelmora
