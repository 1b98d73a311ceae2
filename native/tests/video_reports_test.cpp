// The reports behind the status line: each one wakes the line, from whichever thread, and the
// listener's stamps reach the clock with the very pictures the publisher puts on air.
#include "video_reports.hpp"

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
bool woken(const VideoReports& reports, int wait_ms = 0) {
    pollfd p{reports.wake_fd(), POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN) != 0;
}

// What the line does on waking: reads the descriptor empty.
void drain(const VideoReports& reports) {
    std::uint64_t count = 0;
    (void)!::read(reports.wake_fd(), &count, sizeof count);
}

std::string text_now(const VideoReports& reports) { return video_status(reports.read(monotonic_ns()).snapshot).text; }

const char* const kNobody = "Vídeo publicado como «Pelmora»: ningún programa lo toma.";

struct ReportCase {
    const char* name;
    void (*report)(VideoReports&);
    const char* text;  // what the line says after it, from a published source nobody takes
};

void start_publisher(VideoReports& reports) {
    auto server = Server::create(kSourceName, kFrameWidth, kFrameHeight);
    ASSERT_TRUE(server.has_value());
    reports.publisher_started(server->watch());
}

// Every report there is. A report added later belongs here too; it can only change what the
// line reads through the same path as these.
const ReportCase kReports[] = {
    {"listener_bound", [](VideoReports& s) { s.listener_bound(true); }, kNobody},
    {"listener_bind_failed", [](VideoReports& s) { s.listener_bound(false); },
     "Sin vídeo: otro programa ocupa el puerto 45300. Anota los números cantados, cierra ese programa y vuelve a abrir "
     "Pelmora."},
    {"publisher_started", [](VideoReports& s) { start_publisher(s); }, kNobody},
    {"publisher_failed_no_pipewire", [](VideoReports& s) { s.publisher_failed(SyphonError::ServerCreationFailed); },
     "Sin vídeo: PipeWire no estaba en marcha al abrir Pelmora. Anota los números cantados, inicia PipeWire y vuelve a "
     "abrir Pelmora."},
    {"publisher_failed_no_library", [](VideoReports& s) { s.publisher_failed(SyphonError::FrameworkUnavailable); },
     "Sin vídeo: falta la biblioteca de vídeo de Pelmora (Syphon). Anota los números cantados y vuelve a instalar "
     "Pelmora."},
    {"publisher_ended", [](VideoReports& s) { s.publisher_ended(); },
     "Sin vídeo: la fuente «Pelmora» se ha retirado. Anota los números cantados y vuelve a abrir Pelmora."},
    {"first_picture_out", [](VideoReports& s) { s.picture_out(PictureStamp{}); }, kNobody},
    {"picture_out", [](VideoReports& s) { s.picture_out(PictureStamp{1, monotonic_ns()}); }, kNobody},
    {"output_changed", [](VideoReports& s) { s.output_changed(); }, kNobody},
    {"change_sent", [](VideoReports& s) { s.change_sent(); }, kNobody},
    {"display_reloading", [](VideoReports& s) { s.display_reloading(true); },
     "Recargando la página del vídeo tras un fallo: el vídeo mantiene el último tablero."},
    {"display_loaded", [](VideoReports& s) { s.display_reloading(false); }, kNobody},
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class Report : public ::testing::TestWithParam<ReportCase> {
protected:
    testing::RecordingServerClass server_class_;  // outlives the reports and their watch
    VideoReports reports_;
};

TEST_P(Report, WakesTheLine) {
    ASSERT_GE(reports_.wake_fd(), 0);
    reports_.listener_bound(true);
    start_publisher(reports_);
    drain(reports_);
    ASSERT_FALSE(woken(reports_));

    GetParam().report(reports_);
    EXPECT_TRUE(woken(reports_));
    EXPECT_EQ(text_now(reports_), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, Report, ::testing::ValuesIn(kReports),
                         [](const ::testing::TestParamInfo<ReportCase>& row) { return std::string(row.param.name); });

// Each report from another thread, as the threads make them: the line is woken with nobody
// looking in between.
TEST(VideoReports, AReportFromAnotherThreadWakesTheLine) {
    for (const ReportCase& c : kReports) {
        testing::RecordingServerClass server_class;
        VideoReports reports;
        std::thread([&] { c.report(reports); }).join();
        EXPECT_TRUE(woken(reports)) << c.name;
    }
}

// The whole way of a start without PipeWire: the publisher thread fails to create its source
// and the line, woken, reads the failure, with nothing else happening.
TEST(VideoReports, APublisherThatCannotStartWakesTheLine) {
    testing::RecordingServerClass refusing(/*fail_init=*/true);
    auto reports = std::make_shared<VideoReports>();
    reports->listener_bound(true);
    drain(*reports);
    auto [sender, receiver] = make_frame_channel();
    ::testing::internal::CaptureStderr();
    std::thread publisher(
        [rx = std::move(receiver), reports]() mutable { run_frame_publisher(std::move(rx), 50ms, reports); });
    EXPECT_TRUE(woken(*reports, 5000));
    publisher.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to start Syphon Server: ServerCreationFailed\n");
    const VideoStatus status = video_status(reports->read(monotonic_ns()).snapshot);
    EXPECT_EQ(status.text,
              "Sin vídeo: PipeWire no estaba en marcha al abrir Pelmora. Anota los números cantados, inicia PipeWire y "
              "vuelve a abrir Pelmora.");
    EXPECT_EQ(status.mark, shell::StatusMark::Act);
}

// The listener stamps each whole picture it puts into the channel: the next number, and when
// its header had been read; a half-sent picture goes nowhere.
TEST(VideoReports, TheListenerStampsThePictureThePublisherGets) {
    std::uint64_t last_number = 0;
    for (const bool whole : {true, true, false}) {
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

        auto [tx, rx] = make_frame_channel();
        const std::int64_t before = monotonic_ns();
        handle_connection(std::move(served), std::move(tx));
        const std::int64_t after = monotonic_ns();
        auto queued = rx.recv();
        if (!whole) {
            EXPECT_FALSE(queued.has_value());
            continue;
        }
        ASSERT_TRUE(queued.has_value());
        EXPECT_EQ(queued->bytes.size(), body.size());
        EXPECT_GT(queued->stamp.number, last_number) << "each picture taken has a number of its own, in order";
        last_number = queued->stamp.number;
        EXPECT_GE(queued->stamp.began_ns, before);
        EXPECT_LE(queued->stamp.began_ns, after);
    }
}

// Through the reports: a picture on air answers the changes sent before its upload began, and
// the publisher's own first picture, which no upload brought, answers none.
TEST(VideoReports, APictureAnswersTheChangesSentBeforeItsUploadBegan) {
    constexpr std::int64_t kLate = BehindClock::kLimitNs + 1;
    VideoReports reports;
    reports.listener_bound(true);
    reports.publisher_failed(SyphonError::ServerCreationFailed);  // the text aside

    const std::int64_t before = monotonic_ns();
    reports.change_sent();
    const std::int64_t sent = monotonic_ns();
    const PictureStamp older{1, before};
    const PictureStamp newer{2, sent + 1};
    ASSERT_TRUE(reports.read(sent).turns_late_at_ns.has_value());

    reports.picture_out(PictureStamp{});
    EXPECT_TRUE(reports.read(sent + kLate).snapshot.behind) << "the first picture, which no upload brought";
    reports.picture_out(older);
    EXPECT_TRUE(reports.read(sent + kLate).snapshot.behind) << "a picture begun before the change";
    reports.picture_out(newer);
    EXPECT_FALSE(reports.read(sent + kLate).snapshot.behind);
    EXPECT_FALSE(reports.read(sent + kLate).turns_late_at_ns.has_value());
}

// The block cache hands a dropped picture's block to the next upload: the picture that goes on
// air answers with its own stamp, whatever block its bytes lie in.
TEST(VideoReports, ABufferUsedAgainCarriesItsNewStamp) {
    constexpr std::int64_t kLate = BehindClock::kLimitNs + 1;
    VideoReports reports;
    auto [tx, rx] = make_frame_channel();
    {
        Picture dropped{ByteBuffer(kFrameBytes), PictureStamp{1, monotonic_ns()}};
    }  // dropped before the air
    reports.change_sent();
    const std::int64_t sent = monotonic_ns();
    ASSERT_FALSE(tx.send(Picture{ByteBuffer(kFrameBytes), PictureStamp{2, sent + 1}}).has_value());
    auto out = rx.recv();
    ASSERT_TRUE(out.has_value());
    reports.picture_out(out->stamp);
    EXPECT_FALSE(reports.read(sent + kLate).snapshot.behind);
}

}  // namespace
}  // namespace pelmora
