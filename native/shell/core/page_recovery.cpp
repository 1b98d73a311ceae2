/*
 * Spaces out reloads by counting quick endings in a row; on_ended relies on reloaded having
 * recorded each reload's start.
 */
#include "page_recovery.hpp"

#include <algorithm>

namespace pelmora::shell {

std::int64_t ReloadPacing::on_ended(std::int64_t now_ms) {
    const bool quick = last_reload_ms_ && now_ms - *last_reload_ms_ < kQuickMs;
    streak_ = quick ? streak_ + 1 : 0;
    if (streak_ < kImmediate)
        return 0;
    std::int64_t delay = kFirstDelayMs;
    // Streak 2 waits 500 ms, 3 waits 1000, 7 waits 16000; at 8 the doubling reaches 32000 and is
    // cut to 30000.
    for (int i = kImmediate; i < streak_ && delay < kMaxDelayMs; ++i)
        delay *= 2;
    return std::min(delay, kMaxDelayMs);
}

void ReloadPacing::reloaded(std::int64_t now_ms) { last_reload_ms_ = now_ms; }

}  // namespace pelmora::shell
