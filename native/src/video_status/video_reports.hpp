// Where the video stands, as the threads that know it report it: the listener's bind, the
// publisher's source and the pictures it puts on air (each with the stamp the listener gave
// it), the PipeWire output's clients, the display page's changes and reloads. Reports come
// from any thread and never wait for the line (they hold a lock for the few instructions of
// the change itself): each one changes what the line reads and then wakes the main thread
// through an event descriptor (a write that never blocks), so that the line need not look
// while nothing changes.
//
// Every report goes through report(), the only writer of what the line reads: a report cannot
// change the line without waking it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "picture_stamp.hpp"
#include "server.hpp"
#include "status_text.hpp"
#include "syphon_error.hpp"

namespace pelmora {

// Monotonic time in nanoseconds (steady clock), the clock of every time stamp here.
std::int64_t monotonic_ns();

class VideoReports {
public:
    VideoReports();
    ~VideoReports();
    VideoReports(const VideoReports&) = delete;
    VideoReports& operator=(const VideoReports&) = delete;

    // Reports.
    // The accept thread, once: bound or not.
    void listener_bound(bool bound);
    // The publisher thread: the source is up, with a watch of its clients for the line.
    void publisher_started(ServerWatch watch);
    void publisher_failed(SyphonError error);
    void publisher_ended();
    // The publisher thread, after each picture handed to the source, with the stamp the
    // listener gave it; its own first picture, which no upload brought, has the empty stamp.
    void picture_out(PictureStamp stamp);
    // The watch's observer: the PipeWire output's connection or clients changed (the line
    // reads them from the watch).
    void output_changed();
    // The main thread, for the display page: a change was delivered to it; its web process
    // ended and it is being loaded again (true), or a load of it finished (false).
    void change_sent();
    void display_reloading(bool reloading);

    // The main thread: what the line shows from these reports at `now_ns` (the output's
    // connection and clients aside, which the watch tells), and when a change still waiting
    // turns late, while none is late yet.
    struct Reading {
        VideoSnapshot snapshot;
        std::optional<std::int64_t> turns_late_at_ns;
    };
    Reading read(std::int64_t now_ns) const;
    // The watch that publisher_started handed over, once; null before that and after. Taking
    // it is no report.
    std::unique_ptr<ServerWatch> take_watch();

    // Readable after each report (an eventfd; -1 if none could be had).
    int wake_fd() const { return wake_fd_; }

private:
    struct State {
        ListenerState listener = ListenerState::Starting;
        PublisherState publisher = PublisherState::Starting;
        bool display_reloading = false;
        BehindClock changes;
    };

    template <typename Change>
    void report(Change&& change) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            change(state_);
        }
        wake();
    }
    template <typename Read>
    auto look(Read&& read) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return read(static_cast<const State&>(state_));
    }
    void wake() const;

    mutable std::mutex mutex_;
    State state_;  // written only by report()
    std::atomic<ServerWatch*> offered_{nullptr};
    int wake_fd_ = -1;
};

}  // namespace pelmora
