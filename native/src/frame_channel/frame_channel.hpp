// The frame channel: a first-in first-out queue of pictures (an owned byte buffer and its
// stamp) between the loopback receiver's threads (any number of senders) and the publisher
// (the one receiver). The queue itself has no bound; a receiver that takes with recv_all()
// keeps it from growing.
//
// Buffers are moved through, never copied: what a connection thread sends is the very
// allocation that the publisher takes out, with the stamp the listener gave it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "block_cache.hpp"
#include "picture_stamp.hpp"

namespace pelmora {

// An allocator that leaves elements uninitialised when a buffer is sized without a fill value.
// A received body is written over completely before anybody reads it, and zeroing a picture's
// 7 MB first would cost about a millisecond per upload. A buffer that must start as zeros says
// so: ByteBuffer(n, 0).
// Large blocks (pictures) are recycled through the LargeBlockCache, so that a new upload lands
// in memory that is already mapped.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(LargeBlockCache::instance().allocate(n * sizeof(T)));
    }
    void deallocate(T* block, std::size_t n) noexcept { LargeBlockCache::instance().deallocate(block, n * sizeof(T)); }

    template <typename U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

using ByteBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// One picture on its way: its bytes and what it is known by.
struct Picture {
    ByteBuffer bytes;
    PictureStamp stamp;
};

namespace detail {

struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Picture> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

class ChannelReceiver;

// A sending end. Copying it makes another sending end of the same channel; the channel
// closes for the receiver once every sending end is gone and the queue is empty.
class ChannelSender {
public:
    ChannelSender(const ChannelSender& other) : state_(other.state_) { attach(); }
    ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
    ChannelSender& operator=(const ChannelSender& other) {
        if (this != &other) {
            ChannelSender copy(other);
            swap(copy);
        }
        return *this;
    }
    ChannelSender& operator=(ChannelSender&& other) noexcept {
        if (this != &other) {
            ChannelSender taken(std::move(other));
            swap(taken);
        }
        return *this;
    }
    ~ChannelSender() { detach(); }

    // Queues the picture without blocking. Returns std::nullopt once it is queued; when the
    // receiving end is gone the picture comes back untouched in the result.
    [[nodiscard]] std::optional<Picture> send(Picture picture) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) {
                return std::optional<Picture>(std::move(picture));
            }
            state_->queue.push_back(std::move(picture));
        }
        state_->ready.notify_one();
        return std::nullopt;
    }

    void swap(ChannelSender& other) noexcept { state_.swap(other.state_); }

private:
    friend std::pair<ChannelSender, ChannelReceiver> make_frame_channel();
    explicit ChannelSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) { attach(); }
    void attach() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) {
            return;  // moved from
        }
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) {
            state_->ready.notify_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState> state_;
};

// The one receiving end. Move-only.
class ChannelReceiver {
public:
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { release(); }

    // Blocks, without a time-out, until a picture arrives; std::nullopt means the channel is
    // closed: every sending end is gone and nothing is left in the queue.
    [[nodiscard]] std::optional<Picture> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [this] { return !state_->queue.empty() || state_->senders == 0; });
        if (state_->queue.empty()) {
            return std::nullopt;
        }
        Picture picture = std::move(state_->queue.front());
        state_->queue.pop_front();
        return picture;
    }

    // The same wait, but takes everything queued at once, oldest first (never empty); for a
    // receiver that only needs the newest of what waits, so that a burst of sends leaves no
    // line behind it.
    [[nodiscard]] std::optional<std::deque<Picture>> recv_all() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [this] { return !state_->queue.empty() || state_->senders == 0; });
        if (state_->queue.empty()) {
            return std::nullopt;
        }
        std::deque<Picture> taken;
        taken.swap(state_->queue);
        return taken;
    }

private:
    friend std::pair<ChannelSender, ChannelReceiver> make_frame_channel();
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

    // Giving up the receiving end makes later sends fail; what is still queued is freed.
    void release() {
        if (!state_) {
            return;
        }
        std::deque<Picture> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState> state_;
};

// A new channel with exactly one sending end and its receiving end.
[[nodiscard]] inline std::pair<ChannelSender, ChannelReceiver> make_frame_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    return {ChannelSender(state), ChannelReceiver(state)};
}

}  // namespace pelmora
