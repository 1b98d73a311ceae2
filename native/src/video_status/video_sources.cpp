#include "video_sources.hpp"

#include <chrono>
#include <utility>

namespace pelmora {

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

VideoSources::~VideoSources() { delete offered_.exchange(nullptr); }

void VideoSources::listener_bound(bool bound) {
    listener_.store(bound ? ListenerState::Listening : ListenerState::BindFailed, std::memory_order_release);
}

void VideoSources::publisher_started(ServerWatch watch) {
    delete offered_.exchange(new ServerWatch(std::move(watch)), std::memory_order_acq_rel);
    publisher_.store(PublisherState::Publishing, std::memory_order_release);
}

void VideoSources::publisher_failed(SyphonError error) {
    publisher_.store(
        error == SyphonError::FrameworkUnavailable ? PublisherState::FrameworkMissing : PublisherState::NoPipeWire,
        std::memory_order_release);
}

void VideoSources::publisher_ended() { publisher_.store(PublisherState::Ended, std::memory_order_release); }

std::unique_ptr<ServerWatch> VideoSources::take_watch() {
    return std::unique_ptr<ServerWatch>(offered_.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace pelmora
