#include "frame_receiver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "http_request_cases.hpp"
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
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kLengthRequired =
    "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// What the tests give a connection for its whole request where they wait for the deadline:
// long enough for a loaded machine to serve a small upload, short enough to wait out.
constexpr auto kTestDeadline = 600ms;

std::string as_string(const ByteBuffer& b) { return std::string(b.begin(), b.end()); }

class FrameReceiverTest : public ::testing::Test {
protected:
    TestServer server = testing::start_test_server();

    std::string queued() {
        auto b = server.frames.recv();
        EXPECT_TRUE(b.has_value());
        return b ? as_string(b->bytes) : std::string();
    }
};

// The two requests the display page makes, as a web view sends them.
TEST_F(FrameReceiverTest, PreflightThenPictureUpload) {
    // Announces ten bytes of body but sends none and does not half-close, so the reply has to come
    // without waiting for them.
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
    // The lower-case "options" row shows that the preflight check is case-sensitive: this request
    // is handled as an upload and its ten bytes are queued.
    for (const char* line :
         {"PUT /anything HTTP/1.1", "GET /x?y=1 HTTP/1.0", "options / HTTP/1.1", "BREW * HTTP/1.1"}) {
        SCOPED_TRACE(line);
        const std::string request = std::string(line) + "\r\nContent-Length: 10\r\n\r\n0123456789";
        EXPECT_EQ(testing::round_trip(server.port, request), kOk);
        EXPECT_EQ(queued(), "0123456789");
    }
}

TEST_F(FrameReceiverTest, AnythingStartingWithOptionsIsAPreflight) {
    // The match is on the first seven bytes alone: no space, target or version has to follow. The
    // first request also brings a complete four-byte body, which must not be queued.
    for (const char* request :
         {"OPTIONSX / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", "OPTIONS\r\n\r\n", "OPTIONS/ HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(testing::round_trip(server.port, request), kPreflight);
    }
    testing::expect_nothing_queued(server);
}

TEST_F(FrameReceiverTest, RequestsWithoutABodyQueueNothing) {
    for (const char* request : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(testing::round_trip(server.port, request), kOk);
    }
    testing::expect_nothing_queued(server);
}

// A body in a transfer coding is not taken, whatever else the header says: 411, and nothing
// of it is read or queued.
TEST_F(FrameReceiverTest, ABodyInATransferCodingGets411) {
    for (const char* request : {
             // What curl sends for -T - -X POST from a pipe: it waits for an answer before the body.
             "POST / HTTP/1.1\r\nHost: 127.0.0.1:45300\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
             "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
             "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
             "POST / HTTP/1.1\r\ntransfer-encoding: CHUNKED\r\n\r\n",
             "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
             "PUT / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: gzip, chunked\r\n\r\nabcd",
         }) {
        SCOPED_TRACE(request);
        EXPECT_EQ(testing::round_trip(server.port, request), kLengthRequired);
    }
    testing::expect_nothing_queued(server);
}

// The Content-Length table over a real connection: the request carries a 12-byte body and
// half-closes; what gets queued shows the length that was read (nothing for 0).
class ContentLengthOverTheSocket : public FrameReceiverTest,
                                   public ::testing::WithParamInterface<testing::ContentLengthCase> {};

TEST_P(ContentLengthOverTheSocket, QueuesTheAnnouncedLength) {
    const std::string body = "ABCDEFGHIJKL";
    const auto& row = GetParam();
    // Stops a row that announces more than the 12 bytes sent: its body would be short, nothing
    // would be queued, and queued() would wait for a buffer that never comes.
    ASSERT_LE(row.announced, body.size()) << "a row for the socket announces at most the body sent";
    const std::string request = std::string(row.header) + "\r\n\r\n" + body;
    ASSERT_EQ(testing::round_trip(server.port, request, /*close_after_sending=*/true), kOk);
    if (row.announced > 0) {
        // A row that announces 5, for example, must queue "ABCDE".
        EXPECT_EQ(queued(), body.substr(0, row.announced));
    } else {
        testing::expect_nothing_queued(server);
    }
}

// Every row that announces no more than the body sent: a longer announcement is the bounds
// tests' business (413) or a short body (nothing queued).
std::vector<testing::ContentLengthCase> rows_within_the_body() {
    std::vector<testing::ContentLengthCase> rows;
    for (const auto& row : testing::kContentLengthCases) {
        // 12 is the length of the body "ABCDEFGHIJKL" in the test above; the two have to change
        // together.
        if (row.announced <= 12) {
            rows.push_back(row);
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, ContentLengthOverTheSocket, ::testing::ValuesIn(rows_within_the_body()),
                         testing::row_name<testing::ContentLengthCase>);
// These rows do not pass through the filter above, so for them the length assertion in the test
// body is the only guard.
INSTANTIATE_TEST_SUITE_P(InvalidUtf8, ContentLengthOverTheSocket,
                         ::testing::ValuesIn(testing::kContentLengthCasesWithInvalidUtf8),
                         testing::row_name<testing::ContentLengthCase>);

TEST_F(FrameReceiverTest, HeaderSplitAcrossReadsAndTerminatorSplit) {
    Socket s = testing::connect_to(server.port);
    // The blank line that ends the header is spread over three pieces: "\r\n" closes the second,
    // "\r" is the third, and "\n" opens the fourth, which also brings the first three bytes of the
    // body.
    for (std::string_view piece : {"POST / HTTP/1.1\r\nContent-Le", "ngth: 5\r\n", "\r", "\nhel", "lo"}) {
        testing::send_all(s, piece);
        // Without a pause TCP may hand several pieces to the listener in one read, and the splits
        // would go untested.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(testing::read_until_closed(s), kOk);
    EXPECT_EQ(queued(), "hello");
}

TEST_F(FrameReceiverTest, HeaderLargerThanTheFirstBuffer) {
    // With the first pad the header is 17 + 7 + 16344 + 23 = 16391 bytes long, and byte 16384
    // falls between the name Content-Length and its colon. The larger pads need the header to grow
    // much further, yet stay below the limit of 1 MiB.
    for (std::size_t pad : {16384u - 40u, 40000u, 200000u}) {
        SCOPED_TRACE(pad);
        const std::string request =
            "POST / HTTP/1.1\r\nX-Pad: " + std::string(pad, 'p') + "\r\nContent-Length: 3\r\n\r\nxyz";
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

// Only the first four bytes reach the queue; the nine after them are dropped and do not change the
// reply.
TEST_F(FrameReceiverTest, MoreBytesThanAnnouncedQueueTheAnnouncedLength) {
    const std::string request = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nWXYZ-and-more";
    EXPECT_EQ(testing::round_trip(server.port, request), kOk);
    EXPECT_EQ(queued(), "WXYZ");
}

// An upload whose sender ends before its whole body is told so, with 400, and queues nothing:
// one byte short of a picture, a body of which nothing came, one begun in the header's read.
TEST_F(FrameReceiverTest, AnUploadCutShortGets400AndQueuesNothing) {
    const std::string picture = testing::frame_request("Origin: pelmora://localhost\r\n", 7084800);
    for (const std::string& request :
         {picture.substr(0, picture.size() - 1), std::string("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n"),
          std::string("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly this")}) {
        SCOPED_TRACE(request.substr(0, 40));
        EXPECT_EQ(testing::round_trip(server.port, request, /*close_after_sending=*/true), kBadRequest);
    }
    testing::expect_nothing_queued(server);
}

TEST_F(FrameReceiverTest, ClosedBeforeTheHeaderEndsGetsNoReply) {
    // The last header line is complete but the blank line is missing, so there is no request to
    // answer. The second call closes without having sent a single byte.
    EXPECT_EQ(testing::round_trip(server.port, "POST / HTTP/1.1\r\nContent-Length: 3\r\n", true), "");
    EXPECT_EQ(testing::round_trip(server.port, "", true), "");
    testing::expect_nothing_queued(server);
}

// The receiver does not check for the size of a picture; a buffer of the wrong size is turned away
// later, by the publisher.
TEST_F(FrameReceiverTest, OddLengthBodiesAreQueuedAsTheyAre) {
    const std::string request = testing::frame_request("", 10);
    EXPECT_EQ(testing::round_trip(server.port, request), kOk);
    EXPECT_EQ(queued(), testing::pattern(10));
}

TEST_F(FrameReceiverTest, SequentialUploadsAreQueuedInTheOrderSent) {
    for (unsigned i = 1; i <= 5; ++i) {
        // Length and content both depend on i, so a swapped or repeated upload cannot pass for
        // another. Nothing is taken from the channel until all five are answered, so they also
        // have to wait there without replacing one another.
        const std::string body = testing::pattern(100000 + i, i);
        const std::string request =
            "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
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
        // The index is captured by value because the loop goes on changing it while the tasks run.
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
    // Handlers may finish in any order, so each body is looked for anywhere among the eight
    // received. A count of exactly one rules out both a lost and a doubled upload, and relies on
    // the bodies being different.
    for (int i = 0; i < kClients; ++i) {
        const std::string expected = testing::pattern(500000, static_cast<unsigned>(i) + 10);
        EXPECT_EQ(std::count(got.begin(), got.end(), expected), 1) << "client " << i;
    }
}

// The origin table over a real connection: a refused sender gets 403 before its body is
// read, for an upload and for a preflight alike.
class OriginOverTheSocket : public FrameReceiverTest, public ::testing::WithParamInterface<testing::OriginCase> {};

TEST_P(OriginOverTheSocket, UploadIsServedOnlyForOurOwnPagesOrNoOrigin) {
    const auto& row = GetParam();
    // The row's lines come without a final line end, which frame_request expects its extra header
    // lines to have.
    const std::string upload = testing::frame_request(std::string(row.lines) + "\r\n", 1000);
    if (row.allowed) {
        ASSERT_EQ(testing::round_trip(server.port, upload), kOk);
        EXPECT_EQ(queued(), testing::pattern(1000));
    } else {
        EXPECT_EQ(testing::round_trip(server.port, upload), kForbidden);
        testing::expect_nothing_queued(server);
    }
}

// Nothing may be queued in either case; the origin decides only between the 204 and the 403.
TEST_P(OriginOverTheSocket, PreflightIsAnsweredOnlyForOurOwnPagesOrNoOrigin) {
    const auto& row = GetParam();
    const std::string preflight = "OPTIONS / HTTP/1.1\r\n" + std::string(row.lines) + "\r\n\r\n";
    EXPECT_EQ(testing::round_trip(server.port, preflight), row.allowed ? kPreflight : kForbidden);
    testing::expect_nothing_queued(server);
}

INSTANTIATE_TEST_SUITE_P(Table, OriginOverTheSocket, ::testing::ValuesIn(testing::kOriginCases),
                         testing::row_name<testing::OriginCase>);

TEST_F(FrameReceiverTest, APeerThatLeavesEarlyDoesNotHurtTheProcess) {
    // Requests whose reply can only be written to a closed (reset) connection.
    for (int i = 0; i < 20; ++i) {
        Socket s = testing::connect_to(server.port);
        // Lingering for zero seconds makes the close at the end of each round reset the connection
        // instead of ending it in order. A write to such a connection can raise SIGPIPE, which by
        // default would end the whole test process.
        linger hard{1, 0};
        ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        testing::send_all(s,
                          i % 2 ? "OPTIONS / HTTP/1.1\r\n\r\n" : "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc");
    }
    // Gives the handlers time to run into the reset connections while the test is still there to
    // notice.
    std::this_thread::sleep_for(100ms);
    testing::expect_nothing_queued(server);
}

// Whether a peer reaches 127.0.0.1 with an IPv4 socket or with an IPv6 one through the
// IPv4-mapped address, its owner is the kernel's answer.
class ByFamily : public FrameReceiverTest, public ::testing::WithParamInterface<testing::Family> {};

TEST_P(ByFamily, ThisUsersUploadIsServed) {
    const std::string preflight = "OPTIONS / HTTP/1.1\r\nOrigin: pelmora://localhost\r\n\r\n";
    Socket s = testing::connect_to(server.port, GetParam());
    testing::send_all(s, preflight);
    EXPECT_EQ(testing::read_until_closed(s), kPreflight);
    s = testing::connect_to(server.port, GetParam());
    testing::send_all(s, testing::frame_request("Origin: pelmora://localhost\r\n", 7084800));
    EXPECT_EQ(testing::read_until_closed(s), kOk);
    EXPECT_TRUE(queued() == testing::pattern(7084800));
}

// Another user's process gets nothing from the listener: its connection is closed before a
// byte of it is read, with our own pages' Origin or without one, and nothing is queued.
TEST_P(ByFamily, AnotherUsersUploadIsClosedUnreadAndQueuesNothing) {
    for (const char* origin : {"", "Origin: pelmora://localhost\r\n"}) {
        SCOPED_TRACE(origin);
        auto other = testing::OtherUserClient::start(server.port, testing::frame_request(origin, 7084800), GetParam());
        if (!other) {
            GTEST_SKIP() << "needs root, to run a client as nobody";
        }
        EXPECT_EQ(other->reply(), "") << "the other user's request was answered";
        const std::string preflight = "OPTIONS / HTTP/1.1\r\n" + std::string(origin) + "\r\n";
        auto other_preflight = testing::OtherUserClient::start(server.port, preflight, GetParam());
        EXPECT_EQ(other_preflight->reply(), "") << "the other user's preflight was answered";
    }
    testing::expect_nothing_queued(server);  // this user's own upload is still served
}

INSTANTIATE_TEST_SUITE_P(Families, ByFamily,
                         ::testing::Values(testing::Family::ipv4, testing::Family::ipv4_mapped_ipv6),
                         [](const ::testing::TestParamInfo<testing::Family>& row) {
                             return row.param == testing::Family::ipv4 ? "ipv4" : "ipv4_mapped_ipv6";
                         });

// What a client saw of a connection that the listener closed: the bytes it answered, and how
// long after the first byte was sent the connection was closed.
struct Closed {
    std::string reply;
    std::chrono::steady_clock::duration waited;
};

// Sends `sent`, then, with `trickle`, one more byte of `more` each `pause` until the listener
// closes the connection (or 20 s pass, which fails the test).
Closed send_until_closed(std::uint16_t port, std::string sent, std::string more, std::chrono::milliseconds pause) {
    Socket s = testing::connect_to(port);
    const auto start = std::chrono::steady_clock::now();
    testing::send_all(s, sent);
    for (std::size_t i = 0; i < more.size(); ++i) {
        pollfd readable{s.fd(), POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(pause.count())) > 0) {
            break;  // answered or closed
        }
        if (!s.write_all({reinterpret_cast<const std::uint8_t*>(more.data()) + i, 1})) {
            break;  // closed already
        }
    }
    std::string reply = testing::read_until_closed(s);  // fails the test after 20 s
    return {std::move(reply), std::chrono::steady_clock::now() - start};
}

// A peer that has not sent its whole request by the deadline is closed unanswered, however it
// sends: silent at each point of its request, or trickling a byte at a time, each well within
// the deadline of the last. What it held goes back: then its connection's thread has returned
// (the socket is closed on the way out).
TEST(FrameReceiverDeadline, ARequestNotWholeByTheDeadlineIsClosedUnanswered) {
    TestServer server = testing::start_test_server({.request_deadline = kTestDeadline});
    const std::string picture = testing::frame_request("", 7084800);
    struct Stall {
        const char* what;
        std::string sent;
        std::string more;  // trickled
    };
    const Stall stalls[] = {
        {"nothing sent", "", ""},
        {"half a header", "POST / HTTP/1.1\r\nContent-Le", ""},
        {"a header announcing 64 MiB, no body", "POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n", ""},
        {"a picture's body begun", picture.substr(0, 100000), ""},
        {"a header trickled", "P", std::string("OST / HTTP/1.1\r\nX-Trickle: ") + std::string(1000, 't')},
        {"a picture's body trickled", picture.substr(0, 100000), picture.substr(100000, 1000)},
    };
    const auto pause = kTestDeadline / 10;
    std::vector<std::future<Closed>> closed;
    for (const auto& stall : stalls) {
        closed.push_back(std::async(std::launch::async, send_until_closed, server.port, stall.sent, stall.more, pause));
    }
    for (std::size_t i = 0; i < closed.size(); ++i) {
        SCOPED_TRACE(stalls[i].what);
        const auto [reply, waited] = closed[i].get();
        EXPECT_EQ(reply, "");
        // A deadline never ends early (the listener starts counting once it has accepted, just
        // after the client's connect); how late it ends is the machine's matter.
        EXPECT_GE(waited, kTestDeadline - 20ms);
    }
    testing::expect_nothing_queued(server);
}

// A slow upload is served when it is whole within the deadline, however it pauses.
TEST(FrameReceiverDeadline, AnUploadWithPausesWholeWithinTheDeadlineGoesThrough) {
    TestServer server = testing::start_test_server({.request_deadline = 10s});
    const std::string request = testing::frame_request("", 300000);
    Socket s = testing::connect_to(server.port);
    const std::size_t piece = request.size() / 3 + 1;
    for (std::size_t at = 0; at < request.size(); at += piece) {
        if (at > 0) {
            std::this_thread::sleep_for(100ms);
        }
        testing::send_all(s, std::string_view(request).substr(at, piece));
    }
    EXPECT_EQ(testing::read_until_closed(s), kOk);
    auto got = server.frames.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(as_string(got->bytes) == testing::pattern(300000));
}

// With every place taken, a new connection makes room: the one that has gone longest without
// sending (here the first, as none has sent anything) is closed unanswered, and the others
// are still served. The deadline is far off: no close here is its doing.
TEST(FrameReceiverPlaces, ANewConnectionClosesTheOneSilentLongest) {
    TestServer server = testing::start_test_server({.request_deadline = 60s, .max_connections = 4});
    std::vector<Socket> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(testing::connect_to(server.port));
    }
    const std::string upload = testing::frame_request("", 1000);
    EXPECT_EQ(testing::round_trip(server.port, upload), kOk);
    auto got = server.frames.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(as_string(got->bytes), testing::pattern(1000));

    EXPECT_EQ(testing::read_until_closed(silent[0]), "") << "the connection silent longest was answered";
    for (std::size_t i = 1; i < silent.size(); ++i) {
        SCOPED_TRACE(i);
        testing::send_all(silent[i], upload);
        EXPECT_EQ(testing::read_until_closed(silent[i]), kOk);
        got = server.frames.recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(as_string(got->bytes), testing::pattern(1000));
    }
}

// However many connections come, no more threads serve them than there are places, besides
// those that have let go of theirs and are ending (a place is free once its thread has let go
// of its socket; its end as a thread, slow under the sanitizers, comes just after). An upload
// still goes through, and once the last are served, every connection thread ends.
TEST(FrameReceiverPlaces, ThreadsAreBoundedByThePlaces) {
    constexpr std::size_t kPlaces = 4;
    TestServer server = testing::start_test_server({.request_deadline = 60s, .max_connections = kPlaces});
    const std::size_t before = testing::thread_count();
    std::size_t most = before;
    std::vector<Socket> peers;
    for (int i = 0; i < 40; ++i) {
        peers.push_back(testing::connect_to(server.port));  // silent: admitted in this order
        most = std::max(most, testing::thread_count());
    }
    // Each new one closed the one silent longest: all but the last kPlaces are closed.
    for (std::size_t i = 0; i + kPlaces < peers.size(); ++i) {
        EXPECT_EQ(testing::read_until_closed(peers[i]), "") << "connection " << i;
        most = std::max(most, testing::thread_count());
    }
    EXPECT_LE(most, before + 2 * kPlaces) << "threads ran beside " << peers.size() << " connections";
    // The last ones are still served.
    for (std::size_t i = peers.size() - kPlaces; i < peers.size(); ++i) {
        testing::send_all(peers[i], "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd");
        EXPECT_EQ(testing::read_until_closed(peers[i]), kOk) << "connection " << i;
        auto got = server.frames.recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(as_string(got->bytes), "abcd");
    }
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (testing::thread_count() > before && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(testing::thread_count(), before) << "connection threads are left";
}

TEST(FrameReceiverBind, FailureWritesOneLineAndClosesTheChannel) {
    TestServer holder = testing::start_test_server();
    const std::string address = "127.0.0.1:" + std::to_string(holder.port);

    auto [tx, rx] = make_frame_channel();
    std::promise<std::uint16_t> bound;
    ::testing::internal::CaptureStderr();
    // The callback gets the bound port, or 0 when binding failed. It may run only once, since a
    // second set_value would throw, and the promise it refers to lives until get() below has
    // returned.
    start_http_server(std::move(tx), address, [&bound](std::uint16_t p) { bound.set_value(p); });
    EXPECT_EQ(bound.get_future().get(), 0);
    // The capture ends as soon as the callback has reported, so the listener has to write its line
    // before it calls back.
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::string prefix = "Failed to bind HTTP server on " + address + ": ";
    EXPECT_EQ(err.substr(0, prefix.size()), prefix);
    EXPECT_NE(err.find("98"), std::string::npos) << err;  // EADDRINUSE
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(err.back(), '\n');
    // The accept thread gave up its sending end: the channel is closed.
    EXPECT_EQ(rx.recv(), std::nullopt);
}

// The application's own call binds 127.0.0.1:45300. Seen through a failed bind, whose line
// names the address: the port is held here first (or by an application already running), so
// the test neither needs the port free nor leaves a listener on it.
TEST(FrameReceiverAddress, TheApplicationsListenerTakesLoopbackPort45300) {
    Socket holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(holder.valid());
    const int on = 1;
    ::setsockopt(holder.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(45300);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind is accepted: the port is then already in use by someone else, which serves the
    // test equally well. Listening matters, because on Linux two sockets with SO_REUSEADDR can
    // share a port as long as neither listens.
    if (::bind(holder.fd(), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) {
        ASSERT_EQ(::listen(holder.fd(), 1), 0);
    }

    auto [tx, rx] = make_frame_channel();
    ::testing::internal::CaptureStderr();
    start_http_server(std::move(tx), kListenAddress, nullptr);
    // The accept thread gives up its sending end once the bind has failed, which closes the
    // channel. A listener that bound some other address would keep it open: the wait is
    // bounded so that this fails instead of hanging (the thread is left behind then).
    auto closed = std::make_shared<std::promise<bool>>();
    auto closed_result = closed->get_future();
    // Yields true when recv() returns without a buffer, meaning the channel closed. The detached
    // thread shares ownership of the promise, so it can still set it after a timed-out test has
    // returned.
    std::thread([rx = std::move(rx), closed]() mutable { closed->set_value(!rx.recv().has_value()); }).detach();
    // get() is called only once the result is ready; after a timeout it would block without limit.
    const bool ended = closed_result.wait_for(20s) == std::future_status::ready && closed_result.get();
    // Read before the assertion, which leaves the test on failure and would otherwise leave stderr
    // captured for the tests that follow.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << "the listener bound an address other than the one held here";
    EXPECT_EQ(err, "Failed to bind HTTP server on 127.0.0.1:45300: Address already in use (EADDRINUSE, errno 98)\n");
}

}  // namespace
}  // namespace pelmora
