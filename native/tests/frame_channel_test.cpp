#include "frame_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace pelmora {
namespace {

ByteBuffer bytes(std::initializer_list<std::uint8_t> list) { return ByteBuffer(list); }

TEST(FrameChannel, DeliversInOrderWithoutCopying) {
    auto [tx, rx] = make_frame_channel();
    ByteBuffer first(7084800, 1);
    const std::uint8_t* first_data = first.data();
    ASSERT_FALSE(tx.send(std::move(first)).has_value());
    ASSERT_FALSE(tx.send(bytes({2, 3})).has_value());
    ASSERT_FALSE(tx.send(ByteBuffer{}).has_value());  // any length, empty included

    auto a = rx.recv();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->data(), first_data) << "the buffer must travel, not be copied";
    EXPECT_EQ(a->size(), 7084800u);
    EXPECT_EQ(rx.recv(), bytes({2, 3}));
    EXPECT_EQ(rx.recv(), ByteBuffer{});
}

TEST(FrameChannel, SendHandsTheBufferBackOnceTheReceiverIsGone) {
    auto [tx, rx] = make_frame_channel();
    ASSERT_FALSE(tx.send(bytes({9})).has_value());
    { FrameReceiver gone = std::move(rx); }
    ByteBuffer buffer(1000, 7);
    const std::uint8_t* data = buffer.data();
    auto back = tx.send(std::move(buffer));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->data(), data);
    EXPECT_EQ(back->size(), 1000u);
}

TEST(FrameChannel, ClosesOnlyWhenEverySenderIsGoneAndTheQueueIsEmpty) {
    auto [tx, rx] = make_frame_channel();
    FrameSender copy = tx;
    ASSERT_FALSE(tx.send(bytes({1})).has_value());
    { FrameSender gone = std::move(tx); }
    ASSERT_FALSE(copy.send(bytes({2})).has_value());
    { FrameSender gone = std::move(copy); }
    // Both senders are gone; what was queued still comes out first.
    EXPECT_EQ(rx.recv(), bytes({1}));
    EXPECT_EQ(rx.recv(), bytes({2}));
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(FrameChannel, AssignedSendersKeepTheCountRight) {
    auto [tx, rx] = make_frame_channel();
    FrameSender a = tx;
    FrameSender b = tx;
    a = b;              // copy-assign: still three ends
    b = std::move(a);   // move-assign: two ends (tx, b)
    { FrameSender gone = std::move(tx); }
    std::thread closer([end = std::move(b)]() mutable { FrameSender gone = std::move(end); });
    EXPECT_EQ(rx.recv(), std::nullopt);
    closer.join();
}

TEST(FrameChannel, ReceiveWaitsForASendFromAnotherThread) {
    auto [tx, rx] = make_frame_channel();
    std::atomic<bool> sent{false};
    std::thread sender([&sent, end = std::move(tx)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sent = true;
        (void)end.send(bytes({42}));
    });
    auto got = rx.recv();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(got, bytes({42}));
    sender.join();
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(FrameChannel, ManySendersKeepTheirOwnOrder) {
    constexpr int kSenders = 6;
    constexpr int kEach = 2000;
    auto [tx, rx] = make_frame_channel();
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([s, end = FrameSender(tx)] {
            for (int i = 0; i < kEach; ++i) {
                ByteBuffer b(3);
                b[0] = static_cast<std::uint8_t>(s);
                b[1] = static_cast<std::uint8_t>(i >> 8);
                b[2] = static_cast<std::uint8_t>(i & 0xFF);
                ASSERT_FALSE(end.send(std::move(b)).has_value());
            }
        });
    }
    { FrameSender gone = std::move(tx); }
    std::vector<int> next(kSenders, 0);
    int total = 0;
    while (auto b = rx.recv()) {
        ASSERT_EQ(b->size(), 3u);
        const int s = (*b)[0];
        const int i = ((*b)[1] << 8) | (*b)[2];
        ASSERT_LT(s, kSenders);
        EXPECT_EQ(i, next[s]) << "sender " << s << " out of order";
        next[s] = i + 1;
        ++total;
    }
    EXPECT_EQ(total, kSenders * kEach);
    for (auto& t : threads) {
        t.join();
    }
}

TEST(FrameChannel, DroppingTheReceiverWhileSendersRaceLosesNothingSilently) {
    auto [tx, rx] = make_frame_channel();
    std::atomic<int> queued{0};
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < 4; ++s) {
        threads.emplace_back([&, end = FrameSender(tx)] {
            for (int i = 0; i < 1000; ++i) {
                if (end.send(ByteBuffer(16)).has_value()) {
                    ++returned;
                } else {
                    ++queued;
                }
            }
        });
    }
    int received = 0;
    for (int i = 0; i < 500; ++i) {
        if (rx.recv()) {
            ++received;
        }
    }
    { FrameReceiver gone = std::move(rx); }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(received, 500);
    EXPECT_EQ(queued + returned, 4000);
    EXPECT_GE(queued.load(), 500);
}

}  // namespace
}  // namespace pelmora
