// The latency benchmark's video consumer: a plain PipeWire client that links to a video
// source through the session manager (as pipewiresrc target-object=... does) and, for every
// frame, writes one line to standard output:
//
//   F <arrival, CLOCK_REALTIME ns> <RRGGBBAA of each probe point, in the order given>
//
// Nothing else happens between the buffer's arrival and that line: no conversion, no copy
// of the picture through a pipe. With --last-frame FILE, the newest frame's pixels (rows of
// width x 4 bytes) are kept, and written to FILE on SIGUSR1, followed by the line "D" on
// standard output, so that the last picture can still be checked in full.
//
//   latency_video_probe [--target NAME] [--last-frame FILE] X,Y [X,Y ...]
//
// Stops on SIGTERM or SIGINT, and when the source goes away. "S <state>" lines on standard
// error follow the stream.
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "pipewire_params.hpp"

namespace {

constexpr std::uint32_t kWidth = 1230;
constexpr std::uint32_t kHeight = 1440;

struct Point {
    std::uint32_t x;
    std::uint32_t y;
};

struct Probe {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    std::vector<Point> points;
    // Set on the main loop when the format is fixed, read on the data thread.
    std::atomic<std::uint32_t> width{0};
    std::atomic<std::uint32_t> height{0};
    bool streamed = false;
    std::string last_frame_path;
    std::mutex last_frame_mutex;           // filled on the data thread, written out on the main loop
    std::vector<std::uint8_t> last_frame;  // rows without padding; empty until a frame came
    std::string line;
};

std::int64_t realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void on_process(void* data) {
    auto* self = static_cast<Probe*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
    if (buffer == nullptr)
        return;
    // The arrival: taken first, before anything else is done with the buffer.
    const std::int64_t at = realtime_ns();
    const spa_data& block = buffer->buffer->datas[0];
    const auto* base = static_cast<const std::uint8_t*>(block.data);
    const std::uint32_t width = self->width.load();
    const std::uint32_t height = self->height.load();
    const std::uint32_t stride = block.chunk->stride > 0 ? static_cast<std::uint32_t>(block.chunk->stride) : width * 4;
    const std::size_t size = block.chunk->size;
    if (base != nullptr && width > 0) {
        base += block.chunk->offset;
        char text[40];
        self->line.assign("F ");
        self->line += std::to_string(at);
        for (const Point& p : self->points) {
            const std::size_t at_byte = std::size_t{p.y} * stride + std::size_t{p.x} * 4;
            if (p.x < width && p.y < height && at_byte + 4 <= size) {
                std::snprintf(text, sizeof text, " %02x%02x%02x%02x", base[at_byte], base[at_byte + 1],
                              base[at_byte + 2], base[at_byte + 3]);
            } else {
                std::snprintf(text, sizeof text, " -");
            }
            self->line += text;
        }
        self->line += '\n';
        write_all(STDOUT_FILENO, self->line.data(), self->line.size());
        if (!self->last_frame_path.empty() && size >= std::size_t{stride} * height) {
            std::lock_guard lock(self->last_frame_mutex);
            const std::size_t row = std::size_t{width} * 4;
            self->last_frame.resize(row * height);
            for (std::uint32_t y = 0; y < height; ++y) {
                std::memcpy(self->last_frame.data() + y * row, base + std::size_t{y} * stride, row);
            }
        }
    }
    pw_stream_queue_buffer(self->stream, buffer);
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Probe*>(data);
    if (param == nullptr || id != SPA_PARAM_Format)
        return;
    const auto format = pelmora::syphon_framework::parse_video_format(param);
    if (format && format->format == SPA_VIDEO_FORMAT_RGBA) {
        self->width = format->width;
        self->height = format->height;
    }
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Probe*>(data);
    std::fprintf(stderr, "S %s%s%s\n", pw_stream_state_as_string(state), error ? " " : "", error ? error : "");
    if (state == PW_STREAM_STATE_STREAMING)
        self->streamed = true;
    // The source went away (or never could be linked): nothing more will come.
    if (state == PW_STREAM_STATE_ERROR || (self->streamed && state == PW_STREAM_STATE_UNCONNECTED)) {
        pw_main_loop_quit(self->loop);
    }
}

void on_stop_signal(void* data, int) { pw_main_loop_quit(static_cast<Probe*>(data)->loop); }

// Written whole under a temporary name first, so that a reader never sees half a frame.
void on_dump_signal(void* data, int) {
    auto* self = static_cast<Probe*>(data);
    if (self->last_frame_path.empty())
        return;
    const std::string partial = self->last_frame_path + ".part";
    bool written = false;
    {
        std::lock_guard lock(self->last_frame_mutex);
        if (FILE* out = std::fopen(partial.c_str(), "wb")) {
            written = std::fwrite(self->last_frame.data(), 1, self->last_frame.size(), out) == self->last_frame.size();
            written = std::fclose(out) == 0 && written;
        }
    }
    written = written && std::rename(partial.c_str(), self->last_frame_path.c_str()) == 0;
    if (!written)
        std::fprintf(stderr, "latency_video_probe: cannot write %s\n", self->last_frame_path.c_str());
    write_all(STDOUT_FILENO, written ? "D\n" : "D -\n", written ? 2 : 4);
}

bool parse_point(const char* text, Point& out) {
    unsigned x = 0;
    unsigned y = 0;
    char end = 0;
    if (std::sscanf(text, "%u,%u%c", &x, &y, &end) != 2)
        return false;
    out = {x, y};
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: latency_video_probe [--target NAME] [--last-frame FILE] X,Y [X,Y ...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Probe probe;
    std::string target = "Pelmora";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--target" && i + 1 < argc) {
            target = argv[++i];
        } else if (arg == "--last-frame" && i + 1 < argc) {
            probe.last_frame_path = argv[++i];
        } else {
            Point p{};
            if (!parse_point(argv[i], p))
                return usage();
            probe.points.push_back(p);
        }
    }

    pw_init(nullptr, nullptr);
    probe.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(probe.loop);
    pw_loop_add_signal(loop, SIGINT, on_stop_signal, &probe);
    pw_loop_add_signal(loop, SIGTERM, on_stop_signal, &probe);
    pw_loop_add_signal(loop, SIGUSR1, on_dump_signal, &probe);

    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = on_state_changed;
        e.param_changed = on_param_changed;
        e.process = on_process;
        return e;
    }();
    // A camera-like capture stream, linked by the session manager to the named node.
    probe.stream = pw_stream_new_simple(
        loop, "pelmora-latency-probe",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                          PW_KEY_TARGET_OBJECT, target.c_str(), nullptr),
        &events, &probe);
    if (probe.stream == nullptr) {
        std::fprintf(stderr, "latency_video_probe: no stream (is PipeWire running?)\n");
        return 1;
    }
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    // Changes only, as they come: the source's variable-rate entry.
    const spa_pod* format = pelmora::syphon_framework::video_format(
        &builder, pelmora::syphon_framework::kVariableRateFormat, kWidth, kHeight);
    // RT_PROCESS: the process callback runs on PipeWire's data thread itself, with no hop to
    // the main loop in between.
    const int connected =
        pw_stream_connect(probe.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                       PW_STREAM_FLAG_RT_PROCESS),
                          &format, 1);
    if (connected < 0) {
        std::fprintf(stderr, "latency_video_probe: cannot connect: %s\n", std::strerror(-connected));
        return 1;
    }
    pw_main_loop_run(probe.loop);

    pw_stream_disconnect(probe.stream);
    pw_stream_destroy(probe.stream);
    pw_main_loop_destroy(probe.loop);
    pw_deinit();

    return 0;
}
