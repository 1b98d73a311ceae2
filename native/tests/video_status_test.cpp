#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "status_text.hpp"

namespace pelmora {
namespace {

using L = ListenerState;
using P = PublisherState;

struct TextCase {
    const char* name;
    VideoSnapshot snapshot;
    const char* text;
    shell::StatusMark mark;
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
    "Sin vídeo: PipeWire no estaba en marcha al abrir Pelmora. Anota los números cantados, inicia PipeWire y vuelve a "
    "abrir Pelmora.";
const char* const kPortTaken =
    "Sin vídeo: otro programa ocupa el puerto 45300. Anota los números cantados, cierra ese programa y vuelve a abrir "
    "Pelmora.";
const char* const kReloading = "Recargando la página del vídeo tras un fallo: el vídeo mantiene el último tablero.";
const char* const kBehind = "Vídeo con retraso: un cambio enviado hace más de 2 s aún no ha salido.";
const char* const kStarting = "Preparando el vídeo…";
const char* const kHeld =
    "Vídeo publicado como «Pelmora»: un programa que lo toma no devuelve las imágenes y puede mostrarlo parado.";

constexpr shell::StatusMark kAct = shell::StatusMark::Act;
constexpr shell::StatusMark kPassing = shell::StatusMark::Passing;
constexpr shell::StatusMark kOk = shell::StatusMark::Ok;

const TextCase kTextCases[] = {
    {"at_start", VideoSnapshot{}, kStarting, kPassing},
    {"listening_publisher_not_yet", with(VideoSnapshot{}, [](VideoSnapshot& s) { s.listener = L::Listening; }),
     kStarting, kPassing},
    {"publishing_listener_not_yet", with(published(0), [](VideoSnapshot& s) { s.listener = L::Starting; }), kStarting,
     kPassing},
    {"nobody_takes_it", published(0), kNobody, kPassing},
    {"one_consumer", published(1), kOne, kOk},
    {"two_consumers", published(2), "Vídeo publicado como «Pelmora»: lo toman 2 programas.", kOk},
    {"twelve_consumers", published(12), "Vídeo publicado como «Pelmora»: lo toman 12 programas.", kOk},
    {"pipewire_lost", with(published(1), [](VideoSnapshot& s) { s.output_connected = false; }), kLost, kPassing},
    {"no_pipewire_at_start", with(published(0), [](VideoSnapshot& s) { s.publisher = P::NoPipeWire; }), kNoPipeWire,
     kAct},
    {"framework_missing", with(published(0), [](VideoSnapshot& s) { s.publisher = P::FrameworkMissing; }),
     "Sin vídeo: falta la biblioteca de vídeo de Pelmora (Syphon). Anota los números cantados y vuelve a instalar "
     "Pelmora.",
     kAct},
    {"source_withdrawn", with(published(0), [](VideoSnapshot& s) { s.publisher = P::Ended; }),
     "Sin vídeo: la fuente «Pelmora» se ha retirado. Anota los números cantados y vuelve a abrir Pelmora.", kAct},
    // The port is lost for the whole run: that outranks the publisher withdrawing its source
    // (which follows from it) and everything else.
    {"port_taken", with(published(0), [](VideoSnapshot& s) { s.listener = L::BindFailed; }), kPortTaken, kAct},
    {"port_taken_source_withdrawn",
     with(published(0),
          [](VideoSnapshot& s) {
              s.listener = L::BindFailed;
              s.publisher = P::Ended;
              s.behind = true;
          }),
     kPortTaken, kAct},
    {"port_taken_before_publisher", with(VideoSnapshot{}, [](VideoSnapshot& s) { s.listener = L::BindFailed; }),
     kPortTaken, kAct},
    {"display_reloading", with(published(1), [](VideoSnapshot& s) { s.display_reloading = true; }), kReloading,
     kPassing},
    {"behind", with(published(1), [](VideoSnapshot& s) { s.behind = true; }), kBehind, kPassing},
    {"behind_while_nobody_takes_it", with(published(0), [](VideoSnapshot& s) { s.behind = true; }), kBehind, kPassing},
    // A program holding the pictures: never the check mark, though programs are linked.
    {"pictures_held", with(published(2), [](VideoSnapshot& s) { s.pictures_held = true; }), kHeld, kPassing},
    {"pictures_held_and_behind",
     with(published(1),
          [](VideoSnapshot& s) {
              s.pictures_held = true;
              s.behind = true;
          }),
     kBehind, kPassing},
    // Being loaded again explains being behind; PipeWire gone explains both.
    {"reloading_and_behind",
     with(published(1),
          [](VideoSnapshot& s) {
              s.display_reloading = true;
              s.behind = true;
          }),
     kReloading, kPassing},
    {"lost_reloading_behind",
     with(published(1),
          [](VideoSnapshot& s) {
              s.output_connected = false;
              s.display_reloading = true;
              s.behind = true;
          }),
     kLost, kPassing},
    {"no_pipewire_and_behind",
     with(published(0),
          [](VideoSnapshot& s) {
              s.publisher = P::NoPipeWire;
              s.behind = true;
              s.display_reloading = true;
          }),
     kNoPipeWire, kAct},
    // No PipeWire at start, with the port ours: nothing else is ever reported then.
    {"no_pipewire_listening",
     with(VideoSnapshot{},
          [](VideoSnapshot& s) {
              s.listener = L::Listening;
              s.publisher = P::NoPipeWire;
          }),
     kNoPipeWire, kAct},
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class StatusText : public testing::TestWithParam<TextCase> {};

TEST_P(StatusText, SaysWhatTheVideoDoesAndHowToTakeIt) {
    const VideoStatus status = video_status(GetParam().snapshot);
    EXPECT_EQ(status.text, GetParam().text);
    EXPECT_EQ(status.mark, GetParam().mark);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusText, testing::ValuesIn(kTextCases),
                         [](const testing::TestParamInfo<TextCase>& row) { return std::string(row.param.name); });

// The texts speak to the operator as the pages do: none of them in the formal address.
TEST(StatusText, NeverTheFormalAddress) {
    for (const TextCase& c : kTextCases) {
        const std::string text = video_status(c.snapshot).text;
        for (const char* formal : {"Ciérrelo", "Inicie", "Vuelva a", "vuelva a", "usted"}) {
            EXPECT_EQ(text.find(formal), std::string::npos) << c.name << ": " << text;
        }
    }
}

// Times in milliseconds for reading; the clock takes nanoseconds.
constexpr std::int64_t ms(std::int64_t v) { return v * 1'000'000; }

// One thing that happens to the clock, or a look at it.
struct Step {
    enum Kind { Change, OnAir, Look } kind;
    std::int64_t at_ms;   // Change: when it was sent; OnAir: when the picture's upload began;
                          // Look: now
    bool behind = false;  // Look: what the line must say
};

Step change(std::int64_t at) { return {Step::Change, at}; }
Step on_air(std::int64_t began) { return {Step::OnAir, began}; }
Step look(std::int64_t now, bool behind) { return {Step::Look, now, behind}; }

struct BehindCase {
    const char* name;
    std::vector<Step> steps;
};

// A burst: 31 changes, one every 100 ms from 0 to 3000 ms, while each picture takes 2.5 s
// from the start of its upload to the air. The page sends the newest board whenever the way
// is free, skipping the others: uploads begin at 50 ms (board of 0), 2560 ms (board of 2500)
// and 5070 ms (board of 3000, the newest), on air at 2550, 5060 and 7570 ms.
std::vector<Step> burst() {
    std::vector<std::pair<std::int64_t, Step>> timed;  // when it happens, what
    for (std::int64_t at = 0; at <= 3000; at += 100) {
        timed.emplace_back(at, change(at));
    }
    timed.emplace_back(2550, on_air(50));    // carries the change of 0 only
    timed.emplace_back(5060, on_air(2560));  // carries every change up to 2500
    timed.emplace_back(7570, on_air(5070));  // carries the newest
    for (const auto& [now, behind] : std::vector<std::pair<std::int64_t, bool>>{
             {1999, false},  // the change of 0 has waited 1999 ms
             {2001, true},
             {2549, true},
             {2551, true},  // pictures went out after most changes, but carry none of them
             {5059, true},
             {5061, true},  // the change of 2600 has waited 2461 ms
             {7569, true},
             {7571, false},
             {60'000, false},
         }) {
        timed.emplace_back(now, look(now, behind));
    }
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Step> steps;
    for (const auto& [when, step] : timed) {
        steps.push_back(step);
    }
    return steps;
}

// Changes beyond what the clock keeps: the oldest still says when the video fell behind, and
// the newest is still awaited after every change kept before it is on air.
std::vector<Step> overflow() {
    std::vector<Step> steps;
    const auto n = static_cast<std::int64_t>(BehindClock::kMaxPending) + 50;
    for (std::int64_t i = 0; i < n; ++i) {
        steps.push_back(change(10'000 + i));
    }
    steps.push_back(look(12'001, true));
    steps.push_back(on_air(10'000 + n - 1));  // began just as the newest change was sent
    steps.push_back(look(10'000 + n - 1 + 2'000, false));
    steps.push_back(look(10'000 + n - 1 + 2'001, true));
    steps.push_back(on_air(10'000 + n));
    steps.push_back(look(20'000, false));
    return steps;
}

const BehindCase kBehindCases[] = {
    {"nothing_sent", {look(10'000, false)}},
    {"change_waits", {change(1'000), look(1'100, false), look(3'000, false), look(3'001, true)}},
    {"its_picture_on_air", {change(1'000), on_air(1'080), look(9'000, false)}},
    // A picture drawn before the change, on air after it: the change still waits.
    {"older_picture_on_air", {change(1'000), look(2'900, false), on_air(900), look(3'001, true)}},
    {"behind_then_its_picture", {change(1'000), look(3'500, true), on_air(1'200), look(3'600, false)}},
    // A picture carries every change sent before its upload began, and none after.
    {"carries_those_before_it", {change(1'000), change(1'500), on_air(1'100), look(3'400, false), look(3'501, true)}},
    {"one_picture_for_several", {change(1'000), change(1'010), change(1'020), on_air(1'100), look(9'000, false)}},
    // Pictures keep going out, each an older board: the oldest change still waiting decides.
    {"stream_of_older_pictures",
     {change(1'000), on_air(500), change(1'900), on_air(950), change(2'800), on_air(990), look(3'001, true)}},
    // Once older changes are on air, the next one waiting counts from when it was sent.
    {"caught_up_to_a_younger_change",
     {change(1'000), change(2'500), look(3'100, true), on_air(1'200), look(3'200, false), look(4'501, true)}},
    {"burst_with_skipped_boards", burst()},
    {"more_changes_than_kept", overflow()},
};

void PrintTo(const BehindCase& c, std::ostream* out) { *out << c.name; }

class Behind : public testing::TestWithParam<BehindCase> {};

TEST_P(Behind, WhileAChangeWaitsTooLongForAPictureThatCarriesIt) {
    BehindClock clock;
    for (const Step& step : GetParam().steps) {
        switch (step.kind) {
            case Step::Change:
                clock.change_sent(ms(step.at_ms));
                break;
            case Step::OnAir:
                clock.picture_on_air(ms(step.at_ms));
                break;
            case Step::Look:
                EXPECT_EQ(clock.behind(ms(step.at_ms)), step.behind) << "at " << step.at_ms << " ms";
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Behind, testing::ValuesIn(kBehindCases),
                         [](const testing::TestParamInfo<BehindCase>& row) { return std::string(row.param.name); });

// When the line must look again by itself: when the oldest change waiting turns late.
TEST(BehindClock, SaysWhenTheOldestWaitingChangeTurnsLate) {
    BehindClock clock;
    EXPECT_EQ(clock.late_at_ns(), std::nullopt);
    clock.change_sent(ms(1'000));
    clock.change_sent(ms(1'700));
    EXPECT_EQ(clock.late_at_ns(), ms(3'000));
    clock.picture_on_air(ms(1'200));
    EXPECT_EQ(clock.late_at_ns(), ms(3'700));
    clock.picture_on_air(ms(1'800));
    EXPECT_EQ(clock.late_at_ns(), std::nullopt);
    EXPECT_EQ(clock.waiting(), 0u);
}

}  // namespace
}  // namespace pelmora
