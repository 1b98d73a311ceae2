// When the text caret blinks. As in GTK's own fields, it blinks while the operator works and
// stays shown, still, once nothing was typed or clicked for a while: every blink repaints the
// page, and on a machine without a GPU that costs a few per cent of a core for as long as the
// window is open.
#pragma once

#include <cstdint>
#include <optional>

namespace pelmora::shell {

class CaretBlinkPacing {
public:
    // `stop_after_ms`: how long after the last input the caret still blinks at least;
    // `blink_ms`: one whole blink, counted from the input. The blinking stops three quarters
    // into a blink: a caret that stops blinking keeps a state it takes then, and only a stop
    // there was seen to leave it shown (at a quarter it stayed hidden; WebKit's caret turns
    // once more when the setting changes).
    CaretBlinkPacing(std::int64_t stop_after_ms, std::int64_t blink_ms, std::int64_t now_ms)
        : stop_after_ms_(shown_middle_after(stop_after_ms, blink_ms)), last_input_ms_(now_ms) {}

    // Input came (a key, a click) at `now_ms`. True when the caret must start blinking again.
    bool on_input(std::int64_t now_ms) {
        last_input_ms_ = now_ms;
        const bool start = !blinking_;
        blinking_ = true;
        return start;
    }

    // The time asked for by next_check_ms() came. True when the caret must stop blinking now.
    bool on_check(std::int64_t now_ms) {
        if (!blinking_ || now_ms - last_input_ms_ < stop_after_ms_)
            return false;
        blinking_ = false;
        return true;
    }

    // When to look next (nullopt: the caret is still; only input starts it again).
    std::optional<std::int64_t> next_check_ms() const {
        if (!blinking_)
            return std::nullopt;
        return last_input_ms_ + stop_after_ms_;
    }

    bool blinking() const { return blinking_; }

private:
    // The first time three quarters into a blink at or after `after_ms`.
    static std::int64_t shown_middle_after(std::int64_t after_ms, std::int64_t blink_ms) {
        if (blink_ms <= 0)
            return after_ms;
        const std::int64_t three_quarters = blink_ms * 3 / 4;
        const std::int64_t blinks =
            after_ms <= three_quarters ? 0 : (after_ms - three_quarters + blink_ms - 1) / blink_ms;
        return blinks * blink_ms + three_quarters;
    }

    std::int64_t stop_after_ms_;
    std::int64_t last_input_ms_;
    bool blinking_ = true;  // a page's field has the caret from the start
};

}  // namespace pelmora::shell
