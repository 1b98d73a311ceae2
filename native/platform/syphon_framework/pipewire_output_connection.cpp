// The connection's life: the core and its errors, the round trips that tell a daemon that
// no longer answers, the stream's states, the attempts to connect again.
#include <pipewire/pipewire.h>

#include <array>
#include <cstdint>

#include "pipewire_output_impl.hpp"
#include "pipewire_params.hpp"

namespace pelmora::syphon_framework {
namespace {

// While connected, the daemon is asked for a round trip (a core sync) this often; one not
// answered within kNoAnswerMs means a daemon that no longer answers (stopped, hung), which no
// error reports: a live daemon answers within milliseconds even when busy.
constexpr std::int64_t kSyncIntervalMs = 1000;
constexpr std::int64_t kNoAnswerMs = 2000;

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

}  // namespace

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

void PipeWireOutput::Impl::on_retry_timer(void* data, uint64_t /*expirations*/) {
    static_cast<Impl*>(data)->apply(OutputEvent::RetryDue);
}

// --- Under the lock -----------------------------------------------------------------------------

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

}  // namespace pelmora::syphon_framework
