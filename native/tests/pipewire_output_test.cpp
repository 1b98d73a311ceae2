// The real frame-sharing stand-in behind Server: a PipeWire video source read by a real
// consumer (gst-launch-1.0 pipewiresrc). Runs inside a private PipeWire session that the
// test's wrapper script starts (label "pipewire").
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "server.hpp"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> chunk{};
        while (std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe)) {
            output.append(chunk.data(), got);
        }
        pclose(pipe);
    }
    return output;
}

bool node_listed(const std::string& name) {
    return run("pw-cli ls Node 2>/dev/null").find("node.name = \"" + name + "\"") != std::string::npos;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// A consumer as a user would start it: always a caps filter, always under a time limit.
std::future<int> start_consumer(const std::string& name, int buffers, const fs::path& file) {
    const std::string command = "timeout 20 gst-launch-1.0 -q pipewiresrc target-object=" + name +
                                " num-buffers=" + std::to_string(buffers) +
                                " ! videoconvert ! video/x-raw,format=RGBA ! filesink buffer-mode=unbuffered location=" +
                                file.string() +
                                " >/dev/null 2>&1";
    return std::async(std::launch::async, [command] { return std::system(command.c_str()); });
}

std::vector<std::uint8_t> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every pixel different in each channel: x and y in red and green (low bits), their high
// bits in blue, and an alpha that varies too.
std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height, std::uint8_t salt) {
    std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = &bytes[(std::size_t{y} * width + x) * 4];
            pixel[0] = static_cast<std::uint8_t>(x);
            pixel[1] = static_cast<std::uint8_t>(y);
            pixel[2] = static_cast<std::uint8_t>(((x >> 8) & 0x0F) | ((y >> 8) << 4));
            pixel[3] = static_cast<std::uint8_t>(x * 3 + y * 7 + salt);
        }
    }
    return bytes;
}

class PipeWireOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run through the PipeWire session wrapper";
        char pattern_dir[] = "/tmp/pelmora-pwtest-XXXXXX";
        ASSERT_NE(mkdtemp(pattern_dir), nullptr);
        dir_ = pattern_dir;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(PipeWireOutputTest, FirstFrameIsTransparentBlackOnAFindableCameraNode) {
    const std::string name = "PelmoraTestFirst";
    auto server = Server::create(name, 64, 48);
    ASSERT_TRUE(server.has_value()) << "error " << server.error();
    std::vector<std::uint8_t> zeros(64 * 48 * 4, 0);
    server->send_frame(zeros);
    ASSERT_TRUE(eventually([&] { return node_listed(name); }));

    const std::string dump = run("pw-dump 2>/dev/null");
    EXPECT_NE(dump.find("\"node.description\": \"" + name + "\""), std::string::npos);
    EXPECT_NE(dump.find("\"media.class\": \"Video/Source\""), std::string::npos);
    EXPECT_NE(dump.find("\"media.role\": \"Camera\""), std::string::npos);

    const auto file = dir_ / "first.raw";
    ASSERT_EQ(start_consumer(name, 1, file).get(), 0);
    EXPECT_EQ(read_file(file), zeros);
}

TEST_F(PipeWireOutputTest, FullSizePatternArrivesPixelExactUprightWithAlpha) {
    const std::string name = "PelmoraTestPattern";
    auto server = Server::create(name, 1230, 1440);
    ASSERT_TRUE(server.has_value()) << "error " << server.error();
    const auto picture = pattern(1230, 1440, 1);
    server->send_frame(picture);
    ASSERT_TRUE(eventually([&] { return node_listed(name); }));

    const auto file = dir_ / "pattern.raw";
    ASSERT_EQ(start_consumer(name, 1, file).get(), 0);
    const auto received = read_file(file);
    ASSERT_EQ(received.size(), picture.size());
    EXPECT_TRUE(received == picture) << "first row starts " << int(received[0]) << "," << int(received[1]);
    EXPECT_EQ(received[1], 0);  // row 0 of the picture is the first row out
}

// A consumer that links to a running source gets its current picture, then every change.
TEST_F(PipeWireOutputTest, LateConsumerGetsTheCurrentPictureThenEachChangeInOrder) {
    const std::string name = "PelmoraTestLate";
    constexpr std::uint32_t kWidth = 320;
    constexpr std::uint32_t kHeight = 160;
    constexpr std::size_t kFrame = kWidth * kHeight * 4;
    auto server = Server::create(name, kWidth, kHeight);
    ASSERT_TRUE(server.has_value()) << "error " << server.error();
    server->send_frame(pattern(kWidth, kHeight, 0));
    ASSERT_TRUE(eventually([&] { return node_listed(name); }));
    std::this_thread::sleep_for(300ms);  // the source has been running for a while

    const auto file = dir_ / "late.raw";
    constexpr int kBuffers = 6;
    auto consumer = start_consumer(name, kBuffers, file);
    std::uint8_t salt = 0;
    // Keep changing the picture until the consumer has what it asked for.
    while (consumer.wait_for(150ms) != std::future_status::ready && salt < 100) {
        if (fs::exists(file) && fs::file_size(file) >= kFrame) {
            server->send_frame(pattern(kWidth, kHeight, ++salt));
        }
    }
    ASSERT_EQ(consumer.get(), 0);
    const auto received = read_file(file);
    ASSERT_EQ(received.size(), kFrame * kBuffers);
    std::vector<int> salts;
    for (int i = 0; i < kBuffers; ++i) {
        const std::vector<std::uint8_t> frame(received.begin() + i * kFrame, received.begin() + (i + 1) * kFrame);
        int found = -1;
        for (int s = 0; s <= salt; ++s) {
            if (frame == pattern(kWidth, kHeight, static_cast<std::uint8_t>(s))) {
                found = s;
            }
        }
        salts.push_back(found);
        if (found < 0) {
            std::size_t zeros = std::count(frame.begin(), frame.end(), 0);
            ADD_FAILURE() << "buffer " << i << " matches no picture sent; alpha of pixel 0: " << int(frame[3])
                          << ", zero bytes: " << zeros;
        }
    }
    EXPECT_EQ(salts.front(), 0) << "the first buffer is the picture current when it linked";
    for (std::size_t i = 1; i < salts.size(); ++i) {
        EXPECT_GE(salts[i], salts[i - 1]) << "buffer " << i;
    }
    EXPECT_GT(salts.back(), 0) << "changes after the link reach the consumer";
}

TEST_F(PipeWireOutputTest, NodeIsWithdrawnWhenTheServerIsDestroyed) {
    const std::string name = "PelmoraTestGone";
    {
        auto server = Server::create(name, 8, 8);
        ASSERT_TRUE(server.has_value()) << "error " << server.error();
        server->send_frame(std::vector<std::uint8_t>(8 * 8 * 4, 9));
        ASSERT_TRUE(eventually([&] { return node_listed(name); }));
    }
    EXPECT_TRUE(eventually([&] { return !node_listed(name); }));
    EXPECT_NE(run("pw-cli info 0 2>/dev/null").find("id: 0"), std::string::npos) << "the daemon lives on";
}

TEST_F(PipeWireOutputTest, NoDaemonGivesServerCreationFailed) {
    const std::string saved = std::getenv("XDG_RUNTIME_DIR");
    const fs::path empty = dir_ / "no-daemon";
    fs::create_directories(empty);
    setenv("XDG_RUNTIME_DIR", empty.c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    auto server = Server::create("PelmoraTestNoDaemon", 8, 8);
    const auto took = std::chrono::steady_clock::now() - started;
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error(), SyphonError::ServerCreationFailed);
    EXPECT_LT(took, 5s) << "no waiting for a daemon that is not there";
}

// Run on its own (it ends the session's daemon): frames are dropped, nothing hangs.
TEST_F(PipeWireOutputTest, DaemonLossDropsFramesQuietly) {
    const char* pid = std::getenv("PW_SESSION_PIPEWIRE_PID");
    if (pid == nullptr) {
        GTEST_SKIP() << "needs the session's daemon pid";
    }
    const std::string name = "PelmoraTestLoss";
    auto server = Server::create(name, 64, 64);
    ASSERT_TRUE(server.has_value()) << "error " << server.error();
    const auto picture = pattern(64, 64, 3);
    server->send_frame(picture);
    ASSERT_TRUE(eventually([&] { return node_listed(name); }));

    ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
    auto finished = std::async(std::launch::async, [&] {
        for (int i = 0; i < 50; ++i) {
            server->send_frame(picture);
            std::this_thread::sleep_for(10ms);
        }
        auto gone = std::move(server.value());
    });
    EXPECT_EQ(finished.wait_for(10s), std::future_status::ready) << "the publisher must not block";
    finished.get();
}

}  // namespace
}  // namespace pelmora
