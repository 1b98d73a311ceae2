#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "status_line.hpp"

namespace pelmora {
namespace {

using L = ListenerState;
using P = PublisherState;

struct TextCase {
    const char* name;
    VideoSnapshot snapshot;
    const char* text;
};

VideoSnapshot published(std::uint32_t consumers) {
    VideoSnapshot s;
    s.listener = L::Listening;
    s.publisher = P::Publishing;
    s.consumers = consumers;
    return s;
}

VideoSnapshot with(VideoSnapshot s, void (*change)(VideoSnapshot&)) {
    change(s);
    return s;
}

const char* const kNobody = "Vídeo publicado como «Pelmora»: ningún programa lo toma.";
const char* const kOne = "Vídeo publicado como «Pelmora»: lo toma 1 programa.";
const char* const kLost = "PipeWire no responde: buscándolo de nuevo. El vídeo vuelve solo cuando PipeWire vuelva.";
const char* const kNoPipeWire =
    "Sin vídeo: PipeWire no estaba en marcha al abrir Pelmora. Inicie PipeWire y vuelva a abrir Pelmora.";
const char* const kPortTaken = "Sin vídeo: otro programa ocupa el puerto 45300. Ciérrelo y vuelva a abrir Pelmora.";
const char* const kReloading = "Recargando la página del vídeo tras un fallo: el vídeo mantiene el último tablero.";
const char* const kBehind = "Vídeo con retraso: un cambio enviado hace más de 2 s aún no ha salido.";
const char* const kStarting = "Preparando el vídeo…";

const TextCase kTextCases[] = {
    {"at_start", VideoSnapshot{}, kStarting},
    {"listening_publisher_not_yet", with(VideoSnapshot{}, [](VideoSnapshot& s) { s.listener = L::Listening; }),
     kStarting},
    {"publishing_listener_not_yet", with(published(0), [](VideoSnapshot& s) { s.listener = L::Starting; }), kStarting},
    {"nobody_takes_it", published(0), kNobody},
    {"one_consumer", published(1), kOne},
    {"two_consumers", published(2), "Vídeo publicado como «Pelmora»: lo toman 2 programas."},
    {"twelve_consumers", published(12), "Vídeo publicado como «Pelmora»: lo toman 12 programas."},
    {"pipewire_lost", with(published(1), [](VideoSnapshot& s) { s.output_connected = false; }), kLost},
    {"no_pipewire_at_start", with(published(0), [](VideoSnapshot& s) { s.publisher = P::NoPipeWire; }), kNoPipeWire},
    {"framework_missing", with(published(0), [](VideoSnapshot& s) { s.publisher = P::FrameworkMissing; }),
     "Sin vídeo: falta la biblioteca de vídeo de Pelmora (Syphon). Vuelva a instalar Pelmora."},
    {"source_withdrawn", with(published(0), [](VideoSnapshot& s) { s.publisher = P::Ended; }),
     "Sin vídeo: la fuente «Pelmora» se ha retirado. Vuelva a abrir Pelmora."},
    // The port is lost for the whole run: that outranks the publisher withdrawing its source
    // (which follows from it) and everything else.
    {"port_taken", with(published(0), [](VideoSnapshot& s) { s.listener = L::BindFailed; }), kPortTaken},
    {"port_taken_source_withdrawn",
     with(published(0),
          [](VideoSnapshot& s) {
              s.listener = L::BindFailed;
              s.publisher = P::Ended;
              s.behind = true;
          }),
     kPortTaken},
    {"port_taken_before_publisher", with(VideoSnapshot{}, [](VideoSnapshot& s) { s.listener = L::BindFailed; }),
     kPortTaken},
    {"display_reloading", with(published(1), [](VideoSnapshot& s) { s.display_reloading = true; }), kReloading},
    {"behind", with(published(1), [](VideoSnapshot& s) { s.behind = true; }), kBehind},
    {"behind_while_nobody_takes_it", with(published(0), [](VideoSnapshot& s) { s.behind = true; }), kBehind},
    // Being loaded again explains being behind; PipeWire gone explains both.
    {"reloading_and_behind",
     with(published(1),
          [](VideoSnapshot& s) {
              s.display_reloading = true;
              s.behind = true;
          }),
     kReloading},
    {"lost_reloading_behind",
     with(published(1),
          [](VideoSnapshot& s) {
              s.output_connected = false;
              s.display_reloading = true;
              s.behind = true;
          }),
     kLost},
    {"no_pipewire_and_behind",
     with(published(0),
          [](VideoSnapshot& s) {
              s.publisher = P::NoPipeWire;
              s.behind = true;
              s.display_reloading = true;
          }),
     kNoPipeWire},
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class StatusText : public testing::TestWithParam<TextCase> {};

TEST_P(StatusText, SaysWhatTheVideoDoes) { EXPECT_EQ(status_text(GetParam().snapshot), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, StatusText, testing::ValuesIn(kTextCases),
                         [](const testing::TestParamInfo<TextCase>& row) { return std::string(row.param.name); });

// Times in milliseconds for reading; the clock takes nanoseconds.
constexpr std::int64_t ms(std::int64_t v) { return v * 1'000'000; }

struct BehindCase {
    const char* name;
    std::vector<std::int64_t> changes_ms;  // when changes were sent
    std::int64_t last_picture_ms;          // the latest picture out (0: none)
    std::int64_t now_ms;
    bool behind;
};

const BehindCase kBehindCases[] = {
    {"nothing_sent", {}, 0, 10'000, false},
    {"change_just_sent", {1'000}, 0, 1'100, false},
    {"change_at_the_limit", {1'000}, 0, 3'000, false},
    {"change_past_the_limit", {1'000}, 0, 3'001, true},
    {"picture_after_the_change", {1'000}, 1'080, 9'000, false},
    {"picture_before_the_change", {1'000}, 900, 3'001, true},
    // A picture out after the first change answers it, not the second one sent after it.
    {"second_change_unanswered", {1'000, 1'500}, 1'100, 3'400, false},
    {"second_change_unanswered_past_the_limit", {1'000, 1'500}, 1'100, 3'501, true},
    {"several_answered_by_one_picture", {1'000, 1'010, 1'020}, 1'100, 9'000, false},
    // Changes keep coming while nothing goes out: the oldest one counts.
    {"stream_of_changes_none_out", {1'000, 1'900, 2'800}, 500, 3'100, true},
};

void PrintTo(const BehindCase& c, std::ostream* out) { *out << c.name; }

class Behind : public testing::TestWithParam<BehindCase> {};

TEST_P(Behind, OnlyWhenAChangeWaitsTooLong) {
    const BehindCase& c = GetParam();
    BehindClock clock;
    for (std::int64_t at : c.changes_ms) {
        clock.change_sent(ms(at));
    }
    EXPECT_EQ(clock.behind(ms(c.now_ms), ms(c.last_picture_ms)), c.behind);
}

INSTANTIATE_TEST_SUITE_P(Cases, Behind, testing::ValuesIn(kBehindCases),
                         [](const testing::TestParamInfo<BehindCase>& row) { return std::string(row.param.name); });

// Behind, then the picture goes out: no longer behind, and a later change starts its own count.
TEST(BehindClock, ClearsWhenThePictureGoesOut) {
    BehindClock clock;
    clock.change_sent(ms(1'000));
    EXPECT_TRUE(clock.behind(ms(4'000), 0));
    EXPECT_FALSE(clock.behind(ms(4'100), ms(4'050)));
    clock.change_sent(ms(5'000));
    EXPECT_FALSE(clock.behind(ms(6'900), ms(4'050)));
    EXPECT_TRUE(clock.behind(ms(7'100), ms(4'050)));
}

}  // namespace
}  // namespace pelmora
