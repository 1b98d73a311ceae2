// The text caret of the pages blinks while the operator works and stays shown, still, after the
// toolkit's blink time-out without input (CaretBlinkPacing).
#pragma once

namespace pelmora::shell {

// Call once on the main thread after the toolkit has started. Does nothing when the user's
// settings say the caret never blinks, or blinks without end.
void pace_caret_blinking();

}  // namespace pelmora::shell
