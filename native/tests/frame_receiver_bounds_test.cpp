// The receiver under hostile or broken peers: the process and every other connection carry on,
// and a normal picture upload is still served.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "loopback_client.hpp"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTooLarge = "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class FrameReceiverBounds : public ::testing::Test {
protected:
    testing::TestServer server = testing::start_test_server();

    // A whole picture upload, as the display page makes it, goes through and is queued intact.
    void expect_picture_upload_served() {
        const std::string reply = testing::round_trip(server.port, testing::frame_request("", 7084800));
        ASSERT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
        auto got = server.frames.recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), 7084800u);
        EXPECT_TRUE(std::equal(got->begin(), got->end(), testing::pattern(7084800).begin(),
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

TEST_F(FrameReceiverBounds, AHeaderThatNeverEnds) {
    Socket endless = testing::connect_to(server.port);
    testing::send_all(endless, "POST / HTTP/1.1\r\n");
    const std::string chunk(1 << 20, 'h');
    std::string reply;
    // Up to 100 MiB; the receiver gives up long before and the write then fails.
    for (int i = 0; i < 100; ++i) {
        if (!endless.write_all({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()})) {
            break;
        }
    }
    reply = testing::read_until_closed(endless);
    // The refusal may be lost to the reset that unread input causes; if it arrived, it is ours.
    if (!reply.empty()) {
        EXPECT_EQ(reply, kHeaderTooLarge);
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
