#include "frame_receiver.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <future>
#include <thread>

#include "http_request.hpp"
#include "loopback_client.hpp"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

constexpr std::string_view kPreflight =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\n"
    "Access-Control-Max-Age: 86400\r\n"
    "Connection: close\r\n"
    "\r\n";
constexpr std::string_view kOk =
    "HTTP/1.1 200 OK\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string as_string(const ByteBuffer& b) { return std::string(b.begin(), b.end()); }

class FrameReceiverTest : public ::testing::Test {
protected:
    TestServer server = testing::start_test_server();

    std::string queued() {
        auto b = server.frames.recv();
        EXPECT_TRUE(b.has_value());
        return b ? as_string(*b) : std::string();
    }
};

TEST(FrameReceiverAddress, IsTheCompiledInLoopbackPort) { EXPECT_STREQ(kListenAddress, "127.0.0.1:45300"); }

TEST(FrameReceiverReplies, HaveTheirExactLengths) {
    EXPECT_EQ(kPreflight.size(), 187u);
    EXPECT_EQ(kOk.size(), 167u);
    EXPECT_EQ(http::kPreflightReply, kPreflight);
    EXPECT_EQ(http::kUploadReply, kOk);
}

// The two requests the display page makes, as a web view sends them.
TEST_F(FrameReceiverTest, PreflightThenPictureUpload) {
    const std::string preflight =
        "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1:45300\r\nOrigin: pelmora://localhost\r\n"
        "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n"
        "Content-Length: 10\r\n\r\n";
    EXPECT_EQ(testing::round_trip(server.port, preflight), kPreflight);

    const std::string upload = testing::frame_request("Origin: pelmora://localhost\r\n", 7084800);
    EXPECT_EQ(testing::round_trip(server.port, upload), kOk);
    const std::string body = queued();
    EXPECT_EQ(body.size(), 7084800u);
    EXPECT_TRUE(body == testing::pattern(7084800)) << "the queued body differs from what was sent";
    testing::expect_nothing_queued(server);  // the preflight queued nothing
}

TEST_F(FrameReceiverTest, AnyMethodAndTargetWithABodyIsAnUpload) {
    for (const char* line : {"PUT /anything HTTP/1.1", "GET /x?y=1 HTTP/1.0", "options / HTTP/1.1", "BREW * HTTP/1.1"}) {
        SCOPED_TRACE(line);
        const std::string request = std::string(line) + "\r\nContent-Length: 10\r\n\r\n0123456789";
        EXPECT_EQ(testing::round_trip(server.port, request), kOk);
        EXPECT_EQ(queued(), "0123456789");
    }
}

TEST_F(FrameReceiverTest, AnythingStartingWithOptionsIsAPreflight) {
    for (const char* request : {"OPTIONSX / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", "OPTIONS\r\n\r\n",
                                "OPTIONS/ HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(testing::round_trip(server.port, request), kPreflight);
    }
    testing::expect_nothing_queued(server);
}

TEST_F(FrameReceiverTest, RequestsWithoutABodyQueueNothing) {
    for (const char* request : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                                "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(testing::round_trip(server.port, request), kOk);
    }
    testing::expect_nothing_queued(server);
}

// The Content-Length reading, over a real connection: the request carries a 12-byte body and
// half-closes; what gets queued shows the length that was read (nothing for 0).
TEST_F(FrameReceiverTest, ContentLengthCases) {
    struct Case {
        const char* name;
        std::string header_lines;
        std::size_t expected;
    };
    const Case cases[] = {
        {"capitals and spaces", "CONTENT-LENGTH:    12   \r\n", 12},
        {"mixed case, tabs", "content-Length:\t12\t\r\n", 12},
        {"plus sign", "Content-Length: +12\r\n", 12},
        {"minus sign", "Content-Length: -12\r\n", 0},
        {"trailing letters", "Content-Length: 12abc\r\n", 0},
        {"empty value", "Content-Length:\r\n", 0},
        {"plus alone", "Content-Length: +\r\n", 0},
        {"second colon", "Content-Length: 12:34\r\n", 12},
        {"space before the colon", "Content-Length : 12\r\n", 0},
        {"two lines, last wins", "Content-Length: 3\r\nContent-Length: 7\r\n", 7},
        {"two lines, last unparsable", "Content-Length: 7\r\nContent-Length: x\r\n", 0},
        {"non-breaking spaces", "Content-Length:\xC2\xA0" "12\xC2\xA0\r\n", 12},
        {"ideographic space", "Content-Length:\xE3\x80\x80" "5\r\n", 5},
        {"invalid UTF-8 after the value", "Content-Length: 12\xFF\r\n", 0},
        {"Latin-1 non-breaking space", "Content-Length:\xA0" "12\r\n", 0},
        {"invalid UTF-8 elsewhere", "X-Junk: \xC0\xAF\xFE\r\nContent-Length: 4\r\n", 4},
        {"overflow", "Content-Length: 18446744073709551616\r\n", 0},
        {"bare LF between lines", "X: y\nContent-Length: 6\r\n", 6},
        {"name inside another field", "X-Content-Length: 12\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = "ABCDEFGHIJKL";
        const std::string request = "POST / HTTP/1.1\r\n" + c.header_lines + "\r\n" + body;
        const std::string reply = testing::round_trip(server.port, request, /*close_after_sending=*/true);
        EXPECT_EQ(reply, kOk);
        if (reply != kOk) {
            continue;  // nothing to wait for on the channel
        }
        if (c.expected > 0) {
            EXPECT_EQ(queued(), body.substr(0, c.expected));
        } else {
            testing::expect_nothing_queued(server);
        }
    }
}

TEST_F(FrameReceiverTest, HeaderSplitAcrossReadsAndTerminatorSplit) {
    Socket s = testing::connect_to(server.port);
    for (std::string_view piece : {"POST / HTTP/1.1\r\nContent-Le", "ngth: 5\r\n", "\r", "\nhel", "lo"}) {
        testing::send_all(s, piece);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(testing::read_until_closed(s), kOk);
    EXPECT_EQ(queued(), "hello");
}

TEST_F(FrameReceiverTest, HeaderLargerThanTheFirstBuffer) {
    for (std::size_t pad : {16384u - 40u, 40000u, 200000u}) {
        SCOPED_TRACE(pad);
        const std::string request = "POST / HTTP/1.1\r\nX-Pad: " + std::string(pad, 'p') +
                                    "\r\nContent-Length: 3\r\n\r\nxyz";
        EXPECT_EQ(testing::round_trip(server.port, request), kOk);
        EXPECT_EQ(queued(), "xyz");
    }
}

TEST_F(FrameReceiverTest, HeaderAndBodyInOneReadNeedNoFurtherInput) {
    // No half-close: a handler that waited for more input would time the client out.
    const std::string request = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nWXYZ";
    EXPECT_EQ(testing::round_trip(server.port, request), kOk);
    EXPECT_EQ(queued(), "WXYZ");
}

TEST_F(FrameReceiverTest, MoreBytesThanAnnouncedQueueTheAnnouncedLength) {
    const std::string request = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nWXYZ-and-more";
    EXPECT_EQ(testing::round_trip(server.port, request), kOk);
    EXPECT_EQ(queued(), "WXYZ");
}

TEST_F(FrameReceiverTest, ShortBodyThenHalfCloseQueuesNothing) {
    const std::string request = "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly this";
    EXPECT_EQ(testing::round_trip(server.port, request, /*close_after_sending=*/true), kOk);
    testing::expect_nothing_queued(server);
}

TEST_F(FrameReceiverTest, ClosedBeforeTheHeaderEndsGetsNoReply) {
    EXPECT_EQ(testing::round_trip(server.port, "POST / HTTP/1.1\r\nContent-Length: 3\r\n", true), "");
    EXPECT_EQ(testing::round_trip(server.port, "", true), "");
    testing::expect_nothing_queued(server);
}

TEST_F(FrameReceiverTest, OddLengthBodiesAreQueuedAsTheyAre) {
    const std::string request = testing::frame_request("", 10);
    EXPECT_EQ(testing::round_trip(server.port, request), kOk);
    EXPECT_EQ(queued(), testing::pattern(10));
}

TEST_F(FrameReceiverTest, SequentialUploadsAreQueuedInTheOrderSent) {
    for (unsigned i = 1; i <= 5; ++i) {
        const std::string body = testing::pattern(100000 + i, i);
        const std::string request = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_EQ(testing::round_trip(server.port, request), kOk);
    }
    for (unsigned i = 1; i <= 5; ++i) {
        EXPECT_TRUE(queued() == testing::pattern(100000 + i, i)) << "upload " << i;
    }
}

TEST_F(FrameReceiverTest, ConcurrentUploadsAllArrive) {
    constexpr int kClients = 8;
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < kClients; ++i) {
        replies.push_back(std::async(std::launch::async, [this, i] {
            const std::string body = testing::pattern(500000, static_cast<unsigned>(i) + 10);
            return testing::round_trip(server.port, "POST / HTTP/1.1\r\nContent-Length: 500000\r\n\r\n" + body);
        }));
    }
    for (auto& r : replies) {
        EXPECT_EQ(r.get(), kOk);
    }
    std::vector<std::string> got;
    for (int i = 0; i < kClients; ++i) {
        got.push_back(queued());
    }
    for (int i = 0; i < kClients; ++i) {
        const std::string expected = testing::pattern(500000, static_cast<unsigned>(i) + 10);
        EXPECT_EQ(std::count(got.begin(), got.end(), expected), 1) << "client " << i;
    }
}

TEST_F(FrameReceiverTest, ForeignOriginsAreRefusedBeforeAnythingIsRead) {
    for (const char* origin : {"http://evil.example", "null", "https://localhost", "pelmora://localhost.evil",
                               "PELMORA://LOCALHOST", "pelmora://localhost:1"}) {
        SCOPED_TRACE(origin);
        const std::string upload = testing::frame_request(std::string("Origin: ") + origin + "\r\n", 1000);
        EXPECT_EQ(testing::round_trip(server.port, upload), kForbidden);
        const std::string preflight = std::string("OPTIONS / HTTP/1.1\r\norigin: ") + origin + "\r\n\r\n";
        EXPECT_EQ(testing::round_trip(server.port, preflight), kForbidden);
    }
    // A foreign Origin line anywhere among our own is still a foreign sender.
    const std::string mixed = testing::frame_request("Origin: pelmora://localhost\r\nOrigin: http://x\r\n", 10);
    EXPECT_EQ(testing::round_trip(server.port, mixed), kForbidden);
    testing::expect_nothing_queued(server);
}

TEST_F(FrameReceiverTest, OwnOriginAndNoOriginAreServed) {
    for (const char* headers : {"Origin: pelmora://localhost\r\n", "ORIGIN:   pelmora://localhost  \r\n", ""}) {
        SCOPED_TRACE(headers);
        EXPECT_EQ(testing::round_trip(server.port, testing::frame_request(headers, 64)), kOk);
        EXPECT_EQ(queued(), testing::pattern(64));
    }
}

TEST_F(FrameReceiverTest, APeerThatLeavesEarlyDoesNotHurtTheProcess) {
    // Requests whose reply can only be written to a closed (reset) connection.
    for (int i = 0; i < 20; ++i) {
        Socket s = testing::connect_to(server.port);
        linger hard{1, 0};
        ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        testing::send_all(s, i % 2 ? "OPTIONS / HTTP/1.1\r\n\r\n" : "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc");
    }
    std::this_thread::sleep_for(100ms);
    testing::expect_nothing_queued(server);
}

TEST(FrameReceiverBind, FailureWritesOneLineAndClosesTheChannel) {
    TestServer holder = testing::start_test_server();
    const std::string address = "127.0.0.1:" + std::to_string(holder.port);

    auto [tx, rx] = make_frame_channel();
    std::promise<std::uint16_t> bound;
    ::testing::internal::CaptureStderr();
    start_http_server(std::move(tx), address, [&bound](std::uint16_t p) { bound.set_value(p); });
    EXPECT_EQ(bound.get_future().get(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::string prefix = "Failed to bind HTTP server on " + address + ": ";
    EXPECT_EQ(err.substr(0, prefix.size()), prefix);
    EXPECT_NE(err.find("98"), std::string::npos) << err;  // EADDRINUSE
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(err.back(), '\n');
    // The accept thread gave up its sending end: the channel is closed.
    EXPECT_EQ(rx.recv(), std::nullopt);
}

}  // namespace
}  // namespace pelmora
