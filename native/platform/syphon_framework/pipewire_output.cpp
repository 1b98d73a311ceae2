#include "pipewire_output.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>
#include <spa/utils/result.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "pipewire_params.hpp"
#include "repeat_pace.hpp"

namespace pelmora::syphon_framework {
namespace {

// Re-sends after a new link: the link exists before data can flow through it, so the
// current picture goes out a few times, shortly after, and then no more.
constexpr std::array<std::int64_t, 3> kResendAfterLinkMs = {30, 100, 300};

// When every buffer is with the consumers, the picture waits this long for one to come back.
constexpr std::int64_t kNoBufferRetryMs = 30;

// A consumer holding a buffer marks it busy (a count in the buffer's Busy metadata) and the
// stream hands out no busy buffer. A program that never gives its buffers back (stuck, buggy,
// or gone while holding them: its counts then stay up for good) would so stop the video for
// every consumer. When every buffer has stayed busy this long, nothing having been sent
// meanwhile, the output takes them all back: a healthy consumer gives a buffer back within a
// frame time (67 ms at the slowest rate announced), and this stays well below the 2 s after
// which the status line says the video is behind.
constexpr std::int64_t kHeldTooLongMs = 500;
// Buffers taken back over and over for this long, none coming back by itself, are reported:
// some program holds every picture it gets.
constexpr std::int64_t kHeldReportMs = 3000;

// While connected, the daemon is asked for a round trip (a core sync) this often; one not
// answered within kNoAnswerMs means a daemon that no longer answers (stopped, hung), which no
// error reports: a live daemon answers within milliseconds even when busy.
constexpr std::int64_t kSyncIntervalMs = 1000;
constexpr std::int64_t kNoAnswerMs = 2000;

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::int64_t now_ms() { return static_cast<std::int64_t>(now_ns() / 1000000); }

void init_pipewire_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

timespec from_ms(std::int64_t ms) {
    timespec value{};
    value.tv_sec = ms / 1000;
    value.tv_nsec = (ms % 1000) * 1000000;
    return value;
}

void arm_timer(pw_loop* loop, spa_source* timer, std::int64_t delay_ms) {
    timespec value = from_ms(delay_ms);
    pw_loop_update_timer(loop, timer, &value, nullptr, false);
}

void arm_periodic_timer(pw_loop* loop, spa_source* timer, std::int64_t interval_ms) {
    timespec value = from_ms(interval_ms);
    pw_loop_update_timer(loop, timer, &value, &value, false);
}

void disarm_timer(pw_loop* loop, spa_source* timer) {
    timespec zero{};
    pw_loop_update_timer(loop, timer, &zero, nullptr, false);
}

}  // namespace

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

namespace {

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = &PipeWireOutput::Impl::on_core_error;
    events.done = &PipeWireOutput::Impl::on_core_done;
    return events;
}();

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &PipeWireOutput::Impl::on_registry_global;
    events.global_remove = &PipeWireOutput::Impl::on_registry_global_remove;
    return events;
}();

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &PipeWireOutput::Impl::on_state_changed;
    events.param_changed = &PipeWireOutput::Impl::on_param_changed;
    events.add_buffer = &PipeWireOutput::Impl::on_add_buffer;
    events.remove_buffer = &PipeWireOutput::Impl::on_remove_buffer;
    events.process = &PipeWireOutput::Impl::on_process;
    return events;
}();

std::uint8_t* buffer_memory(pw_buffer* buffer, std::size_t needed) {
    spa_buffer* spa = buffer->buffer;
    if (spa == nullptr || spa->n_datas < 1 || spa->datas[0].data == nullptr || spa->datas[0].maxsize < needed) {
        return nullptr;
    }
    return static_cast<std::uint8_t*>(spa->datas[0].data);
}

}  // namespace

// --- The state machine's moves ----------------------------------------------------------------

void PipeWireOutput::Impl::apply(OutputEvent event) {
    const OutputStep step = next_state(state, event, has_picture);
    state = step.next;
    report->set_state(state);
    if (event == OutputEvent::Failed && (step.actions & kArmRetry) != 0) {
        retry_pacing.lost(now_ms());
    }
    if ((step.actions & kTearDown) != 0) {
        close_connection();
    }
    if ((step.actions & kTryConnect) != 0) {
        // Reports its outcome as the next event.
        const bool found = open_connection();
        if (found) {
            retry_pacing.connected(now_ms());
        }
        apply(found ? OutputEvent::Reconnected : OutputEvent::ReconnectFailed);
        return;
    }
    if ((step.actions & kConnectStream) != 0 && !connect_stream()) {
        apply(OutputEvent::Failed);
        return;
    }
    if ((step.actions & kSendCurrent) != 0) {
        set_due(true);
        pw_loop_signal_event(inner(), wake);
    }
    if ((step.actions & kArmRetry) != 0) {
        arm_timer(inner(), retry_timer, retry_pacing.next_delay_ms());
    }
}

// --- Loop-thread callbacks ----------------------------------------------------------------------

void PipeWireOutput::Impl::on_core_error(void* data, uint32_t id, int /*seq*/, int /*res*/, const char* /*message*/) {
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE) {  // the connection itself failed (the daemon went away)
        self->apply(OutputEvent::Failed);
    }
}

void PipeWireOutput::Impl::on_core_done(void* data, uint32_t id, int seq) {
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE && self->sync_asked_ms != 0 && seq == self->sync_seq) {
        self->sync_asked_ms = 0;
        self->report->set_answering(true);
    }
}

// Asks for the next round trip once the last is answered; says the daemon does not answer
// once one has waited kNoAnswerMs.
void PipeWireOutput::Impl::on_sync_timer(void* data, uint64_t /*expirations*/) {
    auto* self = static_cast<Impl*>(data);
    if (self->core == nullptr) {
        return;
    }
    const std::int64_t now = now_ms();
    if (self->sync_asked_ms == 0) {
        self->sync_seq = pw_core_sync(self->core, PW_ID_CORE, 0);
        self->sync_asked_ms = now;
    } else if (now - self->sync_asked_ms >= kNoAnswerMs) {
        self->report->set_answering(false);
    }
}

void PipeWireOutput::Impl::on_registry_global(void* data, uint32_t id, uint32_t /*permissions*/, const char* type,
                                              uint32_t /*version*/, const spa_dict* props) {
    auto* self = static_cast<Impl*>(data);
    if (self->stream == nullptr || props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) {
        return;
    }
    const char* output_node = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    const uint32_t node = pw_stream_get_node_id(self->stream);
    if (output_node != nullptr && node != SPA_ID_INVALID && std::to_string(node) == output_node) {
        self->arm_resend(0);
        const char* input_node = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
        self->links[id] = input_node != nullptr ? input_node : "";
        self->report_consumers();
    }
}

void PipeWireOutput::Impl::on_registry_global_remove(void* data, uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    if (self->links.erase(id) > 0) {
        // Perhaps the program that held the pictures: the next pictures tell.
        self->held_since_ms = 0;
        self->report->set_held(false);
        self->report_consumers();
    }
}

// A consumer may link more than one port; it counts once.
void PipeWireOutput::Impl::report_consumers() {
    std::set<std::string> consumers;
    for (const auto& [link, input_node] : links) {
        consumers.insert(input_node);
    }
    report->set_consumers(static_cast<std::uint32_t>(consumers.size()));
}

void PipeWireOutput::Impl::on_state_changed(void* data, pw_stream_state /*old*/, pw_stream_state state,
                                            const char* /*error*/) {
    auto* self = static_cast<Impl*>(data);
    switch (state) {
        case PW_STREAM_STATE_PAUSED:
            self->apply(OutputEvent::StreamPaused);
            break;
        case PW_STREAM_STATE_STREAMING:
            self->apply(OutputEvent::StreamStreaming);
            break;
        // The listener is removed before the output disconnects its stream itself, so an
        // unconnected stream here was dropped by the daemon.
        case PW_STREAM_STATE_ERROR:
        case PW_STREAM_STATE_UNCONNECTED:
            self->apply(OutputEvent::Failed);
            break;
        case PW_STREAM_STATE_CONNECTING:
            break;
    }
}

void PipeWireOutput::Impl::on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (id != SPA_PARAM_Format) {
        return;
    }
    if (param == nullptr) {  // the format is cleared: no consumer is left
        self->set_repeat(0);
        return;
    }
    const std::optional<VideoFormat> negotiated = parse_video_format(param);
    if (!negotiated || negotiated->format != SPA_VIDEO_FORMAT_RGBA || negotiated->width != self->width ||
        negotiated->height != self->height) {
        pw_stream_set_error(self->stream, -EINVAL, "unexpected format");
        return;
    }
    self->set_repeat(repeat_interval_ms(negotiated->rate_num, negotiated->rate_denom));
    std::array<std::uint8_t, 1024> storage{};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
    std::array<const spa_pod*, 2> params = {
        video_buffers(&builder, static_cast<uint32_t>(self->stride), self->height),
        video_header_meta(&builder),
    };
    pw_stream_update_params(self->stream, params.data(), static_cast<uint32_t>(params.size()));
}

// Fresh shared memory costs page faults on its first write; pay them now, not per frame.
void PipeWireOutput::Impl::on_add_buffer(void* data, pw_buffer* buffer) {
    spa_buffer* spa = buffer->buffer;
    for (uint32_t i = 0; i < spa->n_datas; ++i) {
        if (spa->datas[i].data != nullptr) {
            std::memset(spa->datas[i].data, 0, spa->datas[i].maxsize);
        }
    }
    auto* self = static_cast<Impl*>(data);
    std::lock_guard guard(self->send_mutex);
    self->buffer_pictures[buffer] = 0;
}

void PipeWireOutput::Impl::on_remove_buffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard guard(self->send_mutex);
    self->buffer_pictures.erase(buffer);
    self->taken_back.erase(buffer);
}

// Data thread, in the cycle that a trigger started: hands the newest picture to the graph.
// Every buffer dequeued here is queued again, filled or empty, so none drops out of the pool.
void PipeWireOutput::Impl::on_process(void* data) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard guard(self->send_mutex);
    if (!self->due || !self->has_picture) {
        return;
    }
    pw_buffer* buffer = self->take_buffer();
    if (buffer == nullptr) {
        // Every buffer is with the consumers: try again shortly.
        arm_timer(self->inner(), self->no_buffer_timer, kNoBufferRetryMs);
        return;
    }
    self->send(buffer);
}

void PipeWireOutput::Impl::on_wake(void* data, uint64_t /*count*/) {
    auto* self = static_cast<Impl*>(data);
    bool due = false;
    {
        std::lock_guard guard(self->send_mutex);
        due = self->due;
    }
    if (self->state == OutputState::Streaming && due) {
        pw_stream_trigger_process(self->stream);
    }
}

void PipeWireOutput::Impl::on_retry_timer(void* data, uint64_t /*expirations*/) {
    static_cast<Impl*>(data)->apply(OutputEvent::RetryDue);
}

void PipeWireOutput::Impl::on_resend_timer(void* data, uint64_t /*expirations*/) {
    auto* self = static_cast<Impl*>(data);
    self->set_due(true);
    on_wake(data, 1);
    if (self->resend_step + 1 < kResendAfterLinkMs.size()) {
        self->arm_resend(self->resend_step + 1);
    } else {
        self->resend_step = kResendAfterLinkMs.size();
    }
}

// The picture is still due: the next cycle takes a buffer that came back meanwhile.
void PipeWireOutput::Impl::on_no_buffer_timer(void* data, uint64_t /*expirations*/) { on_wake(data, 1); }

// Data thread. Only while a consumer reads: a paused node repeats nothing. The timer runs
// only while the stream exists (set_repeat).
void PipeWireOutput::Impl::on_repeat_timer(void* data, uint64_t /*expirations*/) {
    auto* self = static_cast<Impl*>(data);
    if (self->report->state.load(std::memory_order_acquire) != OutputState::Streaming) {
        return;
    }
    self->set_due(true);
    pw_stream_trigger_process(self->stream);  // runs the cycle here and now
}

// --- Under the lock -----------------------------------------------------------------------------

void PipeWireOutput::Impl::arm_resend(std::size_t step) {
    resend_step = step;
    const std::int64_t delay_ms =
        step == 0 ? kResendAfterLinkMs[0] : kResendAfterLinkMs[step] - kResendAfterLinkMs[step - 1];
    arm_timer(inner(), resend_timer, delay_ms);
}

void PipeWireOutput::Impl::set_repeat(std::int64_t interval_ms) {
    if (interval_ms == repeat_ms) {
        return;
    }
    repeat_ms = interval_ms;
    // On the data loop itself: once this returns, no repeat runs with the old setting.
    pw_loop_invoke(
        data_loop(),
        [](spa_loop* /*loop*/, bool /*async*/, uint32_t /*seq*/, const void* value, size_t /*size*/, void* impl) {
            auto* self = static_cast<Impl*>(impl);
            const std::int64_t ms = *static_cast<const std::int64_t*>(value);
            if (ms > 0) {
                arm_periodic_timer(self->data_loop(), self->repeat_timer, ms);
            } else {
                disarm_timer(self->data_loop(), self->repeat_timer);
            }
            return 0;
        },
        0, &interval_ms, sizeof interval_ms, true, this);
}

// A free buffer, or null when every buffer is with the consumers (see kHeldTooLongMs).
pw_buffer* PipeWireOutput::Impl::take_buffer() {
    // A busy buffer goes to the back of the stream's queue: look at each once.
    for (std::size_t tried = 0; tried < buffer_pictures.size(); ++tried) {
        if (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
            all_busy_since_ms = 0;
            if (taken_back.erase(buffer) == 0) {  // the consumers gave this one back themselves
                held_since_ms = 0;
                report->set_held(false);
            }
            return buffer;
        }
        if (errno != EBUSY) {
            // None is free but none is held either: all wait to go out.
            all_busy_since_ms = 0;
            return nullptr;
        }
    }
    const std::int64_t now = now_ms();
    if (all_busy_since_ms == 0) {
        all_busy_since_ms = now;
        return nullptr;
    }
    if (now - all_busy_since_ms < kHeldTooLongMs) {
        return nullptr;
    }
    // Nothing went out since: whoever holds them has held them all that time. A holder that
    // gives one back later lowers a count that is no longer its own; a count that goes wrong
    // so is taken back the same way.
    if (held_since_ms == 0) {
        held_since_ms = all_busy_since_ms;
    }
    if (now - held_since_ms >= kHeldReportMs) {
        report->set_held(true);
    }
    all_busy_since_ms = 0;
    for (const auto& [held, holds] : buffer_pictures) {
        if (auto* busy = static_cast<spa_meta_busy*>(
                spa_buffer_find_meta_data(held->buffer, SPA_META_Busy, sizeof(spa_meta_busy)))) {
            __atomic_store_n(&busy->count, 0, __ATOMIC_SEQ_CST);
            taken_back.insert(held);
        }
    }
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    taken_back.erase(buffer);
    return buffer;
}

// Fills `buffer` from the kept picture, unless it holds that picture already, and queues it;
// with no room for the picture it goes back empty.
void PipeWireOutput::Impl::send(pw_buffer* buffer) {
    const std::size_t size = stride * height;
    spa_data& block = buffer->buffer->datas[0];
    if (std::uint8_t* target = buffer_memory(buffer, size)) {
        std::uint64_t& holds = buffer_pictures[buffer];
        if (holds != picture) {
            std::memcpy(target, current.data(), size);
            holds = picture;
        }
        block.chunk->offset = 0;
        block.chunk->size = static_cast<uint32_t>(size);
        block.chunk->stride = static_cast<int32_t>(stride);
        block.chunk->flags = SPA_CHUNK_FLAG_NONE;
    } else if (block.chunk != nullptr) {
        block.chunk->size = 0;
    }
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = 0;
        header->offset = 0;
        header->pts = static_cast<int64_t>(now_ns());
        header->dts_offset = 0;
        header->seq = sequence++;
    }
    pw_stream_queue_buffer(stream, buffer);
    due = false;
}

// A connection to the daemon with the source's stream, not yet connected: that needs the
// picture's size. False, with nothing left behind, when no daemon answers.
bool PipeWireOutput::Impl::open_connection() {
    core = pw_context_connect(context, nullptr, 0);
    if (core == nullptr) {
        return false;
    }
    pw_core_add_listener(core, &core_listener, &kCoreEvents, this);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry, &registry_listener, &kRegistryEvents, this);

    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS,
        "Video/Source", PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION, name.c_str(), nullptr);
    stream = pw_stream_new(core, name.c_str(), props);
    if (stream == nullptr) {
        close_connection();
        return false;
    }
    pw_stream_add_listener(stream, &stream_listener, &kStreamEvents, this);
    sync_asked_ms = 0;
    arm_periodic_timer(inner(), sync_timer, kSyncIntervalMs);
    return true;
}

void PipeWireOutput::Impl::close_connection() {
    for (spa_source* timer : {resend_timer, no_buffer_timer, sync_timer}) {
        if (timer != nullptr) {
            disarm_timer(inner(), timer);
        }
    }
    resend_step = kResendAfterLinkMs.size();
    if (repeat_timer != nullptr) {
        set_repeat(0);  // a new connection negotiates again
    }
    links.clear();
    report_consumers();
    sync_asked_ms = 0;
    report->set_answering(true);  // a new connection starts answered: Lost says the rest
    if (stream != nullptr) {
        spa_hook_remove(&stream_listener);
        pw_stream_disconnect(stream);
        pw_stream_destroy(stream);
        stream = nullptr;
    }
    {
        std::lock_guard send_guard(send_mutex);
        buffer_pictures.clear();  // the stream's buffers went with it
        all_busy_since_ms = 0;
        held_since_ms = 0;
        taken_back.clear();
    }
    report->set_held(false);
    if (registry != nullptr) {
        spa_hook_remove(&registry_listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        registry = nullptr;
    }
    if (core != nullptr) {
        spa_hook_remove(&core_listener);
        pw_core_disconnect(core);
        core = nullptr;
    }
}

bool PipeWireOutput::Impl::connect_stream() {
    std::array<std::uint8_t, 2048> storage{};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
    std::array<const spa_pod*, kVideoFormatCount> formats{};
    for (std::uint32_t i = 0; i < kVideoFormatCount; ++i) {
        formats[i] = video_format(&builder, i, width, height);
    }
    const int res = pw_stream_connect(
        stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
        formats.data(), kVideoFormatCount);
    return res >= 0;
}

void PipeWireOutput::Impl::close() {
    if (loop == nullptr) {
        return;
    }
    pw_thread_loop_lock(loop);
    apply(OutputEvent::Stop);
    if (repeat_timer != nullptr) {
        pw_loop_invoke(
            data_loop(),
            [](spa_loop* /*loop*/, bool /*async*/, uint32_t /*seq*/, const void* /*value*/, size_t /*size*/,
               void* impl) {
                auto* self = static_cast<Impl*>(impl);
                pw_loop_destroy_source(self->data_loop(), self->repeat_timer);
                return 0;
            },
            0, nullptr, 0, true, this);
        repeat_timer = nullptr;
    }
    for (spa_source** source : {&wake, &retry_timer, &resend_timer, &no_buffer_timer, &sync_timer}) {
        if (*source != nullptr) {
            pw_loop_destroy_source(inner(), *source);
            *source = nullptr;
        }
    }
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    if (context != nullptr) {
        pw_context_destroy(context);
        context = nullptr;
    }
    pw_thread_loop_destroy(loop);
    loop = nullptr;
}

// --- OutputReport -------------------------------------------------------------------------------

void OutputReport::set_observer(Observer observer, void* context) {
    std::lock_guard guard(observer_mutex_);
    observer_ = observer;
    context_ = context;
}

void OutputReport::set_state(OutputState value) {
    if (state.exchange(value, std::memory_order_acq_rel) != value) {
        changed();
    }
}

void OutputReport::set_answering(bool value) {
    if (answering.exchange(value, std::memory_order_acq_rel) != value) {
        changed();
    }
}

void OutputReport::set_held(bool value) {
    if (held.exchange(value, std::memory_order_acq_rel) != value) {
        changed();
    }
}

void OutputReport::set_consumers(std::uint32_t value) {
    if (consumers.exchange(value, std::memory_order_acq_rel) != value) {
        changed();
    }
}

void OutputReport::changed() {
    std::lock_guard guard(observer_mutex_);
    if (observer_ != nullptr) {
        observer_(context_);
    }
}

// --- PipeWireOutput -----------------------------------------------------------------------------

std::unique_ptr<PipeWireOutput> PipeWireOutput::connect(const std::string& name) {
    init_pipewire_once();
    auto impl = std::make_unique<Impl>();
    impl->name = name;
    impl->loop = pw_thread_loop_new("pelmora-video", nullptr);
    if (impl->loop == nullptr) {
        return nullptr;
    }
    impl->context = pw_context_new(impl->inner(), nullptr, 0);
    if (impl->context == nullptr || pw_thread_loop_start(impl->loop) < 0) {
        return nullptr;
    }

    pw_thread_loop_lock(impl->loop);
    impl->wake = pw_loop_add_event(impl->inner(), &Impl::on_wake, impl.get());
    impl->retry_timer = pw_loop_add_timer(impl->inner(), &Impl::on_retry_timer, impl.get());
    impl->resend_timer = pw_loop_add_timer(impl->inner(), &Impl::on_resend_timer, impl.get());
    impl->no_buffer_timer = pw_loop_add_timer(impl->inner(), &Impl::on_no_buffer_timer, impl.get());
    // Sources of the data loop are added and removed on its own thread.
    pw_loop_invoke(
        impl->data_loop(),
        [](spa_loop* /*loop*/, bool /*async*/, uint32_t /*seq*/, const void* /*value*/, size_t /*size*/, void* data) {
            auto* self = static_cast<Impl*>(data);
            self->repeat_timer = pw_loop_add_timer(self->data_loop(), &Impl::on_repeat_timer, self);
            return 0;
        },
        0, nullptr, 0, true, impl.get());
    impl->sync_timer = pw_loop_add_timer(impl->inner(), &Impl::on_sync_timer, impl.get());
    // No daemon at all at the start: no source for this run (the caller reports it). Only a
    // daemon lost later is waited for.
    const bool found = impl->open_connection();
    if (found) {
        impl->retry_pacing.connected(now_ms());
    }
    pw_thread_loop_unlock(impl->loop);
    if (!found) {
        return nullptr;  // the Impl's destructor tidies up
    }
    return std::unique_ptr<PipeWireOutput>(new PipeWireOutput(std::move(impl)));
}

PipeWireOutput::PipeWireOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireOutput::~PipeWireOutput() = default;

void PipeWireOutput::publish(const FrameRows& rows) {
    Impl& impl = *impl_;
    std::lock_guard staging_guard(impl.staging_mutex);
    const std::size_t stride = std::size_t{rows.width} * 4;
    impl.staging.resize(stride * rows.height);
    copy_rows(rows, impl.staging.data(), stride);

    pw_thread_loop_lock(impl.loop);
    const bool first = !impl.has_picture;
    if (first) {
        impl.width = rows.width;
        impl.height = rows.height;
        impl.stride = stride;
    }
    if (rows.width == impl.width && rows.height == impl.height) {  // the size is fixed by the first picture
        {
            std::lock_guard send_guard(impl.send_mutex);
            impl.current.swap(impl.staging);
            ++impl.picture;
            impl.has_picture = true;
            impl.due = true;
        }
        if (first) {
            impl.apply(OutputEvent::FirstPicture);
        }
        pw_loop_signal_event(impl.inner(), impl.wake);
    }
    pw_thread_loop_unlock(impl.loop);
}

std::shared_ptr<OutputReport> PipeWireOutput::report() const { return impl_->report; }

}  // namespace pelmora::syphon_framework
