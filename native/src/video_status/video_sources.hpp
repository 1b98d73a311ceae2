// Where the video stands, as the worker threads know it: the listener's bind, the publisher's
// server and its pictures. The threads write plain atomics and never wait; the status line
// reads them on the main thread. On the way of a picture there is one relaxed store. Every
// other change also wakes the main thread through an event descriptor (a write that never
// blocks), so that the line need not look while nothing changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "server.hpp"
#include "syphon_error.hpp"

namespace pelmora {

enum class ListenerState : std::uint8_t {
    Starting,    // the accept thread has not bound yet
    Listening,   // 127.0.0.1:45300 is ours
    BindFailed,  // another program holds the port: no picture can reach the publisher
};

enum class PublisherState : std::uint8_t {
    Starting,          // the publisher waits before it creates the source
    Publishing,        // the source exists
    NoPipeWire,        // the source could not be created (no PipeWire at start)
    FrameworkMissing,  // the frame-sharing library is missing
    Ended,             // the frame channel closed: the source was withdrawn
};

// Monotonic time in nanoseconds (steady clock), the clock of every time stamp here.
std::int64_t monotonic_ns();

class VideoSources {
public:
    VideoSources();
    ~VideoSources();
    VideoSources(const VideoSources&) = delete;
    VideoSources& operator=(const VideoSources&) = delete;

    // The accept thread, once: bound or not.
    void listener_bound(bool bound);
    // The publisher thread: the source is up, with a watch of its clients for the status line.
    void publisher_started(ServerWatch watch);
    void publisher_failed(SyphonError error);
    void publisher_ended();
    // The publisher thread, after each picture handed to the source.
    void picture_out() { last_picture_ns_.store(monotonic_ns(), std::memory_order_relaxed); }

    ListenerState listener() const { return listener_.load(std::memory_order_acquire); }
    PublisherState publisher() const { return publisher_.load(std::memory_order_acquire); }
    // 0 before the first picture.
    std::int64_t last_picture_ns() const { return last_picture_ns_.load(std::memory_order_relaxed); }
    // The main thread: the watch that publisher_started handed over, once; null before that
    // and after.
    std::unique_ptr<ServerWatch> take_watch();

    // Readable after a change (an eventfd; -1 if none could be had); any thread may notify.
    int wake_fd() const { return wake_fd_; }
    void notify() const;

private:
    std::atomic<ListenerState> listener_{ListenerState::Starting};
    std::atomic<PublisherState> publisher_{PublisherState::Starting};
    std::atomic<std::int64_t> last_picture_ns_{0};
    std::atomic<ServerWatch*> offered_{nullptr};
    int wake_fd_ = -1;
};

}  // namespace pelmora
