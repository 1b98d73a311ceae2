// A camera client that behaves as OBS Studio's "Video Capture Device (PipeWire)" source does:
// it lists a node's formats by that source's rules, chooses one, connects asking for exactly
// that pixel format, size and rate, and counts the pictures. It can also play a stuck program
// that never gives a buffer back.
//
//   camera_client list <node name>
//       One line per EnumFormat entry: "entry <i> <format> <w>x<h> rates <n/d>,..." for an entry
//       the menu shows (its rates without the default), "skip <i> <reason>" for one it leaves
//       out. Exits 1 when the node is not found, 3 when nothing is listed.
//   camera_client take <node name> [--rate N/D] [--seconds S] [--raw FD] [--hold]
//       Chooses the first listed entry and its highest rate (or N/D), connects with that
//       fixed format and prints "format <format> <w>x<h> rate <n/d>" once negotiated, then
//       "frames <count>" every second and at the end. --raw writes each picture to FD as
//       packed rows of width x 4 bytes (as the source reads them, ignoring the stride);
//       --hold keeps every buffer it gets (a program that never gives one back) and prints
//       "held <count>" as they come.
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A rate as a numerator over a denominator; the default 0/1 doubles as the mark for "no rate
// asked" in main.
struct Fraction {
    std::uint32_t num = 0;
    std::uint32_t denom = 1;
};

// One format the node offers, filled by read_entry. An entry that reaches Client::listed has at
// least one rate, which main relies on when it takes rates.front().
struct Entry {
    std::uint32_t format = 0;
    spa_rectangle size{};
    std::vector<Fraction> rates;  // as the menu shows them: the default left out
};

// The nullptr for other formats is also the test read_entry uses to reject an entry, so adding a
// case here widens what the menu lists.
const char* format_name(std::uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_RGBA:
            return "RGBA";
        case SPA_VIDEO_FORMAT_BGRA:
            return "BGRA";
        case SPA_VIDEO_FORMAT_RGBx:
            return "RGBx";
        case SPA_VIDEO_FORMAT_BGRx:
            return "BGRx";
        case SPA_VIDEO_FORMAT_YUY2:
            return "YUY2";
        case SPA_VIDEO_FORMAT_UYVY:
            return "UYVY";
        case SPA_VIDEO_FORMAT_I420:
            return "I420";
        case SPA_VIDEO_FORMAT_NV12:
            return "NV12";
        default:
            return nullptr;
    }
}

// A single value of `type`: the property itself, or a choice of None.
const spa_pod* single_value(const spa_pod* pod, std::uint32_t type) {
    std::uint32_t n = 0;
    std::uint32_t choice = 0;
    const spa_pod* values = spa_pod_get_values(pod, &n, &choice);
    // spa_pod_get_values unwraps a choice and reports a plain value as a choice of None with n =
    // 1. A size given as a range or an enumeration therefore fails here, even when it names a
    // single alternative.
    if (values == nullptr || n < 1 || choice != SPA_CHOICE_None || values->type != type) {
        return nullptr;
    }
    return values;
}

// The source's rules: raw video, a pixel format it knows, one fixed size, a rate that is one
// value or an enumeration (whose first value, the default, the menu leaves out). The reason
// when the entry is left out.
std::string read_entry(const spa_pod* param, Entry& entry) {
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw) {
        return "not raw video";
    }
    // The cast relies on the parse above, which fails unless param is an object of the Format
    // type.
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* format = spa_pod_object_find_prop(object, nullptr, SPA_FORMAT_VIDEO_format);
    const spa_pod_prop* size = spa_pod_object_find_prop(object, nullptr, SPA_FORMAT_VIDEO_size);
    const spa_pod_prop* rate = spa_pod_object_find_prop(object, nullptr, SPA_FORMAT_VIDEO_framerate);
    const spa_pod* format_value = format != nullptr ? single_value(&format->value, SPA_TYPE_Id) : nullptr;
    if (format_value == nullptr || spa_pod_get_id(format_value, &entry.format) < 0 ||
        format_name(entry.format) == nullptr) {
        return "unknown pixel format";
    }
    const spa_pod* size_value = size != nullptr ? single_value(&size->value, SPA_TYPE_Rectangle) : nullptr;
    if (size_value == nullptr || spa_pod_get_rectangle(size_value, &entry.size) < 0) {
        return "no fixed size";
    }
    if (rate == nullptr) {
        return "no frame rate";
    }
    std::uint32_t n = 0;
    std::uint32_t choice = 0;
    const spa_pod* values = spa_pod_get_values(&rate->value, &n, &choice);
    if (values == nullptr || values->type != SPA_TYPE_Fraction || n < 1) {
        return "no frame rate";
    }
    // The values lie back to back after the pod's header. In a choice the first is the default and
    // the alternatives follow it.
    const auto* fractions = static_cast<const spa_fraction*>(SPA_POD_BODY_CONST(values));
    switch (choice) {
        case SPA_CHOICE_None:
            entry.rates.push_back({fractions[0].num, fractions[0].denom});
            return "";
        case SPA_CHOICE_Enum:
            // Starts at 1 to step over the default. An enumeration of 30/1, 30/1, 15/1 has n = 3
            // and gives the rates 30/1 and 15/1; the default is normally repeated among the
            // alternatives, so it still appears.
            for (std::uint32_t i = 1; i < n; ++i) {
                entry.rates.push_back({fractions[i].num, fractions[i].denom});
            }
            // An enumeration holding nothing but its default ends up with no rates and is refused,
            // which keeps the rates of a listed entry from being empty.
            return entry.rates.empty() ? "no frame rate" : "";
        case SPA_CHOICE_Range:
            return "Ranged framerates not supported";
        case SPA_CHOICE_Step:
            return "Stepped framerates not supported";
        default:
            return "unknown frame rate choice";
    }
}

// Compares by cross-multiplying, so nothing is lost to rounding: for 30/1 against 30000/1001 it
// tests 30 * 1001 = 30030 > 30000 * 1 = 30000, which is true. The 64-bit products cannot overflow
// from 32-bit factors. Equal rates give false.
bool higher(const Fraction& a, const Fraction& b) {
    return std::uint64_t{a.num} * b.denom > std::uint64_t{b.num} * a.denom;
}

// The state shared by the callbacks, each of which gets it as its data pointer. It lives on main's
// stack through both runs of the loop, and the spa_hook members are linked into PipeWire's
// listener lists, so the object must not be moved or copied once listeners are added.
struct Client {
    pw_main_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook core_listener{};
    pw_registry* registry = nullptr;
    spa_hook registry_listener{};
    pw_node* node = nullptr;
    spa_hook node_listener{};
    pw_stream* stream = nullptr;
    spa_hook stream_listener{};
    spa_source* tick = nullptr;

    std::string target;
    bool found = false;
    // Number of the latest pw_core_sync; on_core_done ignores an answer that carries another one.
    int sync_seq = 0;
    int phase = 0;  // 0: finding the node, 1: reading its formats, 2: done listing
    // Accepted entries in the order the node sent them; take connects with the front one.
    std::vector<Entry> listed;
    // One line of output for each EnumFormat entry, skipped ones included. They are kept until the
    // first loop run ends, because take does not print them.
    std::vector<std::string> lines;

    Fraction asked_rate;  // 0/1: the entry's highest
    int raw_fd = -1;
    bool hold = false;
    // With 0 there is no time limit, and the run lasts until a signal or a core error ends the
    // loop.
    int seconds = 0;
    int elapsed = 0;
    // Set by on_param_changed and read by on_process to work out how many bytes a picture has.
    spa_video_info_raw negotiated{};
    long frames = 0;
    // Buffers dequeued under --hold and not queued again, so the stream has that many fewer to
    // fill.
    std::vector<pw_buffer*> held;
    std::vector<std::uint8_t> row_buffer;
};

// Loops because write may take only part of the data, as it can on a pipe. A call interrupted by a
// signal is repeated from the same position.
void write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // main ignores SIGPIPE, so a closed pipe shows up here as -1 with EPIPE instead of killing
        // the process. Other write errors also end the program here with status 0, without main's
        // last count and cleanup.
        if (n <= 0) {
            std::exit(0);  // the reader is gone
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Runs once for each format the node reports. The index printed is the node's own, so listed and
// skipped entries share one numbering.
void on_node_param(void* data, int /*seq*/, uint32_t id, uint32_t index, uint32_t /*next*/, const spa_pod* param) {
    auto* self = static_cast<Client*>(data);
    if (id != SPA_PARAM_EnumFormat || param == nullptr) {
        return;
    }
    Entry entry;
    const std::string reason = read_entry(param, entry);
    // snprintf cuts a very long list of rates to fit the line; the entry stored in listed still
    // keeps them all.
    char line[512];
    if (!reason.empty()) {
        std::snprintf(line, sizeof line, "skip %u %s", index, reason.c_str());
    } else {
        std::string rates;
        for (const Fraction& rate : entry.rates) {
            rates += (rates.empty() ? "" : ",") + std::to_string(rate.num) + "/" + std::to_string(rate.denom);
        }
        std::snprintf(line, sizeof line, "entry %u %s %ux%u rates %s", index, format_name(entry.format),
                      entry.size.width, entry.size.height, rates.c_str());
        self->listed.push_back(entry);
    }
    self->lines.emplace_back(line);
}

const pw_node_events kNodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.param = on_node_param;
    return events;
}();

void on_global(void* data, uint32_t id, uint32_t /*permissions*/, const char* type, uint32_t /*version*/,
               const spa_dict* props) {
    auto* self = static_cast<Client*>(data);
    // The first node with the wanted name wins. Once found is set, later globals are passed over,
    // including those that appear while the stream runs.
    if (self->found || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr) {
        return;
    }
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    if (name == nullptr || self->target != name) {
        return;
    }
    self->found = true;
    self->node =
        static_cast<pw_node*>(pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    pw_node_add_listener(self->node, &self->node_listener, &kNodeEvents, self);
    // Asks for all the formats, from index 0 and without a filter. The request goes out before the
    // second sync of on_core_done, so that sync's answer marks the end of the list.
    pw_node_enum_params(self->node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = on_global;
    return events;
}();

// Drives the first loop run in two round trips. The first answer means the registry has announced
// the globals that existed; if the node was among them, a second sync waits for its formats.
// Without a match the loop ends after one trip and main reports the missing node.
void on_core_done(void* data, uint32_t id, int seq) {
    auto* self = static_cast<Client*>(data);
    if (id != PW_ID_CORE || seq != self->sync_seq) {
        return;
    }
    if (self->phase == 0 && self->found) {
        self->phase = 1;  // the node's answer comes before the next sync's
        self->sync_seq = pw_core_sync(self->core, PW_ID_CORE, 0);
    } else {
        self->phase = 2;
        pw_main_loop_quit(self->loop);
    }
}

void on_core_error(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
    std::fprintf(stderr, "error %u: %s (%s)\n", id, message, spa_strerror(res));
    // Errors on other objects are just printed; one on the core itself, such as a lost connection,
    // ends the loop, since no further answer could be counted on.
    if (id == PW_ID_CORE) {
        pw_main_loop_quit(static_cast<Client*>(data)->loop);
    }
}

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = on_core_done;
    events.error = on_core_error;
    return events;
}();

// --- take ---------------------------------------------------------------------------------------

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Client*>(data);
    // A null param means the format was cleared; negotiated then keeps its last value.
    if (id != SPA_PARAM_Format || param == nullptr) {
        return;
    }
    if (spa_format_video_raw_parse(param, &self->negotiated) < 0) {
        return;
    }
    std::printf("format %s %ux%u rate %u/%u\n", format_name(self->negotiated.format), self->negotiated.size.width,
                self->negotiated.size.height, self->negotiated.framerate.num, self->negotiated.framerate.denom);
    std::fflush(stdout);
    // Shared memory only, and the metadata the source asks for.
    std::array<std::uint8_t, 1024> storage{};
    // The pods are built inside storage and params points into it, so both must last until
    // pw_stream_update_params returns.
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
    // The data type is a mask with one bit per kind of memory: MemPtr is 1 and MemFd is 2, so the
    // value is 2 | 4 = 6. DMA-BUF is left out, because on_process reads pictures through a plain
    // pointer.
    std::array<const spa_pod*, 3> params = {
        static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
                                       SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region)))),
    };
    pw_stream_update_params(self->stream, params.data(), static_cast<uint32_t>(params.size()));
}

// The stream is connected without the real-time process flag, so this runs on the main loop like
// on_tick, and the two share frames without a lock. It also means that a slow reader of --raw
// holds up the whole loop.
void on_process(void* data) {
    auto* self = static_cast<Client*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
    if (buffer == nullptr) {
        return;
    }
    const spa_data& block = buffer->buffer->datas[0];
    // A buffer without data is not counted as a picture, but it is still held or given back below.
    if (block.data != nullptr && block.chunk->size > 0) {
        ++self->frames;
        // For 640x480 a row is 2560 bytes and the picture 1228800.
        const std::size_t row = std::size_t{self->negotiated.size.width} * 4;
        const std::size_t size = row * self->negotiated.size.height;
        const std::size_t offset = block.chunk->offset % block.maxsize;
        // Keeps the write inside the mapped block. A picture that does not fit is counted but not
        // written.
        if (self->raw_fd >= 0 && offset + size <= block.maxsize) {
            write_all(self->raw_fd, static_cast<const std::uint8_t*>(block.data) + offset, size);
        }
    }
    if (self->hold) {
        self->held.push_back(buffer);
        std::printf("held %zu\n", self->held.size());
        std::fflush(stdout);
        return;
    }
    pw_stream_queue_buffer(self->stream, buffer);
}

// Goes to stderr so that stdout carries only the lines a test reads. An error state is reported
// here without ending the loop.
void on_state_changed(void* /*data*/, pw_stream_state /*old*/, pw_stream_state state, const char* error) {
    std::fprintf(stderr, "stream %s%s%s\n", pw_stream_state_as_string(state), error != nullptr ? ": " : "",
                 error != nullptr ? error : "");
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = on_state_changed;
    events.param_changed = on_param_changed;
    events.process = on_process;
    return events;
}();

void on_tick(void* data, uint64_t /*expirations*/) {
    auto* self = static_cast<Client*>(data);
    std::printf("frames %ld\n", self->frames);
    std::fflush(stdout);
    // With --seconds 3 the third tick prints its count and then quits, after which main prints the
    // final one. elapsed does not advance when there is no limit.
    if (self->seconds > 0 && ++self->elapsed >= self->seconds) {
        pw_main_loop_quit(self->loop);
    }
}

// The loop delivers the signal as an ordinary callback rather than in a signal handler, so main
// goes on to print the final count and clean up.
void on_signal(void* data, int /*signal*/) { pw_main_loop_quit(static_cast<Client*>(data)->loop); }

// Leaves out untouched on failure. "30" is refused because both numbers are needed; "0/1" is
// accepted and has the same effect as leaving --rate out.
bool parse_fraction(const char* text, Fraction& out) {
    unsigned num = 0;
    unsigned denom = 0;
    if (std::sscanf(text, "%u/%u", &num, &denom) != 2 || denom == 0) {
        return false;
    }
    out = {num, denom};
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: camera_client list <node>\n"
                 "       camera_client take <node> [--rate N/D] [--seconds S] [--raw FD] [--hold]\n");
    return 2;
}

}  // namespace

// Runs the loop twice: first to find the node and read its formats, which is all that list needs,
// then for take to receive pictures until the time is up, a signal comes or the core fails. Exit
// status 2 means wrong usage, 1 no daemon, node or connection, and 3 that no entry was listed.
int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string mode = argv[1];
    Client client;
    client.target = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc) {
            if (!parse_fraction(argv[++i], client.asked_rate)) {
                return usage();
            }
        } else if (arg == "--seconds" && i + 1 < argc) {
            client.seconds = std::atoi(argv[++i]);
        } else if (arg == "--raw" && i + 1 < argc) {
            client.raw_fd = std::atoi(argv[++i]);
        } else if (arg == "--hold") {
            client.hold = true;
        } else {
            return usage();
        }
    }
    if (mode != "list" && mode != "take") {
        return usage();
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);

    pw_init(&argc, &argv);
    client.loop = pw_main_loop_new(nullptr);
    client.context = pw_context_new(pw_main_loop_get_loop(client.loop), nullptr, 0);
    client.core = pw_context_connect(client.context, nullptr, 0);
    if (client.core == nullptr) {
        std::fprintf(stderr, "no PipeWire daemon\n");
        return 1;
    }
    pw_core_add_listener(client.core, &client.core_listener, &kCoreEvents, &client);
    client.registry = pw_core_get_registry(client.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(client.registry, &client.registry_listener, &kRegistryEvents, &client);
    // Sent after the registry request, so its answer comes once the existing globals have been
    // announced.
    client.sync_seq = pw_core_sync(client.core, PW_ID_CORE, 0);
    pw_main_loop_run(client.loop);

    if (!client.found) {
        std::fprintf(stderr, "no node \"%s\"\n", client.target.c_str());
        return 1;
    }
    if (mode == "list") {
        for (const std::string& line : client.lines) {
            std::printf("%s\n", line.c_str());
        }
        return client.listed.empty() ? 3 : 0;
    }
    if (client.listed.empty()) {
        std::fprintf(stderr, "nothing to choose: %zu entries, none listed\n", client.lines.size());
        return 3;
    }

    // The operator's choice: the first listed entry and its highest rate.
    const Entry& chosen = client.listed.front();
    Fraction rate = client.asked_rate;
    // A rate given with --rate is used as it is, without looking for it among the entry's rates; a
    // node that does not offer it will fail to agree on a format.
    if (rate.num == 0) {
        rate = chosen.rates.front();
        for (const Fraction& r : chosen.rates) {
            if (higher(r, rate)) {
                rate = r;
            }
        }
    }
    // The target property names the node, so autoconnect links to it and not to the default
    // camera. pw_stream_new takes ownership of these properties.
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                          PW_KEY_TARGET_OBJECT, client.target.c_str(), nullptr);
    client.stream = pw_stream_new(client.core, "camera-client", props);
    pw_stream_add_listener(client.stream, &client.stream_listener, &kStreamEvents, &client);
    std::array<std::uint8_t, 1024> storage{};
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
    spa_rectangle size = chosen.size;
    spa_fraction framerate = SPA_FRACTION(rate.num, rate.denom);
    // Every property is a single value, not a choice, so negotiation can settle on exactly this
    // format or on none.
    const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(chosen.format),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&framerate)));
    std::printf("chose %s %ux%u rate %u/%u\n", format_name(chosen.format), size.width, size.height, rate.num,
                rate.denom);
    // MAP_BUFFERS has PipeWire map the shared memory, which gives on_process a usable data
    // pointer.
    if (pw_stream_connect(client.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                          &format, 1) < 0) {
        std::fprintf(stderr, "could not connect\n");
        return 1;
    }
    pw_loop* loop = pw_main_loop_get_loop(client.loop);
    client.tick = pw_loop_add_timer(loop, on_tick, &client);
    timespec second{1, 0};
    // First expiry after one second, then every second; false makes the time relative to now.
    pw_loop_update_timer(loop, client.tick, &second, &second, false);
    pw_loop_add_signal(loop, SIGINT, on_signal, &client);
    pw_loop_add_signal(loop, SIGTERM, on_signal, &client);
    pw_main_loop_run(client.loop);
    std::printf("frames %ld\n", client.frames);

    // The stream and the proxies belong to the core's connection, so they go before it; the
    // context and then the loop they ran on come last.
    pw_stream_destroy(client.stream);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(client.node));
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(client.registry));
    pw_core_disconnect(client.core);
    pw_context_destroy(client.context);
    pw_main_loop_destroy(client.loop);
    pw_deinit();
    return 0;
}
