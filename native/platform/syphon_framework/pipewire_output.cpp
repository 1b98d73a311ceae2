/*
 * Runs a video source's life against the PipeWire daemon: start-up, every state change and
 * shutdown. `connect` builds the loop, its event sources and the first connection; from then on
 * events go through `apply`, which asks `next_state` for the move, publishes the new state and
 * carries out the actions. An action's outcome can be an event of its own, so `apply` calls
 * itself. `close` feeds in the last event, then takes the loop apart in reverse order.
 * `OutputReport` passes changes to an observer on the thread that makes them.
 */
#include "pipewire_output.hpp"

#include <pipewire/pipewire.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pipewire_output_impl.hpp"

namespace pelmora::syphon_framework {
namespace {

void init_pipewire_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

// --- The state machine's moves ----------------------------------------------------------------

void PipeWireOutput::Impl::apply(OutputEvent event) {
    // Needs the loop lock, which `close` takes and PipeWire holds during loop callbacks. The state
    // is stored before the actions run, because a nested `apply` starts from it.
    const OutputStep step = next_state(state, event, has_picture);
    state = step.next;
    report->set_state(state);
    if (event == OutputEvent::Failed && (step.actions & kArmRetry) != 0) {
        // Only a fresh loss counts here; a failed retry also arms the timer but must not touch the
        // pacing.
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
    // A refused stream is handled as a loss. Right after a reconnection the source was up for less
    // than kSettledMs, so the count goes on: 1 ms before the first retry, 50 ms before the next.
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

// --- The output's end: the state machine stopped, the loop and its sources gone ---------------

void PipeWireOutput::Impl::close() {
    // A null loop means never created or already closed, so a second call does nothing.
    if (loop == nullptr) {
        return;
    }
    pw_thread_loop_lock(loop);
    // Comes before the timers are destroyed, since closing the connection still disarms them.
    apply(OutputEvent::Stop);
    if (repeat_timer != nullptr) {
        // The data loop's timer must go on that loop's own thread. The `true` makes the call wait,
        // so the pointer can be cleared afterwards.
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
    // Stopping joins the loop thread, which may need the lock to finish, so it is released first.
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    // The context uses the loop, so it goes before it.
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
    // `exchange` returns the old value, so setting the same state again, as each failed retry does
    // with Lost, notifies nobody.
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
    // Held during the call: once `set_observer` returns, the previous observer is no longer
    // running. An observer must not call `set_observer` itself, as the mutex is not recursive.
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

    // The loop thread is already running, so sources are added under its lock. They keep the raw
    // `Impl` pointer, which stays valid when the `unique_ptr` is moved.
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

void PipeWireOutput::publish(const FrameRows& rows) { impl_->hand_over(rows); }

std::shared_ptr<OutputReport> PipeWireOutput::report() const { return impl_->report; }

}  // namespace pelmora::syphon_framework
