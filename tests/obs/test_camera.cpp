// A plain camera for the OBS checks: a PipeWire video source with one fixed format (YUY2 at
// the size given, 30/1 as a single value) that sends a new picture every 1/30 s by the clock,
// whoever takes it, and takes a new negotiation as any camera does (GStreamer's pipewiresink
// ends with "all buffers have been removed" when OBS's camera source renegotiates, which it
// does for each Resolution and Frame Rate chosen).
//
//   test_camera <node name> <width>x<height>
//
// Runs until SIGTERM or SIGINT. Prints "format <w>x<h> <num>/<denom>" for each negotiation.
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::uint32_t kRateNum = 30;
constexpr std::uint64_t kFrameNs = 1'000'000'000ULL / kRateNum;  // 33,333,333 ns: 30.0000003 a second

struct Camera {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_source* timer = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t sequence = 0;
};

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* camera = static_cast<Camera*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) {
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) {
        return;
    }
    std::printf("format %ux%u %u/%u\n", info.size.width, info.size.height, info.framerate.num, info.framerate.denom);
    std::fflush(stdout);
    const auto stride = static_cast<int32_t>(camera->width * 2);
    std::array<std::uint8_t, 512> storage{};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(stride * static_cast<int32_t>(camera->height)), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))))};
    pw_stream_update_params(camera->stream, params, 1);
}

// A grey picture whose brightness moves with each frame.
void on_process(void* data) {
    auto* camera = static_cast<Camera*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(camera->stream);
    if (buffer == nullptr) {
        return;
    }
    spa_data& block = buffer->buffer->datas[0];
    const std::uint32_t size = camera->width * 2 * camera->height;
    if (block.data != nullptr && block.maxsize >= size) {
        std::memset(block.data, static_cast<int>(16 + camera->sequence % 200), size);
        block.chunk->offset = 0;
        block.chunk->size = size;
        block.chunk->stride = static_cast<int32_t>(camera->width * 2);
    } else {
        block.chunk->size = 0;
    }
    ++camera->sequence;
    pw_stream_queue_buffer(camera->stream, buffer);
}

void on_timer(void* data, uint64_t /*expirations*/) {
    auto* camera = static_cast<Camera*>(data);
    if (pw_stream_get_state(camera->stream, nullptr) == PW_STREAM_STATE_STREAMING) {
        pw_stream_trigger_process(camera->stream);
    }
}

const pw_stream_events kEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.param_changed = on_param_changed;
    events.process = on_process;
    return events;
}();

void on_signal(void* data, int /*signal*/) { pw_main_loop_quit(static_cast<Camera*>(data)->loop); }

}  // namespace

int main(int argc, char** argv) {
    Camera camera;
    if (argc != 3 || std::sscanf(argv[2], "%ux%u", &camera.width, &camera.height) != 2 || camera.width == 0 ||
        camera.height == 0) {
        std::fprintf(stderr, "usage: %s <node name> <width>x<height>\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    pw_init(&argc, &argv);
    camera.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(camera.loop);
    pw_loop_add_signal(loop, SIGINT, on_signal, &camera);
    pw_loop_add_signal(loop, SIGTERM, on_signal, &camera);
    camera.stream = pw_stream_new_simple(
        loop, name.c_str(),
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                          PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION,
                          name.c_str(), nullptr),
        &kEvents, &camera);

    std::array<std::uint8_t, 512> storage{};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
    spa_rectangle size = SPA_RECTANGLE(camera.width, camera.height);
    spa_fraction rate = SPA_FRACTION(kRateNum, 1);
    const spa_pod* formats[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_YUY2), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate)))};
    if (pw_stream_connect(camera.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), formats,
                          1) < 0) {
        std::fprintf(stderr, "test_camera: the stream does not connect\n");
        return 1;
    }
    // Every 1/30 s by the clock: the timer's period is exact to the nanosecond.
    camera.timer = pw_loop_add_timer(loop, on_timer, &camera);
    timespec first{0, static_cast<long>(kFrameNs)};
    timespec period{0, static_cast<long>(kFrameNs)};
    pw_loop_update_timer(loop, camera.timer, &first, &period, false);

    pw_main_loop_run(camera.loop);
    pw_stream_destroy(camera.stream);
    pw_main_loop_destroy(camera.loop);
    pw_deinit();
    return 0;
}
