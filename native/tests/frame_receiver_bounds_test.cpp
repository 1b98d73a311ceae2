// The receiver under hostile or broken peers: the process and every other connection carry on,
// and a normal picture upload is still served.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.hpp"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTooLarge =
    "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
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

// All connections together may hold 1 GiB: sixteen bodies of 64 MiB, the largest accepted,
// fill it exactly. Then a request with a body gets 503 and nothing of it is read, while one
// without a body is still served; once the holders are gone, a picture goes through again.
TEST_F(FrameReceiverBounds, OnceOneGibibyteIsHeldARequestWithABodyGets503) {
    constexpr std::size_t kHolders = 16;
    constexpr std::size_t kLargestBody = std::size_t{64} << 20;
    // Far more than the socket buffers between here and the listener take: once it is written,
    // the listener is reading that holder's body, so it has counted the holder's share.
    const std::string part(std::size_t{4} << 20, 'b');
    std::vector<Socket> holders;
    for (std::size_t i = 0; i < kHolders; ++i) {
        holders.push_back(testing::connect_to(server.port));
        const int send_buffer = 64 * 1024;
        ::setsockopt(holders.back().fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        testing::send_all(holders.back(),
                          "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kLargestBody) + "\r\n\r\n");
        ASSERT_TRUE(holders.back().write_all({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()}))
            << "holder " << i << " was refused before 1 GiB was held";
    }

    EXPECT_EQ(testing::round_trip(server.port, "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"), kBusy);
    // Only the header of a picture: the refusal comes before the body, which would be left unread.
    EXPECT_EQ(testing::round_trip(server.port, "POST / HTTP/1.1\r\nContent-Length: 7084800\r\n\r\n"), kBusy);
    EXPECT_EQ(testing::round_trip(server.port, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n").substr(0, 15),
              "HTTP/1.1 200 OK");

    // Each holder's body stays short: answered, nothing queued. Its share is given back before
    // its connection closes.
    for (auto& holder : holders) {
        testing::half_close(holder);
        EXPECT_EQ(testing::read_until_closed(holder).substr(0, 15), "HTTP/1.1 200 OK");
    }
    holders.clear();
    // The next thing queued is this picture: neither the refused bodies nor the short ones were.
    expect_picture_upload_served();
}

// Sixteen uploads that announce the largest body and send nothing of it hold no memory: a
// picture goes through at once beside them. Sixteen that began their bodies and then stalled
// hold the whole budget, until the stall time closes them: then a picture goes through again
// without their peers doing anything.
TEST_F(FrameReceiverBounds, StalledUploadsHoldTheBudgetOnlyUntilTheStallTime) {
    constexpr std::size_t kHolders = 16;
    const std::string header =
        "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(std::size_t{64} << 20) + "\r\n\r\n";
    std::vector<Socket> announcing;
    for (std::size_t i = 0; i < kHolders; ++i) {
        announcing.push_back(testing::connect_to(server.port));
        testing::send_all(announcing.back(), header);
    }
    expect_picture_upload_served();

    const std::string part(std::size_t{4} << 20, 'b');
    std::vector<Socket> stalled;
    for (std::size_t i = 0; i < kHolders; ++i) {
        stalled.push_back(testing::connect_to(server.port));
        const int send_buffer = 64 * 1024;
        ::setsockopt(stalled.back().fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        testing::send_all(stalled.back(), header);
        ASSERT_TRUE(stalled.back().write_all({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()}));
    }
    EXPECT_EQ(testing::round_trip(server.port, "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"), kBusy);
    for (auto& holder : stalled) {
        EXPECT_EQ(testing::read_until_closed(holder), "") << "a stalled upload was answered";
    }
    expect_picture_upload_served();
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
