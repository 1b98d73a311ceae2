// The inside of PipeWireOutput, shared by the files that run it, split by job:
// pipewire_output.cpp (the state machine's moves, the public API, OutputReport),
// pipewire_output_connection.cpp (the connection's life: core, stream, round trips, retries),
// pipewire_output_links.cpp (the links from the node, counted as consumers) and
// pipewire_output_sending.cpp (the picture handed over and sent: buffers, repeats, re-sends).
#pragma once

#include <pipewire/pipewire.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "frame_rows.hpp"
#include "output_state.hpp"
#include "pipewire_output.hpp"

namespace pelmora::syphon_framework {

// Re-sends after a new link: the link exists before data can flow through it, so the
// current picture goes out a few times, shortly after, and then no more.
inline constexpr std::array<std::int64_t, 3> kResendAfterLinkMs = {30, 100, 300};

inline std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

inline std::int64_t now_ms() { return static_cast<std::int64_t>(now_ns() / 1000000); }

inline timespec from_ms(std::int64_t ms) {
    timespec value{};
    value.tv_sec = ms / 1000;
    value.tv_nsec = (ms % 1000) * 1000000;
    return value;
}

inline void arm_timer(pw_loop* loop, spa_source* timer, std::int64_t delay_ms) {
    timespec value = from_ms(delay_ms);
    pw_loop_update_timer(loop, timer, &value, nullptr, false);
}

inline void arm_periodic_timer(pw_loop* loop, spa_source* timer, std::int64_t interval_ms) {
    timespec value = from_ms(interval_ms);
    pw_loop_update_timer(loop, timer, &value, &value, false);
}

inline void disarm_timer(pw_loop* loop, spa_source* timer) {
    timespec zero{};
    pw_loop_update_timer(loop, timer, &zero, nullptr, false);
}

// Two threads of PipeWire's run the output: the thread loop's (the connection, the node, the
// links, the timers but one) and the context's data thread, which runs each cycle's process
// (the stream processes in real time) and the repeats, so that a repeat wakes no other
// thread. Everything below is guarded by the thread loop's lock (the publishing thread takes
// it; the loop thread holds it while it dispatches), except what is marked "send": that is the
// data thread's, guarded by `send_mutex`, which the data thread takes and never the thread
// loop's lock (the loop thread waits for the data thread under that lock). Written under both
// locks, a "send" member may be read under either. The picture's size is set once, before
// the stream exists, and only read afterwards.
struct PipeWireOutput::Impl {
    std::string name;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    // Sources on the loop, for the output's whole life.
    spa_source* wake = nullptr;             // publish -> loop thread: send what is due
    spa_source* retry_timer = nullptr;      // while Lost: the next connection attempt
    spa_source* resend_timer = nullptr;     // re-sends after a link
    spa_source* no_buffer_timer = nullptr;  // the picture waits for a buffer to come back
    spa_source* repeat_timer = nullptr;     // on the data loop: the current picture again, at the rate
    spa_source* sync_timer = nullptr;       // while connected: is the daemon still answering?

    // The connection: all null while Lost (and before the first one).
    pw_core* core = nullptr;
    spa_hook core_listener{};
    pw_registry* registry = nullptr;
    spa_hook registry_listener{};
    pw_stream* stream = nullptr;
    spa_hook stream_listener{};

    OutputState state = OutputState::Waiting;
    RetryPacing retry_pacing;
    // The links from the node, by link id, to the consumer's node: reported as a count.
    std::map<std::uint32_t, std::string> links;
    // The round trip asked of the daemon and not yet answered: its sequence number and when it
    // was asked (0: none pending).
    int sync_seq = 0;
    std::int64_t sync_asked_ms = 0;
    std::shared_ptr<OutputReport> report = std::make_shared<OutputReport>();

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
    std::mutex send_mutex;
    std::uint64_t sequence = 0;  // send

    // send: the newest picture: every buffer that goes out is filled from it, so a re-send (after a
    // link, or after a reconnection) never reads a buffer that the consumers already hold.
    std::vector<std::uint8_t> current;
    std::uint64_t picture = 0;  // numbers each new `current`, from 1
    // The picture each buffer of the stream holds (0: none yet): a buffer that already holds
    // the current picture goes out again as it is, so a repeat copies nothing.
    std::map<pw_buffer*, std::uint64_t> buffer_pictures;
    std::int64_t all_busy_since_ms = 0;  // 0: a buffer was free at the last look
    std::int64_t held_since_ms = 0;      // buffers taken back ever since, none free (0: none)
    std::set<pw_buffer*> taken_back;     // taken back and not handed out since
    bool has_picture = false;
    bool due = false;  // `current` is to go out at the next cycle (send, up to here)
    std::size_t resend_step = kResendAfterLinkMs.size();
    std::int64_t repeat_ms = 0;  // 0: the negotiated rate is variable, changes only (loop thread)

    // The publishing side copies into this one without the loop's lock, then swaps it with
    // `current` under the lock; guarded by its own mutex against concurrent publishers.
    std::mutex staging_mutex;
    std::vector<std::uint8_t> staging;

    ~Impl() { close(); }

    pw_loop* inner() const { return pw_thread_loop_get_loop(loop); }
    pw_loop* data_loop() const { return pw_data_loop_get_loop(pw_context_get_data_loop(context)); }
    void set_due(bool value) {
        std::lock_guard guard(send_mutex);
        due = value && has_picture;
    }
    void apply(OutputEvent event);
    void hand_over(const FrameRows& rows);
    bool open_connection();
    void close_connection();
    bool connect_stream();
    pw_buffer* take_buffer();
    void send(pw_buffer* buffer);
    void arm_resend(std::size_t step);
    void set_repeat(std::int64_t interval_ms);
    void close();
    void report_consumers();

    static void on_core_error(void* data, uint32_t id, int seq, int res, const char* message);
    static void on_core_done(void* data, uint32_t id, int seq);
    static void on_registry_global(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                                   const spa_dict* props);
    static void on_registry_global_remove(void* data, uint32_t id);
    static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void on_param_changed(void* data, uint32_t id, const spa_pod* param);
    static void on_add_buffer(void* data, pw_buffer* buffer);
    static void on_remove_buffer(void* data, pw_buffer* buffer);
    static void on_process(void* data);
    static void on_wake(void* data, uint64_t count);
    static void on_retry_timer(void* data, uint64_t expirations);
    static void on_resend_timer(void* data, uint64_t expirations);
    static void on_no_buffer_timer(void* data, uint64_t expirations);
    static void on_repeat_timer(void* data, uint64_t expirations);
    static void on_sync_timer(void* data, uint64_t expirations);
};

}  // namespace pelmora::syphon_framework
