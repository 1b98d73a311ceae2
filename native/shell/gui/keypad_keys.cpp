#include "keypad_keys.hpp"

namespace pelmora::shell {

namespace {

constexpr GdkModifierType kShortcutMods = GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK);

// Cursor keysyms the keypad sends, as one table with the digits they stand on.
struct KeypadKey {
    guint cursor;
    guint digit;
};
constexpr KeypadKey kKeypad[] = {
    {GDK_KEY_KP_Insert, GDK_KEY_KP_0}, {GDK_KEY_KP_End, GDK_KEY_KP_1},  {GDK_KEY_KP_Down, GDK_KEY_KP_2},
    {GDK_KEY_KP_Next, GDK_KEY_KP_3},   {GDK_KEY_KP_Left, GDK_KEY_KP_4}, {GDK_KEY_KP_Begin, GDK_KEY_KP_5},
    {GDK_KEY_KP_Right, GDK_KEY_KP_6},  {GDK_KEY_KP_Home, GDK_KEY_KP_7}, {GDK_KEY_KP_Up, GDK_KEY_KP_8},
    {GDK_KEY_KP_Prior, GDK_KEY_KP_9},
};

// The keypad's cursor key pressed or let go, with no shortcut modifier: the same event as
// its digit, handed to the view again. The digit goes through as WebKit's own.
gboolean as_digit(GtkWidget* view, GdkEventKey* event, gpointer) {
    const guint digit = keypad_digit(event->keyval);
    if ((event->state & kShortcutMods) != 0 || digit == 0 || digit == event->keyval)
        return FALSE;
    GdkEvent* copy = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    copy->key.keyval = digit;
    // NumLock's modifier, as the key sends its digit with it: an input method that reads the
    // key's code and modifiers again (XIM) then finds the digit too.
    copy->key.state = GdkModifierType(copy->key.state | GDK_MOD2_MASK);
    g_free(copy->key.string);
    copy->key.string = g_strdup_printf("%c", static_cast<char>('0' + (digit - GDK_KEY_KP_0)));
    copy->key.length = 1;
    gtk_widget_event(view, copy);
    gdk_event_free(copy);
    return TRUE;
}

}  // namespace

guint keypad_digit(guint keyval) {
    if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9)
        return keyval;
    for (const KeypadKey& k : kKeypad) {
        if (k.cursor == keyval)
            return k.digit;
    }
    return 0;
}

bool is_digit_press(const GdkEventKey* event) {
    if (event->type != GDK_KEY_PRESS || (event->state & kShortcutMods) != 0)
        return false;
    return (event->keyval >= GDK_KEY_0 && event->keyval <= GDK_KEY_9) || keypad_digit(event->keyval) != 0;
}

void keep_keypad_digits(GtkWidget* view) {
    // Before WebKit's own handlers (the class's run last).
    g_signal_connect(view, "key-press-event", G_CALLBACK(as_digit), nullptr);
    g_signal_connect(view, "key-release-event", G_CALLBACK(as_digit), nullptr);
}

void pass_key_to(GtkWidget* widget, const GdkEventKey* event) {
    GdkWindow* target = gtk_widget_get_window(widget);
    if (target == nullptr)
        return;
    GdkEvent* copy = gdk_event_copy(reinterpret_cast<const GdkEvent*>(event));
    g_clear_object(&copy->key.window);
    copy->key.window = GDK_WINDOW(g_object_ref(target));
    gtk_widget_event(widget, copy);
    gdk_event_free(copy);
}

}  // namespace pelmora::shell
