// The publisher thread with a fed channel and a recording Syphon server: order, size check,
// error lines byte for byte, and the end of the thread.
#include "frame_publisher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "syphon_test_support.hpp"

namespace pelmora {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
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

// What the channel carries before it closes, and what the source shows for it: the
// transparent black first frame, then the pictures of the right size in queue order, of those
// waiting together only the newest; a picture of another size gets its warning line instead.
// Closing the channel withdraws the source and leaves no object behind.
struct Sent {
    std::size_t size;
    std::uint8_t value;
};

struct PublisherRow {
    const char* name;
    std::chrono::milliseconds start_delay;
    std::vector<Sent> sent;
    // Each picture sent once the one before has gone out (right sizes only), or all queued
    // before the publisher starts.
    bool paced;
    const char* warnings;
    std::vector<int> published;
};

void PrintTo(const PublisherRow& row, std::ostream* out) { *out << row.name; }

std::vector<PublisherRow> publisher_rows() {
    return {
        {"QueuedTogetherOnlyTheNewestFollowsTheFirstFrame",
         150ms,
         {{kFrameBytes, 11}, {kFrameBytes, 22}, {kFrameBytes, 33}},
         false,
         "",
         {0, 33}},
        {"PacedPicturesAllGoOutInOrder",
         0ms,
         {{kFrameBytes, 11}, {kFrameBytes, 22}, {kFrameBytes, 33}, {kFrameBytes, 44}},
         true,
         "",
         {0, 11, 22, 33, 44}},
        {"OnePictureWithoutDelay", 0ms, {{kFrameBytes, 9}}, true, "", {0, 9}},
        {"NoPicture", 0ms, {}, false, "", {0}},
        {"WrongSizesAreWarnedAboutAndSkipped",
         10ms,
         {{kFrameBytes, 5}, {kFrameBytes - 1, 6}, {kFrameBytes + 1, 7}, {0, 0}, {kFrameBytes, 8}},
         false,
         "Warning: Received frame with invalid size: 7084799\n"
         "Warning: Received frame with invalid size: 7084801\n"
         "Warning: Received frame with invalid size: 0\n",
         {0, 8}},
        {"ANewestOfTheWrongSizeLeavesTheNewestRightOne",
         0ms,
         {{kFrameBytes, 5}, {kFrameBytes, 6}, {kFrameBytes + 1, 7}},
         false,
         "Warning: Received frame with invalid size: 7084801\n",
         {0, 6}},
    };
}

class FramePublisherRun : public ::testing::TestWithParam<PublisherRow> {};

TEST_P(FramePublisherRun, ShowsTheFirstFrameThenTheNewestWaitingPictureInOrderAndWithdrawsAtTheEnd) {
    const PublisherRow& row = GetParam();
    RecordingServerClass server_class;
    const auto live_before = objc::objc_liveObjectCount();
    auto [sender, receiver] = make_frame_channel();
    auto reports = std::make_shared<VideoReports>();
    // The newest picture of the right size carries a change, as the listener stamps what it
    // reads: its upload began after the change was sent, those before it began earlier.
    std::optional<std::size_t> carrier;
    for (std::size_t i = 0; i < row.sent.size(); ++i) {
        if (row.sent[i].size == kFrameBytes) {
            carrier = i;
        }
    }
    auto stamped = [&](std::size_t i, const Sent& sent) {
        std::int64_t began_ns = monotonic_ns();
        if (i == carrier) {
            reports->change_sent();
            began_ns = monotonic_ns() + 1;
        }
        return Picture{filled(sent.size, sent.value), PictureStamp{i + 1, began_ns}};
    };
    ::testing::internal::CaptureStderr();
    if (!row.paced) {
        for (std::size_t i = 0; i < row.sent.size(); ++i) {
            ASSERT_FALSE(sender.send(stamped(i, row.sent[i])).has_value());
        }
    }
    std::thread publisher([rx = std::move(receiver), delay = row.start_delay, reports]() mutable {
        run_frame_publisher(std::move(rx), delay, reports);
    });
    if (row.paced) {
        std::size_t out = 1;  // the first frame
        for (std::size_t i = 0; i < row.sent.size(); ++i) {
            ASSERT_FALSE(sender.send(stamped(i, row.sent[i])).has_value());
            ++out;
            for (int tries = 0; tries < 500 && server_class.log().committed.size() < out; ++tries) {
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    {
        auto closing = std::move(sender);
    }
    publisher.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.warnings);
    // What the status line learns: a source that was up, the picture with the change on air
    // (long after, nothing is behind), the end.
    const auto later = reports->read(monotonic_ns() + 60'000'000'000);
    EXPECT_EQ(later.snapshot.publisher, PublisherState::Ended);
    EXPECT_FALSE(later.snapshot.behind);
    EXPECT_NE(reports->take_watch(), nullptr);  // and gone here, with its reference

    EXPECT_THAT(server_class.log().names, ElementsAre("Pelmora"));
    EXPECT_THAT(committed_values(server_class), ElementsAreArray(row.published));
    for (const auto& publish : server_class.log().publishes) {
        EXPECT_EQ(publish.rect.size.width, 1230.0);
        EXPECT_EQ(publish.rect.size.height, 1440.0);
    }
    EXPECT_EQ(server_class.log().stops, 1);
    EXPECT_EQ(objc::objc_liveObjectCount(), live_before);
}

INSTANTIATE_TEST_SUITE_P(Table, FramePublisherRun, ::testing::ValuesIn(publisher_rows()),
                         [](const ::testing::TestParamInfo<PublisherRow>& row) { return std::string(row.param.name); });

TEST(FramePublisher, NoPictureEverShowsOnlyTheFirstFrame) {
    RecordingServerClass server_class;
    auto [sender, receiver] = make_frame_channel();
    std::thread publisher([rx = std::move(receiver)]() mutable {
        run_frame_publisher(std::move(rx), 0ms, std::make_shared<VideoReports>());
    });
    for (int i = 0; i < 500 && server_class.log().committed.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);  // and nothing more comes while nothing arrives
    EXPECT_THAT(committed_values(server_class), ElementsAre(0));
    EXPECT_EQ(server_class.log().stops, 0);
    {
        auto closing = std::move(sender);
    }
    publisher.join();
    EXPECT_EQ(server_class.log().stops, 1);
}

// Every way creating the server can fail, as the wrapper's tests provoke it: the publisher
// writes one line naming the error, tells the status line what is missing, and lets go of the
// channel and of everything it made.
PublisherState reported_for(SyphonError error) {
    switch (error) {
        case SyphonError::FrameworkUnavailable:
            return PublisherState::FrameworkMissing;
        case SyphonError::ServerCreationFailed:
            return PublisherState::NoPipeWire;
        default:
            ADD_FAILURE() << "creation fails with " << error;
            return PublisherState::Starting;
    }
}

using FailingServerRow = testing::ServerCreateFailure;

class FramePublisherFailingServer : public ::testing::TestWithParam<FailingServerRow> {};

TEST_P(FramePublisherFailingServer, WritesExactlyOneLineAndReleasesTheChannel) {
    const FailingServerRow& row = GetParam();
    const auto live_before = objc::objc_liveObjectCount();
    std::optional<RecordingServerClass> server_class;
    if (row.register_class) {
        server_class.emplace(row.fail_init);
    }
    auto guards = row.provoke();
    auto [sender, receiver] = make_frame_channel();
    auto reports = std::make_shared<VideoReports>();
    ::testing::internal::CaptureStderr();
    std::thread publisher(
        [rx = std::move(receiver), reports]() mutable { run_frame_publisher(std::move(rx), 0ms, reports); });
    publisher.join();
    // Nobody receives any more: the buffer comes back and no warning is ever written.
    auto refused = sender.send(Picture{filled(17, 1), PictureStamp{1, monotonic_ns()}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to start Syphon Server: " + std::string(to_string(row.error)) + "\n");
    EXPECT_EQ(reports->read(monotonic_ns()).snapshot.publisher, reported_for(row.error));
    EXPECT_EQ(reports->take_watch(), nullptr);
    EXPECT_TRUE(refused.has_value());
    if (server_class) {
        EXPECT_TRUE(server_class->log().publishes.empty());
    }
    EXPECT_EQ(objc::objc_liveObjectCount(), live_before);
}

INSTANTIATE_TEST_SUITE_P(Table, FramePublisherFailingServer, ::testing::ValuesIn(testing::server_create_failures()),
                         [](const ::testing::TestParamInfo<FailingServerRow>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace pelmora
