/*
 * Keeps each fact in its own atomic rather than under a lock. A bind, a start or an end is stored
 * first and signalled through the eventfd after, so the woken thread finds the new value. The
 * watch is a raw pointer swapped in and out atomically, which leaves it with one owner at a time.
 */
#include "video_sources.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <utility>

namespace pelmora {

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

VideoSources::VideoSources() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

VideoSources::~VideoSources() {
    delete offered_.exchange(nullptr);
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

void VideoSources::notify() const {
    const std::uint64_t one = 1;
    // Non-blocking: a counter already at its limit has woken the reader anyway.
    (void)!::write(wake_fd_, &one, sizeof one);
}

void VideoSources::listener_bound(bool bound) {
    listener_.store(bound ? ListenerState::Listening : ListenerState::BindFailed, std::memory_order_release);
    notify();
}

void VideoSources::publisher_started(ServerWatch watch) {
    // Must come before the release store below: a thread that loads Publishing with acquire then
    // also sees the offered watch, unless it was already taken.
    delete offered_.exchange(new ServerWatch(std::move(watch)), std::memory_order_acq_rel);
    publisher_.store(PublisherState::Publishing, std::memory_order_release);
    notify();
}

void VideoSources::publisher_failed(SyphonError error) {
    publisher_.store(
        error == SyphonError::FrameworkUnavailable ? PublisherState::FrameworkMissing : PublisherState::NoPipeWire,
        std::memory_order_release);
}

void VideoSources::publisher_ended() {
    publisher_.store(PublisherState::Ended, std::memory_order_release);
    notify();
}

std::unique_ptr<ServerWatch> VideoSources::take_watch() {
    // The exchange leaves null behind, so a second call returns null until another watch is
    // offered.
    return std::unique_ptr<ServerWatch>(offered_.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace pelmora
