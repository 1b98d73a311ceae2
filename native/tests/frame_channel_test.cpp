#include "frame_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelmora {
namespace {

ByteBuffer bytes(std::initializer_list<std::uint8_t> list) { return ByteBuffer(list); }

// A picture of these bytes, numbered as the listener would.
Picture picture_of(std::initializer_list<std::uint8_t> list, std::uint64_t number = 1) {
    return Picture{ByteBuffer(list), PictureStamp{number, static_cast<std::int64_t>(number) * 1000}};
}

// What came out of the channel, as bytes; nothing when it was closed.
std::optional<ByteBuffer> bytes_of(std::optional<Picture> got) {
    if (!got) {
        return std::nullopt;
    }
    return std::move(got->bytes);
}

TEST(FrameChannel, DeliversInOrderWithoutCopyingEachWithItsStamp) {
    auto [tx, rx] = make_frame_channel();
    ByteBuffer first(7084800, 1);
    const std::uint8_t* first_data = first.data();
    ASSERT_FALSE(tx.send(Picture{std::move(first), PictureStamp{7, 123}}).has_value());
    ASSERT_FALSE(tx.send(picture_of({2, 3}, 8)).has_value());
    ASSERT_FALSE(tx.send(Picture{}).has_value());  // any length, empty included

    auto a = rx.recv();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->bytes.data(), first_data) << "the buffer must travel, not be copied";
    EXPECT_EQ(a->bytes.size(), 7084800u);
    EXPECT_EQ(a->stamp, (PictureStamp{7, 123}));
    auto b = rx.recv();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->bytes, bytes({2, 3}));
    EXPECT_EQ(b->stamp, (PictureStamp{8, 8000}));
    EXPECT_EQ(bytes_of(rx.recv()), ByteBuffer{});
}

TEST(FrameChannel, SendHandsTheBufferBackOnceTheReceiverIsGone) {
    auto [tx, rx] = make_frame_channel();
    ASSERT_FALSE(tx.send(picture_of({9})).has_value());
    {
        ChannelReceiver gone = std::move(rx);
    }
    ByteBuffer buffer(1000, 7);
    const std::uint8_t* data = buffer.data();
    auto back = tx.send(Picture{std::move(buffer), PictureStamp{2, 55}});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->bytes.data(), data);
    EXPECT_EQ(back->bytes.size(), 1000u);
    EXPECT_EQ(back->stamp, (PictureStamp{2, 55}));
}

TEST(FrameChannel, ClosesOnlyWhenEverySenderIsGoneAndTheQueueIsEmpty) {
    auto [tx, rx] = make_frame_channel();
    ChannelSender copy = tx;
    ASSERT_FALSE(tx.send(picture_of({1})).has_value());
    {
        ChannelSender gone = std::move(tx);
    }
    ASSERT_FALSE(copy.send(picture_of({2})).has_value());
    {
        ChannelSender gone = std::move(copy);
    }
    // Both senders are gone; what was queued still comes out first.
    EXPECT_EQ(bytes_of(rx.recv()), bytes({1}));
    EXPECT_EQ(bytes_of(rx.recv()), bytes({2}));
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(FrameChannel, AssignedSendersKeepTheCountRight) {
    auto [tx, rx] = make_frame_channel();
    ChannelSender a = tx;
    ChannelSender b = tx;
    a = b;             // copy-assign: still three ends
    b = std::move(a);  // move-assign: two ends (tx, b)
    {
        ChannelSender gone = std::move(tx);
    }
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
        (void)end.send(picture_of({42}));
    });
    auto got = bytes_of(rx.recv());
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(got, bytes({42}));
    sender.join();
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(FrameChannel, ReceivingAllTakesEverythingWaitingInOrderWithoutCopyingAndEmptiesTheQueue) {
    auto [tx, rx] = make_frame_channel();
    ByteBuffer big(7084800, 1);
    const std::uint8_t* big_data = big.data();
    ASSERT_FALSE(tx.send(picture_of({1}, 1)).has_value());
    ASSERT_FALSE(tx.send(Picture{std::move(big), PictureStamp{2, 2000}}).has_value());
    ASSERT_FALSE(tx.send(picture_of({3}, 3)).has_value());

    auto all = rx.recv_all();
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].bytes, bytes({1}));
    EXPECT_EQ((*all)[1].bytes.data(), big_data) << "the buffer must travel, not be copied";
    EXPECT_EQ((*all)[2].bytes, bytes({3}));
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*all)[i].stamp.number, i + 1) << "each picture keeps its own stamp";
    }

    // Nothing is left behind: the next take is the next send alone.
    ASSERT_FALSE(tx.send(picture_of({4})).has_value());
    auto next = rx.recv_all();
    ASSERT_TRUE(next.has_value());
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ(next->front().bytes, bytes({4}));

    // It waits for a send from another thread, and ends when every sender is gone.
    std::atomic<bool> sent{false};
    std::thread sender([&sent, end = std::move(tx)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sent = true;
        (void)end.send(picture_of({5}));
    });
    auto waited = rx.recv_all();
    EXPECT_TRUE(sent.load());
    ASSERT_TRUE(waited.has_value());
    ASSERT_EQ(waited->size(), 1u);
    EXPECT_EQ(waited->front().bytes, bytes({5}));
    sender.join();
    EXPECT_EQ(rx.recv_all(), std::nullopt);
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
                ASSERT_FALSE(end.send(Picture{std::move(b), {}}).has_value());
            }
        });
    }
    {
        ChannelSender gone = std::move(tx);
    }
    std::vector<int> next(kSenders, 0);
    int total = 0;
    while (auto b = bytes_of(rx.recv())) {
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

// A buffer that names its sender and its number.
ByteBuffer tagged(int sender, int number) {
    ByteBuffer b(16, 0);
    b[0] = static_cast<std::uint8_t>(sender);
    for (int k = 0; k < 4; ++k) {
        b[1 + k] = static_cast<std::uint8_t>(number >> (8 * k));
    }
    return b;
}

std::pair<int, int> tag_of(const ByteBuffer& b) {
    int number = 0;
    for (int k = 0; k < 4; ++k) {
        number |= b[1 + k] << (8 * k);
    }
    return {b[0], number};
}

// Senders race the receiving end going away. What a sender was told it queued comes out in
// its order, nothing else does; what came back is the very buffer sent; and every send that
// starts once the end is gone hands its buffer back instead of claiming to have queued it.
TEST(FrameChannel, DroppingTheReceiverWhileSendersRaceHandsBackEverySendAfterIt) {
    constexpr int kSenders = 4;
    constexpr int kReceived = 500;
    constexpr int kSendsAfterTheDrop = 200;
    struct SenderLog {
        std::vector<int> queued;
        std::vector<int> queued_after_the_drop;
        std::vector<int> changed_on_the_way_back;
        int returned = 0;
    };
    auto [tx, rx] = make_frame_channel();
    std::atomic<bool> receiver_gone{false};
    std::vector<SenderLog> logs(kSenders);
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([&log = logs[s], &receiver_gone, s, end = ChannelSender(tx)] {
            int after_the_drop = 0;
            for (int i = 0; after_the_drop < kSendsAfterTheDrop; ++i) {
                const bool gone = receiver_gone.load();
                ByteBuffer b = tagged(s, i);
                const std::uint8_t* data = b.data();
                auto back = end.send(Picture{std::move(b), {}});
                if (!back.has_value()) {
                    log.queued.push_back(i);
                    if (gone) {
                        log.queued_after_the_drop.push_back(i);
                    }
                } else if (back->bytes.data() != data || tag_of(back->bytes) != std::pair(s, i)) {
                    log.changed_on_the_way_back.push_back(i);
                } else {
                    ++log.returned;
                }
                after_the_drop += gone ? 1 : 0;
            }
        });
    }
    {
        ChannelSender gone = std::move(tx);
    }
    std::vector<std::vector<int>> received(kSenders);
    for (int n = 0; n < kReceived; ++n) {
        auto b = bytes_of(rx.recv());
        if (!b.has_value()) {
            ADD_FAILURE() << "the channel closed while every sender was still there";
            break;
        }
        const auto [s, i] = tag_of(*b);
        if (b->size() != 16 || s >= kSenders) {
            ADD_FAILURE() << "a buffer nobody sent";
            continue;
        }
        received[s].push_back(i);
    }
    {
        ChannelReceiver gone = std::move(rx);
    }
    receiver_gone = true;
    for (auto& t : threads) {
        t.join();
    }
    for (int s = 0; s < kSenders; ++s) {
        SCOPED_TRACE("sender " + std::to_string(s));
        const SenderLog& log = logs[s];
        EXPECT_EQ(log.queued_after_the_drop, std::vector<int>{}) << "sends after the drop that were not handed back";
        EXPECT_EQ(log.changed_on_the_way_back, std::vector<int>{}) << "buffers that came back other than sent";
        EXPECT_GE(log.returned, kSendsAfterTheDrop);
        // Received: the first of what was queued, in order; the rest went with the queue.
        const std::size_t first = std::min(received[s].size(), log.queued.size());
        EXPECT_EQ(received[s], std::vector<int>(log.queued.begin(), log.queued.begin() + first));
    }
}

}  // namespace
}  // namespace pelmora

namespace pelmora {

// How many blocks the cache keeps right now.
struct LargeBlockCacheInspector {
    static std::size_t kept_blocks(LargeBlockCache& cache) {
        std::lock_guard lock(cache.mutex_);
        std::size_t n = 0;
        for (const auto& slot : cache.slots_) {
            n += slot.block != nullptr ? 1 : 0;
        }
        return n;
    }
};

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
    EXPECT_EQ(LargeBlockCacheInspector::kept_blocks(cache), LargeBlockCache::kSlots);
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
        EXPECT_EQ(LargeBlockCacheInspector::kept_blocks(cache), 2u);
    }
    // Now kept: `first` and `other_size`; `third` and `second` went back in turn.
    EXPECT_EQ(LargeBlockCacheInspector::kept_blocks(cache), 2u);
    {
        ByteBuffer again(c);
        EXPECT_EQ(LargeBlockCacheInspector::kept_blocks(cache), 2u) << "an evicted block's size finds nothing kept";
        ByteBuffer first_again(a);
        EXPECT_EQ(LargeBlockCacheInspector::kept_blocks(cache), 1u);
        ByteBuffer reuse(kFrame + 12);
        EXPECT_EQ(LargeBlockCacheInspector::kept_blocks(cache), 0u);
    }
    // Small blocks and blocks larger than a few pictures are never kept.
    flush_cache();
    {
        ByteBuffer first(a);
    }
    {
        ByteBuffer small(4096);
    }
    {
        ByteBuffer huge(LargeBlockCache::kMaxBytes + 1);
    }
    ByteBuffer taken(a);
    EXPECT_EQ(LargeBlockCacheInspector::kept_blocks(cache), 1u) << "only the picture block was kept";
}

// Every picture is whole when it arrives, and stays whole while the publisher holds it and
// the next ones are made: a block is never handed out again while someone still owns it.
bool filled_with(const ByteBuffer& b, std::uint8_t value) {
    for (std::size_t i = 0; i < b.size(); i += 4096) {
        if (b[i] != value) {
            return false;
        }
    }
    return b.back() == value;
}

TEST(LargeBlockCache, PicturesTravellingBetweenThreadsRecycleSafely) {
    constexpr int kUploaders = 4;
    constexpr int kEach = 25;
    auto [tx, rx] = make_frame_channel();
    int received = 0;
    std::thread publisher([rx = std::move(rx), &received]() mutable {
        std::optional<ByteBuffer> held;  // the picture being published, as the publisher keeps it
        std::uint8_t expected = 0;
        while (auto buffer = bytes_of(rx.recv())) {
            ASSERT_EQ(buffer->size(), kFrame);
            EXPECT_TRUE(filled_with(*buffer, expected)) << "picture " << int(expected) << " arrived overwritten";
            if (held) {
                EXPECT_TRUE(filled_with(*held, static_cast<std::uint8_t>(expected - 1)))
                    << "picture " << int(expected - 1) << " was overwritten while held";
            }
            held = std::move(buffer);  // the one before goes back to the cache
            ++expected;
            ++received;
        }
    });
    std::vector<std::thread> uploads;
    std::atomic<int> turn{0};
    for (int t = 0; t < kUploaders; ++t) {
        uploads.emplace_back([&, t, tx = tx] {
            for (int i = 0; i < kEach; ++i) {
                // Buffers of every size in play, picture-sized ones sent in turn order.
                ByteBuffer scratch((2u << 20) + static_cast<std::size_t>(t));
                scratch.front() = 1;
                while (turn.load() % kUploaders != t)
                    std::this_thread::yield();
                ByteBuffer picture(kFrame, static_cast<std::uint8_t>(turn.load()));
                ASSERT_FALSE(tx.send(Picture{std::move(picture), {}}).has_value());
                turn.fetch_add(1);
            }
        });
    }
    for (auto& u : uploads)
        u.join();
    {
        ChannelSender last = std::move(tx);
    }
    publisher.join();
    EXPECT_EQ(received, kUploaders * kEach);
}

}  // namespace
}  // namespace pelmora
