#include "caret_blink_gtk.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "caret_blink.hpp"

namespace pelmora::shell {
namespace {

// WebKit takes the caret's blinking from the toolkit's settings (it has no time-out of its
// own). Turning gtk-cursor-blink off leaves WebKit's caret in whatever state it was, and it was
// measured to end hidden; so instead the blink is made so slow (gtk-cursor-blink-time, about 12
// days a half) that the caret keeps, for the rest of the show, the state it takes when the
// setting changes: shown, as the change comes at the point of a blink where that was measured
// to leave it shown (CaretBlinkPacing).
// The next key or click gives the blink its own time back.
constexpr gint kStillBlinkMs = G_MAXINT;

struct CaretBlink {
    GtkSettings* settings = nullptr;
    std::optional<CaretBlinkPacing> pacing;
    gint blink_ms = 0;  // the user's own blink
    guint timer = 0;
};

CaretBlink& caret() {
    static CaretBlink state;
    return state;
}

std::int64_t now_ms() { return g_get_monotonic_time() / 1000; }

void set_blinking(bool on) {
    g_object_set(caret().settings, "gtk-cursor-blink-time", on ? caret().blink_ms : kStillBlinkMs, nullptr);
}

void arm_check();

gboolean on_check(gpointer) {
    CaretBlink& c = caret();
    c.timer = 0;
    if (c.pacing->on_check(now_ms()))
        set_blinking(false);
    arm_check();
    return G_SOURCE_REMOVE;
}

// One timer at most, for the next time the pacing asks to look; input in between only moves
// that time on, and the timer then looks again.
void arm_check() {
    CaretBlink& c = caret();
    const auto next = c.pacing->next_check_ms();
    if (c.timer != 0 || !next)
        return;
    const std::int64_t wait = std::max<std::int64_t>(0, *next - now_ms()) + 1;
    c.timer = g_timeout_add(static_cast<guint>(wait), &on_check, nullptr);
}

gboolean on_input(GSignalInvocationHint*, guint, const GValue*, gpointer) {
    CaretBlink& c = caret();
    if (c.pacing->on_input(now_ms()))
        set_blinking(true);
    arm_check();
    return TRUE;  // keep the hook
}

}  // namespace

void pace_caret_blinking() {
    CaretBlink& c = caret();
    if (c.pacing)
        return;
    c.settings = gtk_settings_get_default();
    if (c.settings == nullptr)
        return;
    gboolean blinks = FALSE;
    gint timeout_s = 0;
    gint blink_ms = 0;
    g_object_get(c.settings, "gtk-cursor-blink", &blinks, "gtk-cursor-blink-timeout", &timeout_s,
                 "gtk-cursor-blink-time", &blink_ms, nullptr);
    if (!blinks || timeout_s <= 0 || timeout_s == G_MAXINT || blink_ms <= 0)
        return;
    c.blink_ms = blink_ms;
    c.pacing.emplace(std::int64_t{timeout_s} * 1000, blink_ms, now_ms());
    // Every key and button press of any of the application's widgets, before it is handled.
    g_signal_add_emission_hook(g_signal_lookup("key-press-event", GTK_TYPE_WIDGET), 0, &on_input, nullptr, nullptr);
    g_signal_add_emission_hook(g_signal_lookup("button-press-event", GTK_TYPE_WIDGET), 0, &on_input, nullptr, nullptr);
    arm_check();
}

}  // namespace pelmora::shell
