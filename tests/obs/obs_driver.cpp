// OBS Studio's PipeWire camera source run headless: libobs with its OpenGL renderer on X11/EGL,
// the "linux-pipewire" module, and one "Video Capture Device (PipeWire)" source
// (pipewire-camera-source) alone on the canvas, driven by the calls OBS's Properties window
// makes. Commands come on standard input, one a line; each answer ends with a line "done" (or
// "error <why>"). OBS's own log goes to standard error, one line a message: "obs <level>: <text>".
//
//   obs_driver [--fps N/D] [--canvas WxH]
//       The canvas (OBS's Settings > Video: base and output resolution, common FPS value);
//       1230x1440 at 30/1 unless given. OBS rounds the output width down to a multiple of 4.
//
// Commands:
//   lists             The Properties window opened now: every property, then the entries of
//                     each list. "property <name>\t<label>\t<type>" and
//                     "item <name>\t<index>\t<label>\t<value>[\tdisabled]" (a JSON value on one line).
//   choose NAME I     The operator picks entry I of the list NAME in that window: the setting
//                     takes its value, the list's callback runs, the source is updated.
//   set NAME VALUE    The setting NAME given VALUE as a scene collection could hold it, not
//                     through a list (a string, or an integer for an integer list).
//   grab PATH         The canvas as OBS last rendered it (its main texture, BGRA on OpenGL),
//                     read back as raw RGBA, rows top first, written to PATH. "grab <w> <h> <frames taken>".
//   output PATH       The next picture of OBS's video output (what it streams and records),
//                     RGBA at the output size, to PATH. "output <w> <h>".
//   count             Frames the camera source has taken from PipeWire: "frames <n> at <ms>"
//                     (ms: since the driver started), the shortest and longest gap between two
//                     since the last count, and the last frame's form:
//                     "gaps <min ms> <max ms>", "frame <obs video format> <w>x<h> linesize <l>".
//   rendered          OBS's own counts: "rendered <total frames> lagged <lagged frames>".
//   updates           How often the source has asked the window to read its properties again
//                     (a device found or gone): "updates <n>". The camera source adds its devices
//                     on PipeWire's thread, into the table the lists are read from, and only then
//                     asks: OBS's window reads them after the asking, and so should its caller.
//   quit              The source is released (its PipeWire stream closes) and the driver ends.
//
// The camera source hands every picture it takes from PipeWire to obs_source_output_video; this
// program defines that function itself (exported, so the module's call lands here), counts the
// picture and passes it on to libobs's own.
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>
#include <obs-nix-platform.h>
#include <obs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kModuleBinary = "/usr/lib/x86_64-linux-gnu/obs-plugins/linux-pipewire.so";
constexpr const char* kModuleData = "/usr/share/obs/obs-plugins/linux-pipewire";
constexpr const char* kSourceId = "pipewire-camera-source";
constexpr auto kOutputWait = std::chrono::seconds(10);

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const std::int64_t kStartNs = now_ns();

// --- The pictures the source takes ------------------------------------------------------------

struct FrameCount {
    std::mutex mutex;
    std::uint64_t frames = 0;
    std::int64_t last_ns = 0;
    std::int64_t gap_min_ns = std::numeric_limits<std::int64_t>::max();
    std::int64_t gap_max_ns = 0;
    int format = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t linesize = 0;
};

FrameCount& frame_count() {
    static FrameCount count;
    return count;
}

void note_frame(const obs_source_frame& frame) {
    FrameCount& count = frame_count();
    const std::int64_t now = now_ns();
    std::lock_guard guard(count.mutex);
    if (count.frames > 0) {
        const std::int64_t gap = now - count.last_ns;
        count.gap_min_ns = std::min(count.gap_min_ns, gap);
        count.gap_max_ns = std::max(count.gap_max_ns, gap);
    }
    ++count.frames;
    count.last_ns = now;
    count.format = frame.format;
    count.width = frame.width;
    count.height = frame.height;
    count.linesize = frame.linesize[0];
}

// --- OBS's log --------------------------------------------------------------------------------

const char* level_name(int level) {
    switch (level) {
        case LOG_ERROR:
            return "error";
        case LOG_WARNING:
            return "warning";
        case LOG_INFO:
            return "info";
        default:
            return "debug";
    }
}

void log_line(int level, const char* format, va_list args, void* /*param*/) {
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    std::fprintf(stderr, "obs %s: %s\n", level_name(level), text);
    std::fflush(stderr);
}

// --- Answers ----------------------------------------------------------------------------------

void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A value on one line: the JSON OBS keeps in a list entry spans several.
std::string one_line(const char* text) {
    std::string out;
    bool space = false;
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r' || *c == '\t' || *c == ' ') {
            space = !out.empty();
            continue;
        }
        if (space) {
            out += ' ';
            space = false;
        }
        out += *c;
    }
    return out;
}

const char* type_name(obs_property_type type) {
    switch (type) {
        case OBS_PROPERTY_LIST:
            return "list";
        case OBS_PROPERTY_GROUP:
            return "group";
        case OBS_PROPERTY_BOOL:
            return "bool";
        case OBS_PROPERTY_INT:
            return "int";
        case OBS_PROPERTY_FLOAT:
            return "float";
        default:
            return "other";
    }
}

std::string item_value(obs_property_t* property, std::size_t index) {
    switch (obs_property_list_format(property)) {
        case OBS_COMBO_FORMAT_INT:
            return std::to_string(obs_property_list_item_int(property, index));
        case OBS_COMBO_FORMAT_STRING:
            return one_line(obs_property_list_item_string(property, index));
        case OBS_COMBO_FORMAT_FLOAT:
            return std::to_string(obs_property_list_item_float(property, index));
        default:
            return "?";
    }
}

void print_properties(obs_properties_t* properties) {
    for (obs_property_t* p = obs_properties_first(properties); p != nullptr;) {
        const char* name = obs_property_name(p);
        const obs_property_type type = obs_property_get_type(p);
        say(std::string("property ") + name + "\t" + one_line(obs_property_description(p)) + "\t" + type_name(type));
        if (type == OBS_PROPERTY_LIST) {
            const std::size_t count = obs_property_list_item_count(p);
            for (std::size_t i = 0; i < count; ++i) {
                say(std::string("item ") + name + "\t" + std::to_string(i) + "\t" +
                    one_line(obs_property_list_item_name(p, i)) + "\t" + item_value(p, i) +
                    (obs_property_list_item_disabled(p, i) ? "\tdisabled" : ""));
            }
        }
        if (!obs_property_next(&p)) {
            break;
        }
    }
}

// --- The source and the canvas ----------------------------------------------------------------

std::atomic<std::uint64_t> g_updates{0};

void on_update_properties(void* /*data*/, calldata_t* /*params*/) { ++g_updates; }

struct Driver {
    obs_source_t* source = nullptr;
    GMainLoop* loop = nullptr;
    std::string input;

    // The video output's next picture, for `output`.
    std::mutex output_mutex;
    bool output_wanted = false;
    bool output_taken = false;
    std::vector<std::uint8_t> output_picture;
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
};

void on_output_frame(void* param, video_data* frame) {
    auto* driver = static_cast<Driver*>(param);
    std::lock_guard guard(driver->output_mutex);
    if (!driver->output_wanted || driver->output_taken) {
        return;
    }
    const std::size_t row = std::size_t{driver->output_width} * 4;
    driver->output_picture.resize(row * driver->output_height);
    for (std::uint32_t y = 0; y < driver->output_height; ++y) {
        std::memcpy(driver->output_picture.data() + y * row, frame->data[0] + std::size_t{y} * frame->linesize[0], row);
    }
    driver->output_taken = true;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

// The main texture holds the canvas as last rendered; the graphics context is OBS's own
// render thread's between frames, so the read-back waits for it.
std::string grab(const std::string& path) {
    std::vector<std::uint8_t> picture;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string problem;
    obs_enter_graphics();
    if (gs_texture_t* texture = obs_get_main_texture()) {
        width = gs_texture_get_width(texture);
        height = gs_texture_get_height(texture);
        const gs_color_format format = gs_texture_get_color_format(texture);
        if (format != GS_RGBA && format != GS_BGRA) {
            problem = "the main texture's format is " + std::to_string(format);
        } else if (gs_stagesurf_t* stage = gs_stagesurface_create(width, height, format)) {
            gs_stage_texture(stage, texture);
            std::uint8_t* data = nullptr;
            std::uint32_t linesize = 0;
            if (gs_stagesurface_map(stage, &data, &linesize)) {
                const std::size_t row = std::size_t{width} * 4;
                picture.resize(row * height);
                for (std::uint32_t y = 0; y < height; ++y) {
                    std::memcpy(picture.data() + y * row, data + std::size_t{y} * linesize, row);
                }
                gs_stagesurface_unmap(stage);
                if (format == GS_BGRA) {
                    for (std::size_t i = 0; i < picture.size(); i += 4) {
                        std::swap(picture[i], picture[i + 2]);
                    }
                }
            } else {
                problem = "the staging surface does not map";
            }
            gs_stagesurface_destroy(stage);
        } else {
            problem = "no staging surface";
        }
    } else {
        problem = "nothing rendered yet";
    }
    obs_leave_graphics();
    if (!problem.empty()) {
        return problem;
    }
    if (!write_file(path, picture)) {
        return "cannot write " + path;
    }
    std::uint64_t frames = 0;
    {
        std::lock_guard guard(frame_count().mutex);
        frames = frame_count().frames;
    }
    say("grab " + std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(frames));
    return {};
}

std::string grab_output(Driver& driver, const std::string& path) {
    obs_video_info video{};
    obs_get_video_info(&video);
    {
        std::lock_guard guard(driver.output_mutex);
        driver.output_wanted = true;
        driver.output_taken = false;
        driver.output_width = video.output_width;
        driver.output_height = video.output_height;
    }
    video_scale_info conversion{};
    conversion.format = VIDEO_FORMAT_RGBA;
    conversion.width = video.output_width;
    conversion.height = video.output_height;
    conversion.range = VIDEO_RANGE_FULL;
    conversion.colorspace = VIDEO_CS_SRGB;
    obs_add_raw_video_callback(&conversion, on_output_frame, &driver);
    const auto deadline = std::chrono::steady_clock::now() + kOutputWait;
    bool taken = false;
    while (!taken && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard guard(driver.output_mutex);
        taken = driver.output_taken;
    }
    obs_remove_raw_video_callback(on_output_frame, &driver);
    std::lock_guard guard(driver.output_mutex);
    driver.output_wanted = false;
    if (!taken) {
        return "no output picture within 10 s";
    }
    if (!write_file(path, driver.output_picture)) {
        return "cannot write " + path;
    }
    say("output " + std::to_string(driver.output_width) + " " + std::to_string(driver.output_height));
    return {};
}

std::string count() {
    FrameCount& c = frame_count();
    std::lock_guard guard(c.mutex);
    const double at_ms = static_cast<double>(now_ns() - kStartNs) / 1e6;
    char line[256];
    std::snprintf(line, sizeof line, "frames %llu at %.1f", static_cast<unsigned long long>(c.frames), at_ms);
    say(line);
    if (c.gap_max_ns > 0) {
        std::snprintf(line, sizeof line, "gaps %.2f %.2f", static_cast<double>(c.gap_min_ns) / 1e6,
                      static_cast<double>(c.gap_max_ns) / 1e6);
        say(line);
    }
    if (c.frames > 0) {
        say("frame " + std::to_string(c.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
            " linesize " + std::to_string(c.linesize));
    }
    c.gap_min_ns = std::numeric_limits<std::int64_t>::max();
    c.gap_max_ns = 0;
    return {};
}

// The window's lists as they are now, or after the operator's choice of entry `index`
// of `name` (or, with `value`, the setting given that value outright).
std::string properties_command(Driver& driver, const std::string& name, const std::string* index,
                               const std::string* value) {
    obs_properties_t* properties = obs_source_properties(driver.source);
    std::string problem;
    if (index != nullptr || value != nullptr) {
        obs_property_t* property = obs_properties_get(properties, name.c_str());
        obs_data_t* settings = obs_source_get_settings(driver.source);
        if (property == nullptr || obs_property_get_type(property) != OBS_PROPERTY_LIST) {
            problem = "no list " + name;
        } else {
            const bool integer = obs_property_list_format(property) == OBS_COMBO_FORMAT_INT;
            if (index != nullptr) {
                const std::size_t i = std::strtoul(index->c_str(), nullptr, 10);
                if (i >= obs_property_list_item_count(property)) {
                    problem = name + " has no entry " + *index;
                } else if (integer) {
                    obs_data_set_int(settings, name.c_str(), obs_property_list_item_int(property, i));
                } else {
                    obs_data_set_string(settings, name.c_str(), obs_property_list_item_string(property, i));
                }
            } else if (integer) {
                obs_data_set_int(settings, name.c_str(), std::strtoll(value->c_str(), nullptr, 10));
            } else {
                obs_data_set_string(settings, name.c_str(), value->c_str());
            }
            if (problem.empty()) {
                // As the window does on a change: the list's own callback, then the update.
                obs_property_modified(property, settings);
                obs_source_update(driver.source, settings);
            }
        }
        obs_data_release(settings);
    }
    if (problem.empty()) {
        print_properties(properties);
    }
    obs_properties_destroy(properties);
    return problem;
}

void run_command(Driver& driver, const std::string& line) {
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const std::size_t second = rest.find(' ');
    const std::string name = rest.substr(0, second);
    const std::string argument = second == std::string::npos ? "" : rest.substr(second + 1);
    std::string problem;
    if (word == "lists") {
        problem = properties_command(driver, "", nullptr, nullptr);
    } else if (word == "choose" && !argument.empty()) {
        problem = properties_command(driver, name, &argument, nullptr);
    } else if (word == "set" && second != std::string::npos) {
        problem = properties_command(driver, name, nullptr, &argument);
    } else if (word == "grab" && !rest.empty()) {
        problem = grab(rest);
    } else if (word == "output" && !rest.empty()) {
        problem = grab_output(driver, rest);
    } else if (word == "count") {
        problem = count();
    } else if (word == "rendered") {
        say("rendered " + std::to_string(obs_get_total_frames()) + " lagged " +
            std::to_string(obs_get_lagged_frames()));
    } else if (word == "updates") {
        say("updates " + std::to_string(g_updates.load()));
    } else if (word == "quit") {
        g_main_loop_quit(driver.loop);
        return;
    } else {
        problem = "unknown command: " + line;
    }
    say(problem.empty() ? "done" : "error " + problem);
}

gboolean on_input(gint fd, GIOCondition /*condition*/, gpointer data) {
    auto* driver = static_cast<Driver*>(data);
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {  // the caller has gone: end as for quit
        g_main_loop_quit(driver->loop);
        return G_SOURCE_REMOVE;
    }
    driver->input.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = driver->input.find('\n')) != std::string::npos;) {
        const std::string line = driver->input.substr(0, end);
        driver->input.erase(0, end + 1);
        if (!line.empty()) {
            run_command(*driver, line);
        }
    }
    return G_SOURCE_CONTINUE;
}

bool parse_pair(const char* text, char separator, std::uint32_t& a, std::uint32_t& b) {
    char* end = nullptr;
    a = static_cast<std::uint32_t>(std::strtoul(text, &end, 10));
    if (end == nullptr || *end != separator) {
        return false;
    }
    b = static_cast<std::uint32_t>(std::strtoul(end + 1, &end, 10));
    return end != nullptr && *end == '\0' && a > 0 && b > 0;
}

}  // namespace

// The camera source's pictures pass here on their way into libobs (see the top of this file).
extern "C" void obs_source_output_video(obs_source_t* source, const obs_source_frame* frame) {
    using Real = void (*)(obs_source_t*, const obs_source_frame*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "obs_source_output_video"));
    if (frame != nullptr) {
        note_frame(*frame);
    }
    real(source, frame);
}

int main(int argc, char** argv) {
    std::uint32_t fps_num = 30;
    std::uint32_t fps_den = 1;
    std::uint32_t width = 1230;
    std::uint32_t height = 1440;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fps" && i + 1 < argc && parse_pair(argv[i + 1], '/', fps_num, fps_den)) {
            ++i;
        } else if (arg == "--canvas" && i + 1 < argc && parse_pair(argv[i + 1], 'x', width, height)) {
            ++i;
        } else {
            std::fprintf(stderr, "usage: %s [--fps N/D] [--canvas WxH]\n", argv[0]);
            return 2;
        }
    }
    if (dlsym(RTLD_NEXT, "obs_source_output_video") == nullptr) {
        std::fprintf(stderr, "obs_driver: libobs's obs_source_output_video not found\n");
        return 1;
    }
    base_set_log_handler(log_line, nullptr);

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "obs_driver: no X display\n");
        return 1;
    }
    obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
    obs_set_nix_platform_display(display);
    if (!obs_startup("en-US", nullptr, nullptr)) {
        std::fprintf(stderr, "obs_driver: obs_startup failed\n");
        return 1;
    }
    obs_video_info video{};
    video.graphics_module = "libobs-opengl";
    video.fps_num = fps_num;
    video.fps_den = fps_den;
    video.base_width = width;
    video.base_height = height;
    video.output_width = width;
    video.output_height = height;
    video.output_format = VIDEO_FORMAT_RGBA;
    video.gpu_conversion = true;
    video.colorspace = VIDEO_CS_SRGB;
    video.range = VIDEO_RANGE_FULL;
    video.scale_type = OBS_SCALE_BICUBIC;
    if (const int result = obs_reset_video(&video); result != OBS_VIDEO_SUCCESS) {
        std::fprintf(stderr, "obs_driver: obs_reset_video failed (%d)\n", result);
        return 1;
    }
    obs_audio_info audio{48000, SPEAKERS_STEREO};
    obs_reset_audio(&audio);

    obs_module_t* module = nullptr;
    if (const int result = obs_open_module(&module, kModuleBinary, kModuleData); result != MODULE_SUCCESS) {
        std::fprintf(stderr, "obs_driver: %s does not open (%d)\n", kModuleBinary, result);
        return 1;
    }
    if (!obs_init_module(module)) {
        std::fprintf(stderr, "obs_driver: %s does not load\n", kModuleBinary);
        return 1;
    }
    obs_post_load_modules();

    Driver driver;
    driver.source = obs_source_create(kSourceId, "Bingo", nullptr, nullptr);
    if (driver.source == nullptr) {
        std::fprintf(stderr, "obs_driver: this OBS has no %s\n", kSourceId);
        return 3;
    }
    signal_handler_connect(obs_source_get_signal_handler(driver.source), "update_properties", on_update_properties,
                           nullptr);
    obs_set_output_source(0, driver.source);
    obs_get_video_info(&video);
    say(std::string("obs ") + obs_get_version_string() + " canvas " + std::to_string(video.base_width) + "x" +
        std::to_string(video.base_height) + " output " + std::to_string(video.output_width) + "x" +
        std::to_string(video.output_height) + " fps " + std::to_string(video.fps_num) + "/" +
        std::to_string(video.fps_den));

    // GLib's default context is where the camera portal's D-Bus replies arrive, as in OBS's
    // own main loop.
    driver.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &driver);
    g_main_loop_run(driver.loop);

    obs_set_output_source(0, nullptr);
    obs_source_release(driver.source);
    obs_wait_for_destroy_queue();  // the source's stream is closed by then
    say("bye");
    // OBS 30.2.3 sometimes aborts in obs_shutdown while its camera code closes its PipeWire
    // connection; everything asked has been answered, and the process's end closes it too.
    std::fflush(stderr);
    _exit(0);
}
