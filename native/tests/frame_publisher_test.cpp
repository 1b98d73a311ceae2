// The publisher thread with a fed channel and a recording Syphon server: order, size check,
// error lines byte for byte, and the end of the thread.
#include "frame_publisher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "syphon_test_support.hpp"

namespace pelmora {
namespace {

using ::testing::ElementsAre;
using testing::NoDefaultDevice;
using testing::RecordingServerClass;
using namespace std::chrono_literals;

ByteBuffer filled(std::size_t size, std::uint8_t value) { return ByteBuffer(size, value); }

// The value every byte of a published picture has, or -1 when they differ.
int uniform_value(const std::vector<std::uint8_t>& pixels) {
    if (pixels.empty()) {
        return -1;
    }
    for (auto byte : pixels) {
        if (byte != pixels.front()) {
            return -1;
        }
    }
    return pixels.front();
}

std::vector<int> committed_values(const RecordingServerClass& server_class) {
    std::vector<int> values;
    for (const auto& pixels : server_class.log().committed) {
        EXPECT_EQ(pixels.size(), kFrameBytes);
        values.push_back(uniform_value(pixels));
    }
    return values;
}

TEST(FramePublisher, FramesQueuedDuringTheDelayFollowTheFirstFrameInOrder) {
    RecordingServerClass server_class;
    const auto live_before = objc::objc_liveObjectCount();
    auto [sender, receiver] = make_frame_channel();
    std::thread publisher(
        [rx = std::move(receiver)]() mutable { run_frame_publisher(std::move(rx), 150ms); });
    for (std::uint8_t value : {11, 22, 33}) {
        ASSERT_FALSE(sender.send(filled(kFrameBytes, value)).has_value());
    }
    ::testing::internal::CaptureStderr();
    { auto closing = std::move(sender); }
    publisher.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_THAT(server_class.log().names, ElementsAre("Pelmora"));
    EXPECT_THAT(committed_values(server_class), ElementsAre(0, 11, 22, 33));
    for (const auto& publish : server_class.log().publishes) {
        EXPECT_EQ(publish.rect.size.width, 1230.0);
        EXPECT_EQ(publish.rect.size.height, 1440.0);
    }
    EXPECT_EQ(server_class.log().stops, 1);
    EXPECT_EQ(objc::objc_liveObjectCount(), live_before);
}

TEST(FramePublisher, WrongSizesGetExactlyTheirWarningLinesAndAreNotPublished) {
    RecordingServerClass server_class;
    auto [sender, receiver] = make_frame_channel();
    ::testing::internal::CaptureStderr();
    std::thread publisher(
        [rx = std::move(receiver)]() mutable { run_frame_publisher(std::move(rx), 10ms); });
    ASSERT_FALSE(sender.send(filled(kFrameBytes, 5)).has_value());
    ASSERT_FALSE(sender.send(filled(kFrameBytes - 1, 6)).has_value());
    ASSERT_FALSE(sender.send(filled(kFrameBytes + 1, 7)).has_value());
    ASSERT_FALSE(sender.send(ByteBuffer{}).has_value());
    ASSERT_FALSE(sender.send(filled(kFrameBytes, 8)).has_value());
    { auto closing = std::move(sender); }
    publisher.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: Received frame with invalid size: 7084799\n"
              "Warning: Received frame with invalid size: 7084801\n"
              "Warning: Received frame with invalid size: 0\n");
    EXPECT_THAT(committed_values(server_class), ElementsAre(0, 5, 8));
}

TEST(FramePublisher, ClosedChannelEndsItAndWithdrawsTheSource) {
    RecordingServerClass server_class;
    const auto live_before = objc::objc_liveObjectCount();
    auto [sender, receiver] = make_frame_channel();
    std::thread publisher([rx = std::move(receiver)]() mutable { run_frame_publisher(std::move(rx), 0ms); });
    ASSERT_FALSE(sender.send(filled(kFrameBytes, 9)).has_value());
    { auto closing = std::move(sender); }
    publisher.join();
    EXPECT_THAT(committed_values(server_class), ElementsAre(0, 9));
    EXPECT_EQ(server_class.log().stops, 1);
    EXPECT_EQ(objc::objc_liveObjectCount(), live_before);
}

TEST(FramePublisher, NoPictureEverShowsOnlyTheFirstFrame) {
    RecordingServerClass server_class;
    auto [sender, receiver] = make_frame_channel();
    std::thread publisher([rx = std::move(receiver)]() mutable { run_frame_publisher(std::move(rx), 0ms); });
    for (int i = 0; i < 500 && server_class.log().committed.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);  // and nothing more comes while nothing arrives
    EXPECT_THAT(committed_values(server_class), ElementsAre(0));
    EXPECT_EQ(server_class.log().stops, 0);
    { auto closing = std::move(sender); }
    publisher.join();
    EXPECT_EQ(server_class.log().stops, 1);
}

struct FailingServerRow {
    const char* what;
    bool with_device;
    bool with_class;
    bool fail_init;
    const char* line;
};

TEST(FramePublisher, FailingServerWritesExactlyOneLineAndReleasesTheChannel) {
    const FailingServerRow rows[] = {
        {"no device", false, true, false, "Failed to start Syphon Server: FrameworkUnavailable\n"},
        {"no class", true, false, false, "Failed to start Syphon Server: FrameworkUnavailable\n"},
        {"initialiser fails", true, true, true, "Failed to start Syphon Server: ServerCreationFailed\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto live_before = objc::objc_liveObjectCount();
        std::optional<RecordingServerClass> server_class;
        if (row.with_class) {
            server_class.emplace(row.fail_init);
        }
        std::optional<NoDefaultDevice> no_device;
        if (!row.with_device) {
            no_device.emplace();
        }
        auto [sender, receiver] = make_frame_channel();
        ::testing::internal::CaptureStderr();
        std::thread publisher([rx = std::move(receiver)]() mutable { run_frame_publisher(std::move(rx), 0ms); });
        publisher.join();
        // Nobody receives any more: the buffer comes back and no warning is ever written.
        auto refused = sender.send(filled(17, 1));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.line);
        EXPECT_TRUE(refused.has_value());
        if (server_class) {
            EXPECT_TRUE(server_class->log().publishes.empty());
        }
        EXPECT_EQ(objc::objc_liveObjectCount(), live_before);
    }
}

}  // namespace
}  // namespace pelmora
