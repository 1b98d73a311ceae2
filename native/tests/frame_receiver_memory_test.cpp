// The receiver when memory runs short for one connection: a body that cannot be allocated
// ends that connection only; an upload already under way and the next one are served.
//
// Memory is made short for real, with a limit on the address space of a child process (a
// death test, so the limit never reaches the test runner). The sanitizers reserve terabytes
// of address space for their shadow memory and end the process on a failed allocation instead
// of throwing, so under them the test skips itself.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "loopback_client.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELMORA_UNDER_SANITIZER 1
#else
#define PELMORA_UNDER_SANITIZER 0
#endif

namespace pelmora {
namespace {

constexpr std::size_t kFrameBytes = 7084800;
constexpr std::string_view kUploadReply = "HTTP/1.1 200 OK";
constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The largest body the receiver takes; allocating it must fail under the limit below.
constexpr std::size_t kLargestBody = 64u * 1024 * 1024;
// What the child may map beyond what it has when the limit is set: the accept thread's stack
// (8 MiB), a few connection threads (512 KiB each), one picture being received and one kept
// by the channel's block cache, with room to spare; far less than the largest body.
constexpr rlim_t kHeadroomBytes = 40u * 1024 * 1024;

std::size_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "child: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

bool frame_intact(const ByteBuffer& got, const std::string& sent_body) {
    return got.size() == sent_body.size() &&
           std::equal(got.begin(), got.end(), sent_body.begin(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// Runs in the child; exits 0 when every step went as it should.
void serve_under_a_memory_limit() {
    // One allocator arena: threads' own arenas would reserve 64 MiB of address space each.
    mallopt(M_ARENA_MAX, 1);
    const std::string picture = testing::frame_request("", kFrameBytes);
    const std::string body = picture.substr(picture.find("\r\n\r\n") + 4);
    // Its body has begun (one byte with the header, read with it): the listener allocates a
    // body only once it comes.
    const std::string greedy = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kLargestBody) + "\r\n\r\nx";
    testing::TestServer server = testing::start_test_server();

    const rlimit limit{mapped_bytes() + kHeadroomBytes, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        fail("setrlimit failed");

    // An upload under way: its header and half its body are in.
    Socket under_way = testing::connect_to(server.port);
    const std::size_t half = picture.size() - kFrameBytes / 2;
    testing::send_all(under_way, std::string_view(picture).substr(0, half));

    // A body that cannot be allocated: only its connection ends.
    if (testing::round_trip(server.port, greedy) != kBusy)
        fail("the connection whose body could not be allocated did not get 503");

    testing::send_all(under_way, std::string_view(picture).substr(half));
    if (testing::read_until_closed(under_way).rfind(kUploadReply, 0) != 0)
        fail("the upload under way was not answered 200");
    {
        auto got = server.frames.recv();
        if (!got || !frame_intact(got->bytes, body))
            fail("the upload under way was not queued intact");
    }
    // And the next one.
    if (testing::round_trip(server.port, picture).rfind(kUploadReply, 0) != 0)
        fail("the next upload was not answered 200");
    auto got = server.frames.recv();
    if (!got || !frame_intact(got->bytes, body))
        fail("the next upload was not queued intact");
    std::_Exit(0);
}

TEST(FrameReceiverMemory, ABodyThatCannotBeAllocatedEndsOnlyItsConnection) {
    if (PELMORA_UNDER_SANITIZER)
        GTEST_SKIP() << "needs a real address-space limit, which the sanitizers' shadow memory rules out";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serve_under_a_memory_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelmora
