// The reports behind the status line: each one wakes the line, from whichever thread, and the
// listener's time stamps reach the clock through the very buffer the publisher puts on air.
#include "video_sources.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "frame_channel.hpp"
#include "frame_publisher.hpp"
#include "frame_receiver.hpp"
#include "server.hpp"
#include "syphon_test_support.hpp"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

// Whether the line has been woken since it last read its descriptor; waits up to `wait_ms`.
bool woken(const VideoSources& sources, int wait_ms = 0) {
    pollfd p{sources.wake_fd(), POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN) != 0;
}

// What the line does on waking: reads the descriptor empty.
void drain(const VideoSources& sources) {
    std::uint64_t count = 0;
    (void)!::read(sources.wake_fd(), &count, sizeof count);
}

std::string text_now(const VideoSources& sources) { return video_status(sources.read(monotonic_ns()).snapshot).text; }

const char* const kNobody = "Vídeo publicado como «Pelmora»: ningún programa lo toma.";

struct ReportCase {
    const char* name;
    void (*report)(VideoSources&);
    const char* text;  // what the line says after it, from a published source nobody takes
};

void start_publisher(VideoSources& sources) {
    auto server = Server::create(kSourceName, kFrameWidth, kFrameHeight);
    ASSERT_TRUE(server.has_value());
    sources.publisher_started(server->watch());
}

// Every report there is. A report added later belongs here too; it can only change what the
// line reads through the same path as these.
const ReportCase kReports[] = {
    {"listener_bound", [](VideoSources& s) { s.listener_bound(true); }, kNobody},
    {"listener_bind_failed", [](VideoSources& s) { s.listener_bound(false); },
     "Sin vídeo: otro programa ocupa el puerto 45300. Ciérralo y vuelve a abrir Pelmora."},
    {"picture_received", [](VideoSources& s) { s.picture_received(&s, monotonic_ns()); }, kNobody},
    {"publisher_started", [](VideoSources& s) { start_publisher(s); }, kNobody},
    {"publisher_failed_no_pipewire", [](VideoSources& s) { s.publisher_failed(SyphonError::ServerCreationFailed); },
     "Sin vídeo: PipeWire no estaba en marcha al abrir Pelmora. Inicia PipeWire y vuelve a abrir Pelmora."},
    {"publisher_failed_no_library", [](VideoSources& s) { s.publisher_failed(SyphonError::FrameworkUnavailable); },
     "Sin vídeo: falta la biblioteca de vídeo de Pelmora (Syphon). Vuelve a instalar Pelmora."},
    {"publisher_ended", [](VideoSources& s) { s.publisher_ended(); },
     "Sin vídeo: la fuente «Pelmora» se ha retirado. Vuelve a abrir Pelmora."},
    {"first_picture_out", [](VideoSources& s) { s.picture_out(); }, kNobody},
    {"picture_out", [](VideoSources& s) { s.picture_out(&s); }, kNobody},
    {"output_changed", [](VideoSources& s) { s.output_changed(); }, kNobody},
    {"change_sent", [](VideoSources& s) { s.change_sent(); }, kNobody},
    {"display_reloading", [](VideoSources& s) { s.display_reloading(true); },
     "Recargando la página del vídeo tras un fallo: el vídeo mantiene el último tablero."},
    {"display_loaded", [](VideoSources& s) { s.display_reloading(false); }, kNobody},
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class Report : public ::testing::TestWithParam<ReportCase> {
protected:
    testing::RecordingServerClass server_class_;  // outlives the sources and their watch
    VideoSources sources_;
};

TEST_P(Report, WakesTheLine) {
    ASSERT_GE(sources_.wake_fd(), 0);
    sources_.listener_bound(true);
    start_publisher(sources_);
    drain(sources_);
    ASSERT_FALSE(woken(sources_));

    GetParam().report(sources_);
    EXPECT_TRUE(woken(sources_));
    EXPECT_EQ(text_now(sources_), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, Report, ::testing::ValuesIn(kReports),
                         [](const ::testing::TestParamInfo<ReportCase>& row) { return std::string(row.param.name); });

// Each report from another thread, as the threads make them: the line is woken with nobody
// looking in between.
TEST(VideoSources, AReportFromAnotherThreadWakesTheLine) {
    for (const ReportCase& c : kReports) {
        testing::RecordingServerClass server_class;
        VideoSources sources;
        std::thread([&] { c.report(sources); }).join();
        EXPECT_TRUE(woken(sources)) << c.name;
    }
}

// The whole way of a start without PipeWire: the publisher thread fails to create its source
// and the line, woken, reads the failure, with nothing else happening.
TEST(VideoSources, APublisherThatCannotStartWakesTheLine) {
    testing::RecordingServerClass refusing(/*fail_init=*/true);
    auto sources = std::make_shared<VideoSources>();
    sources->listener_bound(true);
    drain(*sources);
    auto [sender, receiver] = make_frame_channel();
    ::testing::internal::CaptureStderr();
    std::thread publisher(
        [rx = std::move(receiver), sources]() mutable { run_frame_publisher(std::move(rx), 50ms, sources); });
    EXPECT_TRUE(woken(*sources, 5000));
    publisher.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to start Syphon Server: ServerCreationFailed\n");
    const VideoStatus status = video_status(sources->read(monotonic_ns()).snapshot);
    EXPECT_EQ(status.text,
              "Sin vídeo: PipeWire no estaba en marcha al abrir Pelmora. Inicia PipeWire y vuelve a abrir Pelmora.");
    EXPECT_EQ(status.level, StatusLevel::Act);
}

// The listener reports each whole picture with the buffer that goes into the channel, stamped
// when its header had been read; a half-sent picture is not reported.
TEST(VideoSources, TheListenerStampsTheBufferThePublisherGets) {
    for (const bool whole : {true, false}) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Socket client(fds[0]);
        Socket served(fds[1]);
        const std::string body(4096, 'x');
        std::string request =
            "POST / HTTP/1.1\r\nHost: 127.0.0.1:45300\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!whole) {
            request.resize(request.size() - 1);
        }
        ASSERT_TRUE(client.write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}));
        ::shutdown(client.fd(), SHUT_WR);

        const void* stamped = nullptr;
        std::int64_t began = 0;
        auto [tx, rx] = make_frame_channel();
        const std::int64_t before = monotonic_ns();
        handle_connection(std::move(served), std::move(tx), [&](const void* picture, std::int64_t began_ns) {
            stamped = picture;
            began = began_ns;
        });
        const std::int64_t after = monotonic_ns();
        auto queued = rx.recv();
        if (!whole) {
            EXPECT_FALSE(queued.has_value());
            EXPECT_EQ(stamped, nullptr);
            continue;
        }
        ASSERT_TRUE(queued.has_value());
        EXPECT_EQ(stamped, queued->data());
        EXPECT_GE(began, before);
        EXPECT_LE(began, after);
    }
}

// Through the sources: a picture on air answers the changes sent before its upload began, and
// a picture with no stamp (the first, or one whose stamp was lost) answers none.
TEST(VideoSources, APictureAnswersTheChangesSentBeforeItsUploadBegan) {
    constexpr std::int64_t kLate = BehindClock::kLimitNs + 1;
    int older = 0;
    int newer = 0;
    VideoSources sources;
    sources.listener_bound(true);
    sources.publisher_failed(SyphonError::ServerCreationFailed);  // the text aside

    const std::int64_t before = monotonic_ns();
    sources.change_sent();
    const std::int64_t sent = monotonic_ns();
    sources.picture_received(&older, before);
    sources.picture_received(&newer, sent + 1);
    ASSERT_TRUE(sources.read(sent).turns_late_at_ns.has_value());

    sources.picture_out();
    EXPECT_TRUE(sources.read(sent + kLate).snapshot.behind) << "the first picture, which no upload brought";
    sources.picture_out(&older);
    EXPECT_TRUE(sources.read(sent + kLate).snapshot.behind) << "a picture begun before the change";
    sources.picture_out(&newer);
    EXPECT_FALSE(sources.read(sent + kLate).snapshot.behind);
    EXPECT_FALSE(sources.read(sent + kLate).turns_late_at_ns.has_value());
    EXPECT_GT(sources.last_picture_ns(), 0);
}

// A buffer used again for a newer picture carries the newer stamp.
TEST(VideoSources, ABufferUsedAgainCarriesItsNewStamp) {
    constexpr std::int64_t kLate = BehindClock::kLimitNs + 1;
    int buffer = 0;
    VideoSources sources;
    sources.picture_received(&buffer, monotonic_ns());  // dropped before the air
    sources.change_sent();
    const std::int64_t sent = monotonic_ns();
    sources.picture_received(&buffer, sent + 1);
    sources.picture_out(&buffer);
    EXPECT_FALSE(sources.read(sent + kLate).snapshot.behind);
}

}  // namespace
}  // namespace pelmora
