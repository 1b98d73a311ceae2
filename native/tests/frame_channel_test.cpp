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
    { ChannelReceiver gone = std::move(rx); }
    ByteBuffer buffer(1000, 7);
    const std::uint8_t* data = buffer.data();
    auto back = tx.send(std::move(buffer));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->data(), data);
    EXPECT_EQ(back->size(), 1000u);
}

TEST(FrameChannel, ClosesOnlyWhenEverySenderIsGoneAndTheQueueIsEmpty) {
    auto [tx, rx] = make_frame_channel();
    ChannelSender copy = tx;
    ASSERT_FALSE(tx.send(bytes({1})).has_value());
    { ChannelSender gone = std::move(tx); }
    ASSERT_FALSE(copy.send(bytes({2})).has_value());
    { ChannelSender gone = std::move(copy); }
    // Both senders are gone; what was queued still comes out first.
    EXPECT_EQ(rx.recv(), bytes({1}));
    EXPECT_EQ(rx.recv(), bytes({2}));
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(FrameChannel, AssignedSendersKeepTheCountRight) {
    auto [tx, rx] = make_frame_channel();
    ChannelSender a = tx;
    ChannelSender b = tx;
    a = b;              // copy-assign: still three ends
    b = std::move(a);   // move-assign: two ends (tx, b)
    { ChannelSender gone = std::move(tx); }
    std::thread closer([end = std::move(b)]() mutable { ChannelSender gone = std::move(end); });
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
        threads.emplace_back([s, end = ChannelSender(tx)] {
            for (int i = 0; i < kEach; ++i) {
                ByteBuffer b(3);
                b[0] = static_cast<std::uint8_t>(s);
                b[1] = static_cast<std::uint8_t>(i >> 8);
                b[2] = static_cast<std::uint8_t>(i & 0xFF);
                ASSERT_FALSE(end.send(std::move(b)).has_value());
            }
        });
    }
    { ChannelSender gone = std::move(tx); }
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
        threads.emplace_back([&, end = ChannelSender(tx)] {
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
    { ChannelReceiver gone = std::move(rx); }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(received, 500);
    EXPECT_EQ(queued + returned, 4000);
    EXPECT_GE(queued.load(), 500);
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

// Recycling of picture-sized blocks. The cache is process-wide; each test starts by filling
// both slots with blocks of its own odd sizes so that whatever earlier tests left is evicted.
constexpr std::size_t kFrame = 7084800;

void flush_cache() {
    for (std::size_t i = 0; i < LargeBlockCache::kSlots; ++i) {
        ByteBuffer filler((3u << 20) + 17 + i);
    }
}

TEST(LargeBlockCache, APictureBufferReusesTheBlockJustFreedAndStartsAsAskedFor) {
    flush_cache();
    const std::uint8_t* old_data = nullptr;
    {
        ByteBuffer picture(kFrame, 0xAB);
        old_data = picture.data();
    }
    ByteBuffer zeroed(kFrame, 0);
    EXPECT_EQ(zeroed.data(), old_data) << "the freed block must be reused for the same size";
    for (std::size_t i = 0; i < zeroed.size(); i += 4099) {
        ASSERT_EQ(zeroed[i], 0) << "a buffer asked for as zeros must be zeros at " << i;
    }
    EXPECT_EQ(zeroed.back(), 0);
}

TEST(LargeBlockCache, KeepsOnlyLargeBlocksOfTheSameSizeTheNewestTwo) {
    flush_cache();
    LargeBlockCache& cache = LargeBlockCache::instance();
    EXPECT_EQ(cache.kept_blocks(), LargeBlockCache::kSlots);
    const std::size_t a = kFrame, b = kFrame + 4, c = kFrame + 8;
    const std::uint8_t* b_data = nullptr;
    {
        ByteBuffer first(a);
        ByteBuffer second(b);
        ByteBuffer third(c);
        b_data = second.data();
    }  // freed third, second, first: the oldest of them is `third`
    {
        ByteBuffer other_size(kFrame + 12);  // no block of its size: a new one
        EXPECT_NE(other_size.data(), b_data);
        EXPECT_EQ(cache.kept_blocks(), 2u);
    }
    // Now kept: `first` and `other_size`; `third` and `second` went back in turn.
    EXPECT_EQ(cache.kept_blocks(), 2u);
    {
        ByteBuffer again(c);
        EXPECT_EQ(cache.kept_blocks(), 2u) << "an evicted block's size finds nothing kept";
        ByteBuffer first_again(a);
        EXPECT_EQ(cache.kept_blocks(), 1u);
        ByteBuffer reuse(kFrame + 12);
        EXPECT_EQ(cache.kept_blocks(), 0u);
    }
    // Small blocks and blocks larger than a few pictures are never kept.
    flush_cache();
    { ByteBuffer first(a); }
    { ByteBuffer small(4096); }
    { ByteBuffer huge(LargeBlockCache::kMaxBytes + 1); }
    ByteBuffer taken(a);
    EXPECT_EQ(cache.kept_blocks(), 1u) << "only the picture block was kept";
}

TEST(LargeBlockCache, PicturesTravellingBetweenThreadsRecycleSafely) {
    auto [tx, rx] = make_frame_channel();
    std::thread publisher([rx = std::move(rx)]() mutable {
        std::uint8_t expected = 0;
        while (auto buffer = rx.recv()) {
            ASSERT_EQ(buffer->size(), kFrame);
            EXPECT_EQ(buffer->front(), expected);
            EXPECT_EQ(buffer->back(), expected);
            ++expected;
        }
    });
    std::vector<std::thread> uploads;
    std::atomic<int> turn{0};
    for (int t = 0; t < 4; ++t) {
        uploads.emplace_back([&, t, tx = tx] {
            for (int i = 0; i < 25; ++i) {
                // Buffers of every size in play, picture-sized ones sent in turn order.
                ByteBuffer scratch((2u << 20) + static_cast<std::size_t>(t));
                scratch.front() = 1;
                while (turn.load() % 4 != t) std::this_thread::yield();
                ByteBuffer picture(kFrame, static_cast<std::uint8_t>(turn.load()));
                ASSERT_FALSE(tx.send(std::move(picture)).has_value());
                turn.fetch_add(1);
            }
        });
    }
    for (auto& u : uploads) u.join();
    { ChannelSender last = std::move(tx); }
    publisher.join();
    EXPECT_LE(LargeBlockCache::instance().kept_blocks(), LargeBlockCache::kSlots);
}

}  // namespace
}  // namespace pelmora
