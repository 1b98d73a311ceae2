#include "page_recovery.hpp"

#include <algorithm>

namespace pelmora::shell {

std::int64_t ReloadPacing::on_ended(std::int64_t now_ms) {
    const bool quick = last_reload_ms_ && now_ms - *last_reload_ms_ < kQuickMs;
    streak_ = quick ? streak_ + 1 : 0;
    if (streak_ < kImmediate)
        return 0;
    std::int64_t delay = kFirstDelayMs;
    for (int i = kImmediate; i < streak_ && delay < kMaxDelayMs; ++i)
        delay *= 2;
    return std::min(delay, kMaxDelayMs);
}

void ReloadPacing::reloaded(std::int64_t now_ms) { last_reload_ms_ = now_ms; }

void RecoveryQueue::ended(std::string_view label, int rank, std::int64_t due_ms) {
    std::erase_if(loading_, [&](const Loading& l) { return l.label == label; });
    due_ms += static_cast<std::int64_t>(std::max(rank, 0)) * kRankStepMs;
    const auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.label == label; });
    if (it != waiting_.end()) {
        it->rank = rank;
        it->due_ms = due_ms;
        return;
    }
    waiting_.push_back({std::string(label), rank, due_ms, ++endings_});
}

std::optional<int> RecoveryQueue::blocking_rank() const {
    std::optional<int> rank;
    for (const auto& l : loading_)
        rank = rank ? std::min(*rank, l.rank) : l.rank;
    return rank;
}

std::optional<std::string> RecoveryQueue::take(std::int64_t now_ms) {
    // A load never reported finished holds nobody back for ever.
    std::erase_if(loading_, [&](const Loading& l) { return now_ms - l.since_ms >= kLoadingLimitMs; });
    const auto blocking = blocking_rank();
    auto best = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->due_ms > now_ms || (blocking && it->rank >= *blocking))
            continue;
        if (best == waiting_.end() || it->rank < best->rank || (it->rank == best->rank && it->order < best->order)) {
            best = it;
        }
    }
    if (best == waiting_.end())
        return std::nullopt;
    loading_.push_back({best->label, best->rank, now_ms});
    std::string label = std::move(best->label);
    waiting_.erase(best);
    return label;
}

std::optional<std::int64_t> RecoveryQueue::wake_at() const {
    if (waiting_.empty())
        return std::nullopt;
    const auto blocking = blocking_rank();
    std::optional<std::int64_t> first_limit;
    for (const auto& l : loading_) {
        const std::int64_t end = l.since_ms + kLoadingLimitMs;
        first_limit = first_limit ? std::min(*first_limit, end) : end;
    }
    std::optional<std::int64_t> at;
    for (const auto& w : waiting_) {
        const std::int64_t when = blocking && w.rank >= *blocking ? std::max(w.due_ms, *first_limit) : w.due_ms;
        at = at ? std::min(*at, when) : when;
    }
    return at;
}

void RecoveryQueue::finished(std::string_view label) {
    std::erase_if(loading_, [&](const Loading& l) { return l.label == label; });
}

void RecoveryQueue::drop(std::string_view label) {
    std::erase_if(waiting_, [&](const Waiting& w) { return w.label == label; });
    finished(label);
}

}  // namespace pelmora::shell
