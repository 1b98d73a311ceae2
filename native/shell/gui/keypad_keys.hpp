// The keypad's digit keys type their digits in every window, whatever NumLock says: with
// NumLock off the keypad sends cursor keys (KP_Up for 8), which a number field would take as
// steps of its value. And keys passed on from a dialog to the page behind it.
#pragma once

#include <gtk/gtk.h>

namespace pelmora::shell {

// The keypad digit a keypad key stands for (GDK_KEY_KP_0 to GDK_KEY_KP_9), for its cursor
// keysyms (NumLock off) and its digits alike; 0 for any other key.
guint keypad_digit(guint keyval);

// A digit key of the main row or the keypad, with no Control, Alt or Super held (those make
// a shortcut or an access key of it).
bool is_digit_press(const GdkEventKey* event);

// From now on the keypad's keys reach this web view as digits.
void keep_keypad_digits(GtkWidget* view);

// The key event handed to `widget` as if it had been pressed there.
void pass_key_to(GtkWidget* widget, const GdkEventKey* event);

}  // namespace pelmora::shell
