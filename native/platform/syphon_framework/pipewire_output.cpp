#include "pipewire_output.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>
#include <spa/utils/result.h>

#include <array>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "pipewire_params.h"

namespace pelmora::syphon_framework {
namespace {

// Re-sends after a new link: the link exists before data can flow through it, so the
// current picture goes out a few times, shortly after, and then no more.
constexpr std::array<std::int64_t, 3> kResendAfterLinkMs = {30, 100, 300};

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

void init_pipewire_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

// Everything below is guarded by the thread loop's lock: the publishing thread takes it,
// and the callbacks run on the loop thread, which holds it while it dispatches.
struct PipeWireOutput::Impl {
    std::string name;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook core_listener{};
    pw_registry* registry = nullptr;
    spa_hook registry_listener{};
    pw_stream* stream = nullptr;
    spa_hook stream_listener{};
    spa_source* wake = nullptr;
    spa_source* resend_timer = nullptr;

    bool broken = false;     // the daemon went away: drop everything
    bool connected = false;  // the stream has been connected with its size
    bool streaming = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
    std::uint64_t sequence = 0;

    pw_buffer* ready = nullptr;  // filled, to be queued from the loop thread
    // The current picture, for re-sends and for when no buffer can take it. Buffers that
    // went out are the consumers' to read (some write into them too), so re-sends never
    // come from them.
    std::vector<std::uint8_t> current;
    bool has_current = false;
    bool has_pending = false;  // `current` has not gone out yet
    pw_buffer* to_keep = nullptr;  // went out; its picture still to be copied into `current`
    bool resend = false;
    std::size_t resend_step = kResendAfterLinkMs.size();

    ~Impl() { close(); }

    void close();
    bool fill(pw_buffer* buffer, const FrameRows& rows);
    bool fill_from(pw_buffer* buffer, const std::uint8_t* picture);
    void queue(pw_buffer* buffer);
    void arm_resend(std::size_t step);
    void publish(const FrameRows& rows);
    bool connect_stream();

    static void on_core_error(void* data, uint32_t id, int seq, int res, const char* message);
    static void on_registry_global(void* data, uint32_t id, uint32_t permissions, const char* type,
                                   uint32_t version, const spa_dict* props);
    static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void on_param_changed(void* data, uint32_t id, const spa_pod* param);
    static void on_add_buffer(void* data, pw_buffer* buffer);
    static void on_remove_buffer(void* data, pw_buffer* buffer);
    static void on_process(void* data);
    static void on_wake(void* data, uint64_t count);
    static void on_resend_timer(void* data, uint64_t expirations);
};

namespace {

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = &PipeWireOutput::Impl::on_core_error;
    return events;
}();

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &PipeWireOutput::Impl::on_registry_global;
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

// --- Loop-thread callbacks -----------------------------------------------------------------

void PipeWireOutput::Impl::on_core_error(void* data, uint32_t id, int /*seq*/, int /*res*/, const char* /*message*/) {
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE) {  // the connection itself failed (the daemon went away)
        self->broken = true;
        self->streaming = false;
    }
}

void PipeWireOutput::Impl::on_registry_global(void* data, uint32_t /*id*/, uint32_t /*permissions*/,
                                              const char* type, uint32_t /*version*/, const spa_dict* props) {
    auto* self = static_cast<Impl*>(data);
    if (self->stream == nullptr || props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) {
        return;
    }
    const char* output_node = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    const uint32_t node = pw_stream_get_node_id(self->stream);
    if (output_node != nullptr && node != SPA_ID_INVALID && std::to_string(node) == output_node) {
        self->arm_resend(0);
    }
}

void PipeWireOutput::Impl::on_state_changed(void* data, pw_stream_state /*old*/, pw_stream_state state,
                                            const char* /*error*/) {
    auto* self = static_cast<Impl*>(data);
    const bool was_streaming = self->streaming;
    self->streaming = state == PW_STREAM_STATE_STREAMING && !self->broken;
    if (state == PW_STREAM_STATE_ERROR) {
        self->broken = true;
    }
    if (self->streaming && !was_streaming) {
        // A consumer has just linked: it gets the current picture at once.
        self->resend = true;
        pw_loop_signal_event(pw_thread_loop_get_loop(self->loop), self->wake);
    }
}

void PipeWireOutput::Impl::on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) {
        return;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;
    if (pelmora_parse_video_size(param, &width, &height, &format) != 0 || format != SPA_VIDEO_FORMAT_RGBA ||
        width != self->width || height != self->height) {
        pw_stream_set_error(self->stream, -EINVAL, "unexpected format");
        return;
    }
    std::array<std::uint8_t, 1024> storage{};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
    std::array<const spa_pod*, 2> params = {
        pelmora_video_buffers(&builder, static_cast<uint32_t>(self->stride), self->height),
        pelmora_video_header_meta(&builder),
    };
    pw_stream_update_params(self->stream, params.data(), static_cast<uint32_t>(params.size()));
}

// Fresh shared memory costs page faults on its first write; pay them now, not per frame.
void PipeWireOutput::Impl::on_add_buffer(void* /*data*/, pw_buffer* buffer) {
    spa_buffer* spa = buffer->buffer;
    for (uint32_t i = 0; i < spa->n_datas; ++i) {
        if (spa->datas[i].data != nullptr) {
            std::memset(spa->datas[i].data, 0, spa->datas[i].maxsize);
        }
    }
}

void PipeWireOutput::Impl::on_remove_buffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<Impl*>(data);
    if (self->ready == buffer) {
        self->ready = nullptr;  // its picture is lost with it; the next one will do
    }
    if (self->to_keep == buffer) {
        self->to_keep = nullptr;
    }
}

// Runs in the cycle that on_wake triggered: hands the newest picture to the graph. The copy
// kept for re-sends is taken afterwards on the loop thread (on_wake), so that it delays
// neither the publishing thread nor the picture.
void PipeWireOutput::Impl::on_process(void* data) {
    auto* self = static_cast<Impl*>(data);
    if (self->ready != nullptr) {
        pw_buffer* buffer = std::exchange(self->ready, nullptr);
        self->queue(buffer);
        self->to_keep = buffer;
        self->resend = false;
        pw_loop_signal_event(pw_thread_loop_get_loop(self->loop), self->wake);
        return;
    }
    if (!self->has_current || (!self->has_pending && !self->resend)) {
        self->resend = false;
        return;
    }
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
    if (buffer == nullptr) {
        // Every buffer is with the consumers: try again shortly.
        self->arm_resend(self->resend_step < kResendAfterLinkMs.size() ? self->resend_step : 0);
        return;
    }
    if (!self->fill_from(buffer, self->current.data())) {
        buffer->buffer->datas[0].chunk->size = 0;  // nothing usable: goes back empty
        pw_stream_queue_buffer(self->stream, buffer);
        self->resend = false;
        return;
    }
    self->queue(buffer);
    self->has_pending = false;
    self->resend = false;
}

void PipeWireOutput::Impl::on_wake(void* data, uint64_t /*count*/) {
    auto* self = static_cast<Impl*>(data);
    if (self->to_keep != nullptr) {
        const std::size_t size = self->stride * self->height;
        if (const std::uint8_t* sent = buffer_memory(std::exchange(self->to_keep, nullptr), size)) {
            self->current.resize(size);
            std::memcpy(self->current.data(), sent, size);
            self->has_current = true;
        }
    }
    if (self->stream != nullptr && self->streaming && !self->broken &&
        (self->ready != nullptr || self->has_pending || self->resend)) {
        pw_stream_trigger_process(self->stream);
    }
}

void PipeWireOutput::Impl::on_resend_timer(void* data, uint64_t /*expirations*/) {
    auto* self = static_cast<Impl*>(data);
    self->resend = true;
    on_wake(data, 1);
    if (self->resend_step + 1 < kResendAfterLinkMs.size()) {
        self->arm_resend(self->resend_step + 1);
    } else {
        self->resend_step = kResendAfterLinkMs.size();
    }
}

// --- Under the lock ------------------------------------------------------------------------

void PipeWireOutput::Impl::arm_resend(std::size_t step) {
    resend_step = step;
    const std::int64_t delay_ms =
        step == 0 ? kResendAfterLinkMs[0] : kResendAfterLinkMs[step] - kResendAfterLinkMs[step - 1];
    timespec value{};
    value.tv_sec = delay_ms / 1000;
    value.tv_nsec = (delay_ms % 1000) * 1000000;
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), resend_timer, &value, nullptr, false);
}

bool PipeWireOutput::Impl::fill(pw_buffer* buffer, const FrameRows& rows) {
    std::uint8_t* target = buffer_memory(buffer, stride * height);
    if (target == nullptr) {
        return false;
    }
    copy_rows(rows, target, stride);
    return fill_from(buffer, nullptr);
}

// With a picture, copies it in; without, only describes what is already there.
bool PipeWireOutput::Impl::fill_from(pw_buffer* buffer, const std::uint8_t* picture) {
    std::uint8_t* target = buffer_memory(buffer, stride * height);
    if (target == nullptr) {
        return false;
    }
    if (picture != nullptr) {
        std::memcpy(target, picture, stride * height);
    }
    spa_data& block = buffer->buffer->datas[0];
    block.chunk->offset = 0;
    block.chunk->size = static_cast<uint32_t>(stride * height);
    block.chunk->stride = static_cast<int32_t>(stride);
    block.chunk->flags = SPA_CHUNK_FLAG_NONE;
    return true;
}

void PipeWireOutput::Impl::queue(pw_buffer* buffer) {
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = 0;
        header->offset = 0;
        header->pts = static_cast<int64_t>(now_ns());
        header->dts_offset = 0;
        header->seq = sequence++;
    }
    pw_stream_queue_buffer(stream, buffer);
}

bool PipeWireOutput::Impl::connect_stream() {
    std::array<std::uint8_t, 1024> storage{};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
    const spa_pod* format = pelmora_video_format(&builder, width, height);
    const int res = pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                                      &format, 1);
    return res >= 0;
}

void PipeWireOutput::Impl::publish(const FrameRows& rows) {
    if (broken || stream == nullptr) {
        return;
    }
    if (!connected) {
        width = rows.width;
        height = rows.height;
        stride = std::size_t{width} * 4;
        connected = true;
        if (!connect_stream()) {
            broken = true;
            return;
        }
    } else if (rows.width != width || rows.height != height) {
        return;  // the size is fixed by the first picture
    }

    pw_buffer* target = ready;
    if (target == nullptr && streaming) {
        target = pw_stream_dequeue_buffer(stream);
    }
    if (target != nullptr && fill(target, rows)) {
        ready = target;
        has_pending = false;
    } else {
        if (target != nullptr && target != ready) {
            pw_stream_queue_buffer(stream, target);
        }
        ready = nullptr;
        to_keep = nullptr;  // this picture is newer than the one that went out
        current.resize(stride * height);
        copy_rows(rows, current.data(), stride);
        has_current = true;
        has_pending = true;
    }
    pw_loop_signal_event(pw_thread_loop_get_loop(loop), wake);
}

void PipeWireOutput::Impl::close() {
    if (loop == nullptr) {
        return;
    }
    pw_thread_loop_lock(loop);
    if (stream != nullptr) {
        spa_hook_remove(&stream_listener);
        pw_stream_disconnect(stream);
        pw_stream_destroy(stream);
        stream = nullptr;
    }
    if (registry != nullptr) {
        spa_hook_remove(&registry_listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        registry = nullptr;
    }
    pw_loop* inner = pw_thread_loop_get_loop(loop);
    if (wake != nullptr) {
        pw_loop_destroy_source(inner, wake);
        wake = nullptr;
    }
    if (resend_timer != nullptr) {
        pw_loop_destroy_source(inner, resend_timer);
        resend_timer = nullptr;
    }
    if (core != nullptr) {
        spa_hook_remove(&core_listener);
        pw_core_disconnect(core);
        core = nullptr;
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

// --- PipeWireOutput ------------------------------------------------------------------------

std::unique_ptr<PipeWireOutput> PipeWireOutput::connect(const std::string& name) {
    init_pipewire_once();
    auto impl = std::make_unique<Impl>();
    impl->name = name;
    impl->loop = pw_thread_loop_new("pelmora-video", nullptr);
    if (impl->loop == nullptr) {
        return nullptr;
    }
    impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
    if (impl->context == nullptr || pw_thread_loop_start(impl->loop) < 0) {
        return nullptr;
    }

    pw_thread_loop_lock(impl->loop);
    impl->core = pw_context_connect(impl->context, nullptr, 0);
    if (impl->core == nullptr) {
        pw_thread_loop_unlock(impl->loop);
        return nullptr;  // no daemon answers; the Impl's destructor tidies up
    }
    pw_core_add_listener(impl->core, &impl->core_listener, &kCoreEvents, impl.get());
    impl->registry = pw_core_get_registry(impl->core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(impl->registry, &impl->registry_listener, &kRegistryEvents, impl.get());

    pw_loop* inner = pw_thread_loop_get_loop(impl->loop);
    impl->wake = pw_loop_add_event(inner, &Impl::on_wake, impl.get());
    impl->resend_timer = pw_loop_add_timer(inner, &Impl::on_resend_timer, impl.get());

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS, "Video/Source",
                                             PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION, name.c_str(),
                                             nullptr);
    impl->stream = pw_stream_new(impl->core, name.c_str(), props);
    if (impl->stream == nullptr) {
        pw_thread_loop_unlock(impl->loop);
        return nullptr;
    }
    pw_stream_add_listener(impl->stream, &impl->stream_listener, &kStreamEvents, impl.get());
    pw_thread_loop_unlock(impl->loop);
    return std::unique_ptr<PipeWireOutput>(new PipeWireOutput(std::move(impl)));
}

PipeWireOutput::PipeWireOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireOutput::~PipeWireOutput() = default;

void PipeWireOutput::publish(const FrameRows& rows) {
    pw_thread_loop_lock(impl_->loop);
    impl_->publish(rows);
    pw_thread_loop_unlock(impl_->loop);
}

}  // namespace pelmora::syphon_framework
