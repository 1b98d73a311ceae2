// Frame output benchmark (not a test): what Server::send_frame costs for one 1230 x 1440
// picture through to the PipeWire buffer, against two plain copies of the same bytes into
// touched memory, and how long a pushed picture takes to reach a consumer.
//
// Run inside a PipeWire session with a session manager: bench/syphon/run.sh does that.
#include <pipewire/pipewire.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "pipewire_params.hpp"
#include "server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 1230;
constexpr std::uint32_t kHeight = 1440;
// Widening the first factor makes the whole product a std::size_t: 7,084,800 bytes.
constexpr std::size_t kFrame = std::size_t{kWidth} * kHeight * 4;
// The server is created under this name and the consumer targets it, so both must use the same
// constant to be linked.
constexpr const char* kName = "PelmoraBench";

// Push and arrival times both come from this clock, which is what allows them to be subtracted
// across threads.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// CPU time this process has used so far, in milliseconds.
double cpu_ms() {
    rusage usage{};
    // RUSAGE_SELF adds up all threads of the process, so the consumer's loop is counted along with
    // the server's work.
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

// A consumer in this process: links to the source through the session manager and notes
// when each picture (numbered in its first 8 bytes) arrives.
struct Consumer {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    // Guards arrival, which the loop's thread fills while main reads it.
    std::mutex mutex;
    std::vector<std::int64_t> arrival;  // by picture number; 0 = not seen
    std::atomic<bool> streaming{false};

    static void on_process(void* data) {
        auto* self = static_cast<Consumer*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
        if (buffer == nullptr) {
            return;
        }
        // Taken before the copy and the lock, so that waiting for main does not count as latency.
        const std::int64_t at = now_ns();
        spa_data& block = buffer->buffer->datas[0];
        if (block.data != nullptr && block.chunk->size >= 8) {
            std::uint64_t number = 0;
            std::memcpy(&number, static_cast<const std::uint8_t*>(block.data) + block.chunk->offset, 8);
            std::lock_guard lock(self->mutex);
            // Only the first arrival counts. The source may send a picture again, and a later copy
            // would otherwise replace the real time. The bounds check ignores numbers outside the
            // run.
            if (number < self->arrival.size() && self->arrival[number] == 0) {
                self->arrival[number] = at;
            }
        }
        // Reached on every path that dequeued a buffer, even one without usable data; a buffer
        // kept back would be lost to the stream.
        pw_stream_queue_buffer(self->stream, buffer);
    }

    static void on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
        static_cast<Consumer*>(data)->streaming = state == PW_STREAM_STATE_STREAMING;
    }

    bool start(std::size_t pictures) {
        // Sized before the loop's thread exists, so no callback can meet a vector that is still
        // being filled.
        arrival.assign(pictures, 0);
        loop = pw_thread_loop_new("bench-consumer", nullptr);
        context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        pw_thread_loop_start(loop);
        // From here the loop runs on its own thread, so the PipeWire calls below need its lock.
        pw_thread_loop_lock(loop);
        core = pw_context_connect(context, nullptr, 0);
        if (core == nullptr) {
            pw_thread_loop_unlock(loop);
            return false;
        }
        // Static because the listener keeps a pointer to this table long after start() has
        // returned.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = &Consumer::on_process;
            e.state_changed = &Consumer::on_state;
            return e;
        }();
        stream = pw_stream_new(core, "bench-consumer",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, kName, nullptr));
        pw_stream_add_listener(stream, &listener, &events, this);
        std::array<std::uint8_t, 1024> storage{};
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
        // Changes only: the source's variable-rate entry.
        const spa_pod* format = pelmora::syphon_framework::video_format(
            &builder, pelmora::syphon_framework::kVariableRateFormat, kWidth, kHeight);
        pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                          &format, 1);
        pw_thread_loop_unlock(loop);
        return true;
    }

    void stop() {
        pw_thread_loop_lock(loop);
        if (stream != nullptr) {
            // Removed first, so that disconnecting does not call back into this object.
            spa_hook_remove(&listener);
            pw_stream_disconnect(stream);
            pw_stream_destroy(stream);
        }
        if (core != nullptr) {
            pw_core_disconnect(core);
        }
        // The lock has to be released before stopping: stop waits for the loop's thread, which
        // needs the lock to finish. Only then can the context go, and after it the loop it was
        // built on.
        pw_thread_loop_unlock(loop);
        pw_thread_loop_stop(loop);
        pw_context_destroy(context);
        pw_thread_loop_destroy(loop);
    }
};

// The floor: two plain copies of a frame into memory that has been written before.
struct TwoCopies {
    // Filling both vectors at construction touches their pages, which keeps first-touch costs out
    // of the timed copies.
    std::vector<std::uint8_t> first = std::vector<std::uint8_t>(kFrame, 1);
    std::vector<std::uint8_t> second = std::vector<std::uint8_t>(kFrame, 2);
    double run_ms(const std::vector<std::uint8_t>& source) {
        const auto start = Clock::now();
        std::memcpy(first.data(), source.data(), kFrame);
        std::memcpy(second.data(), first.data(), kFrame);
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // A volatile read of the result keeps the optimizer from dropping the copies as unused.
        volatile std::uint8_t sink = second[kFrame / 2];
        (void)sink;
        return took;
    }
};

}  // namespace

int main() {
    pw_init(nullptr, nullptr);
    constexpr int kRounds = 200;

    auto server = pelmora::Server::create(kName, kWidth, kHeight);
    if (!server.has_value()) {
        std::fprintf(stderr, "no server: %s\n", std::string(pelmora::to_string(server.error())).c_str());
        return 1;
    }
    std::vector<std::uint8_t> frame(kFrame, 0x40);
    // Picture 0 is sent before any consumer exists, so its arrival time shows how soon a late
    // consumer gets the current picture.
    std::uint64_t number = 0;
    std::memcpy(frame.data(), &number, 8);
    server->send_frame(frame);

    std::this_thread::sleep_for(300ms);  // the source runs before anyone takes it
    Consumer consumer;
    const std::int64_t consumer_started = now_ns();
    // One slot for picture 0 and one for each of the rounds, 201 in all.
    if (!consumer.start(kRounds + 1)) {
        std::fprintf(stderr, "consumer could not connect\n");
        return 1;
    }
    const auto deadline = Clock::now() + 10s;
    while (!consumer.streaming && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (!consumer.streaming) {
        std::fprintf(stderr, "consumer never linked\n");
        return 1;
    }
    std::this_thread::sleep_for(500ms);  // past the re-sends that follow a new link
    // Stays at -1 if picture 0 never arrived.
    double late_ms = -1;
    {
        std::lock_guard lock(consumer.mutex);
        if (consumer.arrival[0] != 0) {
            late_ms = static_cast<double>(consumer.arrival[0] - consumer_started) / 1e6;
        }
    }
    // This thread sleeps through the interval, so the difference is what the other threads use
    // while no new picture is pushed.
    const double idle_before = cpu_ms();
    std::this_thread::sleep_for(3s);
    const double idle_cpu = cpu_ms() - idle_before;

    // Each round measures the floor and then send_frame, so both see the same machine.
    TwoCopies two_copies;
    std::vector<double> floor_times;
    std::vector<double> send_ms;
    std::vector<std::int64_t> pushed(kRounds + 1, 0);
    for (int i = 1; i <= kRounds; ++i) {
        floor_times.push_back(two_copies.run_ms(frame));
        number = static_cast<std::uint64_t>(i);
        std::memcpy(frame.data(), &number, 8);
        // The last byte changes too, so each picture differs from the one before at both ends.
        frame[kFrame - 1] = static_cast<std::uint8_t>(i);
        // Noted before send_frame, so the latency includes the time spent in that call.
        pushed[i] = now_ns();
        const auto start = Clock::now();
        server->send_frame(frame);
        send_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(20ms);  // pictures change now and then, not in a stream
    }
    // Gives the last pictures time to arrive; those still missing after this count as lost.
    std::this_thread::sleep_for(200ms);
    const double floor = percentile(floor_times, 0.5);

    std::vector<double> latency_ms;
    int lost = 0;
    {
        // The consumer is still running here, so its callback may want the same vector.
        std::lock_guard lock(consumer.mutex);
        for (int i = 1; i <= kRounds; ++i) {
            if (consumer.arrival[i] == 0) {
                ++lost;
            } else {
                latency_ms.push_back(static_cast<double>(consumer.arrival[i] - pushed[i]) / 1e6);
            }
        }
    }
    consumer.stop();

    const double send_p50 = percentile(send_ms, 0.5);
    std::printf("frames: %d of %zu bytes\n", kRounds, kFrame);
    std::printf("late consumer: current picture %.1f ms after it connected (goal < 1000, aim 100)\n", late_ms);
    std::printf("CPU of this process while nothing changed for 3 s: %.1f ms\n", idle_cpu);
    std::printf("send_frame p50 %.3f ms, p95 %.3f ms\n", send_p50, percentile(send_ms, 0.95));
    std::printf("floor (two plain copies) p50 %.3f ms\n", floor);
    std::printf("ratio send_frame / floor: %.2f (goal <= 1.5)\n", send_p50 / floor);
    // Percentiles and the maximum need at least one value, so a run in which every picture was
    // lost takes the other branch.
    if (!latency_ms.empty()) {
        std::printf("push to consumer p50 %.2f ms, p95 %.2f ms, max %.2f ms (goal p50 <= 5 ms); not received: %d\n",
                    percentile(latency_ms, 0.5), percentile(latency_ms, 0.95),
                    *std::max_element(latency_ms.begin(), latency_ms.end()), lost);
    } else {
        std::printf("no picture reached the consumer\n");
    }
    return 0;
}
