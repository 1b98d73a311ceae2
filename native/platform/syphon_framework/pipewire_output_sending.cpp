// The picture handed over by the publishing side and sent: the format's negotiation and
// the buffers, each cycle's process, the repeats at the negotiated rate, the re-sends after a
// link and the buffers taken back from a consumer that holds them all.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "frame_rows.hpp"
#include "pipewire_output_impl.hpp"
#include "pipewire_params.hpp"
#include "repeat_pace.hpp"

namespace pelmora::syphon_framework {
namespace {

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

std::uint8_t* buffer_memory(pw_buffer* buffer, std::size_t needed) {
    spa_buffer* spa = buffer->buffer;
    if (spa == nullptr || spa->n_datas < 1 || spa->datas[0].data == nullptr || spa->datas[0].maxsize < needed) {
        return nullptr;
    }
    return static_cast<std::uint8_t*>(spa->datas[0].data);
}

}  // namespace

// publish's hand-over, on the publishing thread: one copy into `staging` without the loop's
// lock, then `staging` and `current` swap under it, and the loop thread is woken to send.
void PipeWireOutput::Impl::hand_over(const FrameRows& rows) {
    std::lock_guard staging_guard(staging_mutex);
    const std::size_t row_bytes = std::size_t{rows.width} * 4;
    staging.resize(row_bytes * rows.height);
    copy_rows(rows, staging.data(), row_bytes);

    pw_thread_loop_lock(loop);
    const bool first = !has_picture;
    if (first) {
        width = rows.width;
        height = rows.height;
        stride = row_bytes;
    }
    if (rows.width == width && rows.height == height) {  // the size is fixed by the first picture
        {
            std::lock_guard send_guard(send_mutex);
            current.swap(staging);
            ++picture;
            has_picture = true;
            due = true;
        }
        if (first) {
            apply(OutputEvent::FirstPicture);
        }
        pw_loop_signal_event(inner(), wake);
    }
    pw_thread_loop_unlock(loop);
}

// --- Loop-thread and data-thread callbacks ------------------------------------------------------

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

}  // namespace pelmora::syphon_framework
