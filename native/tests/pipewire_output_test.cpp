// The real frame-sharing stand-in behind Server: a PipeWire video source read by a real
// consumer (gst-launch-1.0 pipewiresrc). Runs inside a private PipeWire session that the
// test's wrapper script starts (label "pipewire").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server.hpp"
#include "syphon_messages.hpp"
#include "syphon_test_support.hpp"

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

// A consumer as a user would start it: always a caps filter, always under a time limit. It
// asks for the variable rate: changes only, no repeats in between.
std::future<int> start_consumer(const std::string& name, int buffers, const fs::path& file) {
    const std::string command =
        "timeout 20 gst-launch-1.0 -q pipewiresrc target-object=" + name + " num-buffers=" + std::to_string(buffers) +
        " ! videoconvert ! video/x-raw,format=RGBA,framerate=0/1 ! filesink buffer-mode=unbuffered location=" +
        file.string() + " >/dev/null 2>&1";
    return std::async(std::launch::async, [command] { return std::system(command.c_str()); });
}

// Starts a program with its output thrown away; its process id, or -1.
pid_t spawn(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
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

// One picture published on a new source: a consumer that finds the node by name gets that
// picture byte for byte, upright and with its alpha.
struct FirstPictureRow {
    const char* name;  // also the node's name
    std::uint32_t width;
    std::uint32_t height;
    bool transparent_black;  // else the pattern
};

void PrintTo(const FirstPictureRow& row, std::ostream* out) { *out << row.name; }

class FirstPicture : public PipeWireOutputTest, public ::testing::WithParamInterface<FirstPictureRow> {};

TEST_P(FirstPicture, ArrivesPixelExactOnAFindableCameraNode) {
    const FirstPictureRow& row = GetParam();
    const std::string name = std::string("PelmoraTest") + row.name;
    auto server = Server::create(name, row.width, row.height);
    ASSERT_TRUE(server.has_value()) << "error " << server.error();
    const auto picture = row.transparent_black ? std::vector<std::uint8_t>(std::size_t{row.width} * row.height * 4, 0)
                                               : pattern(row.width, row.height, 1);
    server->send_frame(picture);
    ASSERT_TRUE(eventually([&] { return node_listed(name); }));

    const std::string dump = run("pw-dump 2>/dev/null");
    EXPECT_NE(dump.find("\"node.description\": \"" + name + "\""), std::string::npos);
    EXPECT_NE(dump.find("\"media.class\": \"Video/Source\""), std::string::npos);
    EXPECT_NE(dump.find("\"media.role\": \"Camera\""), std::string::npos);

    const auto file = dir_ / "first.raw";
    ASSERT_EQ(start_consumer(name, 1, file).get(), 0);
    const auto received = read_file(file);
    ASSERT_EQ(received.size(), picture.size());
    // Pixel 0 names its row in green: row 0 of the picture must be the first row out.
    EXPECT_TRUE(received == picture) << "pixel 0 is " << int(received[0]) << "," << int(received[1]) << ","
                                     << int(received[2]) << "," << int(received[3]);
}

INSTANTIATE_TEST_SUITE_P(Table, FirstPicture,
                         ::testing::Values(FirstPictureRow{"TransparentBlack64x48", 64, 48, true},
                                           FirstPictureRow{"FullSizePattern1230x1440", 1230, 1440, false}),
                         [](const ::testing::TestParamInfo<FirstPictureRow>& row) {
                             return std::string(row.param.name);
                         });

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

// While nothing changes, a consumer that asked for a frame rate gets the current picture
// again at that rate, as a camera reader expects; one that takes a variable rate gets only the
// picture current when it linked (and its few re-sends).
struct RateRow {
    const char* name;
    const char* caps_rate;  // appended to the consumer's caps filter
    bool repeats;
};

void PrintTo(const RateRow& row, std::ostream* out) { *out << row.name; }

class RequestedRate : public PipeWireOutputTest, public ::testing::WithParamInterface<RateRow> {};

TEST_P(RequestedRate, RepeatsTheCurrentPictureOnlyWhenARateWasAsked) {
    const RateRow& row = GetParam();
    const std::string name = std::string("PelmoraTestRate") + row.name;
    constexpr std::uint32_t kWidth = 64;
    constexpr std::uint32_t kHeight = 48;
    constexpr std::size_t kFrame = kWidth * kHeight * 4;
    constexpr int kBuffers = 20;
    auto server = Server::create(name, kWidth, kHeight);
    ASSERT_TRUE(server.has_value()) << "error " << server.error();
    const auto picture = pattern(kWidth, kHeight, 5);
    server->send_frame(picture);
    ASSERT_TRUE(eventually([&] { return node_listed(name); }));

    const auto file = dir_ / "rate.raw";
    const std::string command = "timeout 6 gst-launch-1.0 -q pipewiresrc target-object=" + name +
                                " num-buffers=" + std::to_string(kBuffers) +
                                " ! videoconvert ! video/x-raw,format=RGBA" + row.caps_rate +
                                " ! filesink buffer-mode=unbuffered location=" + file.string() + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    const auto received = read_file(file);
    ASSERT_EQ(received.size() % kFrame, 0U);
    const std::size_t frames = received.size() / kFrame;
    ASSERT_GE(frames, 1U) << "the picture current at the link arrives in every case";
    for (std::size_t i = 0; i < frames; ++i) {
        EXPECT_TRUE(std::equal(picture.begin(), picture.end(), received.begin() + i * kFrame)) << "buffer " << i;
    }
    if (row.repeats) {
        EXPECT_EQ(status, 0) << "all " << kBuffers << " buffers within 6 s; got " << frames;
    } else {
        EXPECT_NE(status, 0) << "a variable-rate consumer waits for changes";
        EXPECT_LT(frames, std::size_t{kBuffers});
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RequestedRate,
                         ::testing::Values(RateRow{"Variable", ",framerate=0/1", false},
                                           // No rate asked: the first entry's default, 30/1.
                                           RateRow{"NoRateAsked", "", true},
                                           RateRow{"Fixed30", ",framerate=30/1", true},
                                           RateRow{"Fixed25", ",framerate=25/1", true},
                                           RateRow{"Fixed60", ",framerate=60/1", true}),
                         [](const ::testing::TestParamInfo<RateRow>& row) { return std::string(row.param.name); });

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

// A consumer that stops reading (stopped, not gone) must not hold back the others: every
// change still reaches a second consumer, which ends on the newest picture.
TEST_F(PipeWireOutputTest, StoppedConsumerDoesNotHoldBackAnother) {
    const std::string name = "PelmoraTestStopped";
    constexpr std::uint32_t kWidth = 320;
    constexpr std::uint32_t kHeight = 160;
    constexpr std::size_t kFrame = std::size_t{kWidth} * kHeight * 4;
    auto server = Server::create(name, kWidth, kHeight);
    ASSERT_TRUE(server.has_value()) << "error " << server.error();
    server->send_frame(pattern(kWidth, kHeight, 0));
    ASSERT_TRUE(eventually([&] { return node_listed(name); }));

    const auto stalled_file = dir_ / "stalled.raw";
    // At the live one's rate: the consumers of one node share its format.
    const pid_t stalled = spawn({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=" + name, "!", "videoconvert",
                                 "!", "video/x-raw,format=RGBA,framerate=0/1", "!", "filesink",
                                 "buffer-mode=unbuffered", "location=" + stalled_file.string()});
    ASSERT_GT(stalled, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(stalled_file) && fs::file_size(stalled_file) >= kFrame; }, 10s));
    ASSERT_EQ(kill(stalled, SIGSTOP), 0);

    const auto file = dir_ / "live.raw";
    constexpr int kBuffers = 8;
    auto consumer = start_consumer(name, kBuffers, file);
    std::uint8_t salt = 0;
    while (consumer.wait_for(100ms) != std::future_status::ready && salt < 150) {
        if (fs::exists(file) && fs::file_size(file) >= kFrame) {
            server->send_frame(pattern(kWidth, kHeight, ++salt));
        }
    }
    kill(stalled, SIGKILL);
    waitpid(stalled, nullptr, 0);
    ASSERT_EQ(consumer.get(), 0) << "the live consumer got its " << kBuffers << " buffers";
    const auto received = read_file(file);
    ASSERT_EQ(received.size(), kFrame * kBuffers);
    const std::vector<std::uint8_t> last(received.end() - kFrame, received.end());
    bool known = false;
    for (int s = 1; s <= salt && !known; ++s) {
        known = last == pattern(kWidth, kHeight, static_cast<std::uint8_t>(s));
    }
    EXPECT_TRUE(known) << "the live consumer's last buffer is a change made while the other was stopped";
}

// The watch the status line reads: the programs linked to the source, counted as they come
// and go, from another thread than the Server's; and still safe to read once it is gone.
TEST_F(PipeWireOutputTest, WatchCountsTheConsumersAsTheyLinkAndGo) {
    const std::string name = "PelmoraTestWatch";
    auto server = std::make_optional(Server::create(name, 64, 32));
    ASSERT_TRUE(server->has_value()) << "error " << server->error();
    (*server)->send_frame(pattern(64, 32, 0));
    ASSERT_TRUE(eventually([&] { return node_listed(name); }));
    ServerWatch watch = (*server)->watch();
    std::atomic<int> told{0};
    watch.observe(+[](void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }, &told);
    // The framework's own answer, asked of the server object as the watch asks its count.
    const objc::id server_object = ServerInspector::server_object(**server);
    const auto seen = [&watch, server_object](std::uint32_t count) {
        return eventually(
            [&] {
                std::uint32_t got = 0;
                bool has = false;
                // Read on a thread of its own, as the status line does on the main thread.
                std::thread([&] {
                    got = watch.client_count();
                    has = objc::msg::hasClients(server_object) != objc::NO;
                }).join();
                return got == count && has == (count > 0);
            },
            10s);
    };
    EXPECT_TRUE(watch.connected());
    EXPECT_TRUE(seen(0));

    std::vector<pid_t> consumers;
    for (std::uint32_t n = 1; n <= 2; ++n) {
        consumers.push_back(spawn({"timeout", "60", "gst-launch-1.0", "-q", "pipewiresrc", "target-object=" + name, "!",
                                   "videoconvert", "!", "video/x-raw,format=RGBA", "!", "fakesink"}));
        ASSERT_GT(consumers.back(), 0);
        EXPECT_TRUE(seen(n)) << n << " consumer(s) linked; the watch says " << watch.client_count();
        EXPECT_GE(told.load(), static_cast<int>(n)) << "the observer is told of each link";
    }
    for (std::uint32_t left = 2; left-- > 0;) {
        kill(consumers.back(), SIGTERM);
        waitpid(consumers.back(), nullptr, 0);
        consumers.pop_back();
        EXPECT_TRUE(seen(left)) << left << " consumer(s) left; the watch says " << watch.client_count();
    }
    EXPECT_TRUE(watch.connected());
    const int before_stop = told.load();
    server.reset();
    EXPECT_GT(told.load(), before_stop) << "the observer is told of the withdrawal";
    EXPECT_FALSE(watch.connected()) << "the source was withdrawn";
    EXPECT_EQ(watch.client_count(), 0u);
}

// The session's daemons, ended by the test, and the pair it starts in their place in the same
// runtime folder: the source must find its way to the new daemon by itself.
class DaemonRestart : public PipeWireOutputTest {
protected:
    void SetUp() override {
        PipeWireOutputTest::SetUp();
        for (const char* name : {"PW_SESSION_PIPEWIRE_PID", "PW_SESSION_WIREPLUMBER_PID"}) {
            const char* pid = std::getenv(name);
            if (pid == nullptr) {
                GTEST_SKIP() << "needs " << name << " from the session wrapper";
            }
            session_pids_.push_back(std::stoi(pid));
        }
    }
    void TearDown() override {
        stop_own();
        PipeWireOutputTest::TearDown();
    }

    // Ends whichever daemons run now: the session's the first time, then the test's own.
    void kill_daemons() {
        if (!session_pids_.empty()) {
            for (pid_t pid : session_pids_) {
                kill(pid, SIGKILL);  // the wrapper reaps them
            }
            session_pids_.clear();
        } else {
            stop_own();
        }
    }

    // Starts a daemon and its session manager; true once both are ready, as a user's are.
    bool start_daemons() {
        own_.push_back(spawn({"pipewire"}));
        if (!eventually([] { return run("pw-cli info 0 2>/dev/null").find("id: 0") != std::string::npos; })) {
            return false;
        }
        own_.push_back(spawn({"wireplumber"}));
        return eventually([] {
            return run("pw-cli ls Metadata 2>/dev/null").find("metadata.name = \"default\"") != std::string::npos;
        });
    }

    void stop_own() {
        for (auto it = own_.rbegin(); it != own_.rend(); ++it) {
            if (*it > 0) {
                kill(*it, SIGKILL);
                waitpid(*it, nullptr, 0);
            }
        }
        own_.clear();
    }

    std::vector<pid_t> session_pids_;
    std::vector<pid_t> own_;
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// While no daemon answers, publishing goes on without blocking and without spinning; the
// picture published last while away is what a consumer of the new node gets.
TEST_F(DaemonRestart, NodeComesBackWithThePicturePublishedWhileAway) {
    const std::string name = "PelmoraTestRestart";
    constexpr std::uint32_t kWidth = 320;
    constexpr std::uint32_t kHeight = 160;
    auto server = Server::create(name, kWidth, kHeight);
    ASSERT_TRUE(server.has_value()) << "error " << server.error();
    server->send_frame(pattern(kWidth, kHeight, 0));
    ASSERT_TRUE(eventually([&] { return node_listed(name); }));

    kill_daemons();
    std::this_thread::sleep_for(200ms);
    auto away = std::async(std::launch::async, [&] {
        for (std::uint8_t salt = 1; salt <= 20; ++salt) {
            server->send_frame(pattern(kWidth, kHeight, salt));
        }
    });
    ASSERT_EQ(away.wait_for(10s), std::future_status::ready) << "publishing must not block while away";
    away.get();
    // Away for a while: a busy retry loop would show as most of a core.
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(2s);
    EXPECT_LT(cpu_seconds() - cpu_before, 0.2) << "CPU seconds used in 2 s without a daemon";

    ASSERT_TRUE(start_daemons());
    EXPECT_TRUE(eventually([&] { return node_listed(name); }, 2s)) << "node back within 2 s of the daemon";
    const std::string dump = run("pw-dump 2>/dev/null");
    EXPECT_NE(dump.find("\"node.description\": \"" + name + "\""), std::string::npos);
    EXPECT_NE(dump.find("\"media.role\": \"Camera\""), std::string::npos);

    const auto file = dir_ / "back.raw";
    ASSERT_EQ(start_consumer(name, 1, file).get(), 0);
    EXPECT_TRUE(read_file(file) == pattern(kWidth, kHeight, 20)) << "the newest picture published while away";

    // And the source goes on as before: after re-sends of the picture current at the link,
    // a change reaches the consumer and stays.
    constexpr std::size_t kFrame = std::size_t{kWidth} * kHeight * 4;
    constexpr int kBuffers = 4;
    const auto next = dir_ / "next.raw";
    auto consumer = start_consumer(name, kBuffers, next);
    while (consumer.wait_for(150ms) != std::future_status::ready) {
        if (fs::exists(next) && fs::file_size(next) >= kFrame) {
            server->send_frame(pattern(kWidth, kHeight, 21));
        }
    }
    ASSERT_EQ(consumer.get(), 0);
    const auto received = read_file(next);
    ASSERT_EQ(received.size(), kFrame * kBuffers);
    int previous = 20;
    for (int i = 0; i < kBuffers; ++i) {
        const std::vector<std::uint8_t> frame(received.begin() + i * kFrame, received.begin() + (i + 1) * kFrame);
        const int salt = frame == pattern(kWidth, kHeight, 20) ? 20 : frame == pattern(kWidth, kHeight, 21) ? 21 : -1;
        EXPECT_GE(salt, previous) << "buffer " << i << " is neither the current picture nor the change after it";
        previous = salt;
    }
    EXPECT_EQ(previous, 21) << "the change reached the consumer";
}

// Each restart drops a whole connection with its shared buffers (a consumer links every
// time, so buffers exist): descriptors, threads and memory end where they were.
TEST_F(DaemonRestart, TenRestartsLeakNothing) {
    const std::string name = "PelmoraTestTenRestarts";
    constexpr std::uint32_t kWidth = 1230;
    constexpr std::uint32_t kHeight = 1440;
    auto server = Server::create(name, kWidth, kHeight);
    ASSERT_TRUE(server.has_value()) << "error " << server.error();

    std::size_t fds = 0;
    std::size_t threads = 0;
    long rss = 0;
    for (int round = 0; round <= 10; ++round) {
        const auto picture = pattern(kWidth, kHeight, static_cast<std::uint8_t>(round));
        server->send_frame(picture);
        ASSERT_TRUE(eventually([&] { return node_listed(name); })) << "round " << round;
        const auto file = dir_ / ("round" + std::to_string(round) + ".raw");
        ASSERT_EQ(start_consumer(name, 1, file).get(), 0) << "round " << round;
        EXPECT_TRUE(read_file(file) == picture) << "round " << round;
        fs::remove(file);
        if (round == 0) {
            // Measured after one whole connection with buffers, so that what the first one
            // sets up once (loaded modules, the allocator's pools) is in the baseline.
            kill_daemons();
            ASSERT_TRUE(start_daemons());
            server->send_frame(picture);
            ASSERT_TRUE(eventually([&] { return node_listed(name); }));
            ASSERT_EQ(start_consumer(name, 1, file).get(), 0);
            fs::remove(file);
            std::this_thread::sleep_for(200ms);
            fds = entries("/proc/self/fd");
            threads = entries("/proc/self/task");
            rss = resident_kib();
        }
        if (round < 10) {
            kill_daemons();
            std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(start_daemons()) << "round " << round;
        }
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_EQ(entries("/proc/self/task"), threads);
    // One lost set of buffers would be 4 pictures of 7 MB.
    EXPECT_LT(resident_kib() - rss, 8 * 1024) << "KiB more resident after ten restarts";
}

}  // namespace
}  // namespace pelmora
