/*
 * Collects reports under one mutex and wakes the reader through an eventfd once the lock is
 * released. The watch travels apart from that state, through an atomic pointer that owns it until
 * take_watch() or the destructor claims it.
 */
#include "video_reports.hpp"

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

VideoReports::VideoReports() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

VideoReports::~VideoReports() {
    delete offered_.exchange(nullptr);
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

void VideoReports::wake() const {
    // An eventfd takes an 8-byte integer and adds it to its counter, so several reports before a
    // read merge into one wake-up.
    const std::uint64_t one = 1;
    // Non-blocking: a counter already at its limit has woken the reader anyway.
    (void)!::write(wake_fd_, &one, sizeof one);
}

void VideoReports::listener_bound(bool bound) {
    report([bound](State& s) { s.listener = bound ? ListenerState::Listening : ListenerState::BindFailed; });
}

void VideoReports::publisher_started(ServerWatch watch) {
    // Offered before the report, so the look that the wake brings finds the watch. An earlier one
    // that nobody took comes back from the exchange and is deleted.
    delete offered_.exchange(new ServerWatch(std::move(watch)), std::memory_order_acq_rel);
    report([](State& s) { s.publisher = PublisherState::Publishing; });
}

void VideoReports::publisher_failed(SyphonError error) {
    report([error](State& s) {
        s.publisher =
            error == SyphonError::FrameworkUnavailable ? PublisherState::FrameworkMissing : PublisherState::NoPipeWire;
    });
}

void VideoReports::publisher_ended() {
    report([](State& s) { s.publisher = PublisherState::Ended; });
}

void VideoReports::picture_out(PictureStamp stamp) {
    report([stamp](State& s) {
        // Number 0 means that no upload brought the picture, so it must not clear any change.
        if (stamp.number != 0) {
            s.changes.picture_on_air(stamp.began_ns);
        }
    });
}

void VideoReports::output_changed() {
    report([](State&) {});  // what changed is in the watch, which the line reads
}

void VideoReports::change_sent() {
    const std::int64_t now = monotonic_ns();
    report([now](State& s) { s.changes.change_sent(now); });
}

void VideoReports::display_reloading(bool reloading) {
    report([reloading](State& s) { s.display_reloading = reloading; });
}

VideoReports::Reading VideoReports::read(std::int64_t now_ns) const {
    return look([now_ns](const State& s) {
        Reading r;
        r.snapshot.listener = s.listener;
        r.snapshot.publisher = s.publisher;
        r.snapshot.display_reloading = s.display_reloading;
        r.snapshot.behind = s.changes.behind(now_ns);
        // Once behind, that time lies in the past and there is nothing to wait for: only a picture
        // ends the lateness, and it comes as a report.
        if (!r.snapshot.behind) {
            r.turns_late_at_ns = s.changes.late_at_ns();
        }
        return r;
    });
}

std::unique_ptr<ServerWatch> VideoReports::take_watch() {
    // Swapping in null passes ownership on, so a second call gets null unless another watch was
    // offered in between.
    return std::unique_ptr<ServerWatch>(offered_.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace pelmora
