#include "page_recovery.hpp"

#include <algorithm>

namespace pelmora::shell {

std::int64_t ReloadPacing::on_ended(std::int64_t now_ms) {
  const bool quick = last_reload_ms_ && now_ms - *last_reload_ms_ < kQuickMs;
  streak_ = quick ? streak_ + 1 : 0;
  if (streak_ < kImmediate) return 0;
  std::int64_t delay = kFirstDelayMs;
  for (int i = kImmediate; i < streak_ && delay < kMaxDelayMs; ++i) delay *= 2;
  return std::min(delay, kMaxDelayMs);
}

void ReloadPacing::reloaded(std::int64_t now_ms) { last_reload_ms_ = now_ms; }

void RecoveryQueue::ended(std::string_view label, int rank, std::int64_t due_ms) {
  if (loading_ == label) loading_.reset();
  const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const Waiting& w) { return w.label == label; });
  if (it != waiting_.end()) {
    it->rank = rank;
    it->due_ms = due_ms;
    return;
  }
  waiting_.push_back({std::string(label), rank, due_ms, ++endings_});
}

std::optional<std::string> RecoveryQueue::take(std::int64_t now_ms) {
  if (loading_) {
    if (now_ms - loading_since_ms_ < kLoadingLimitMs) return std::nullopt;
    loading_.reset();  // never reported finished: the next may go all the same
  }
  auto best = waiting_.end();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->due_ms > now_ms) continue;
    if (best == waiting_.end() || it->rank < best->rank ||
        (it->rank == best->rank && it->order < best->order)) {
      best = it;
    }
  }
  if (best == waiting_.end()) return std::nullopt;
  std::string label = std::move(best->label);
  waiting_.erase(best);
  loading_ = label;
  loading_since_ms_ = now_ms;
  return label;
}

std::optional<std::int64_t> RecoveryQueue::wake_at() const {
  if (waiting_.empty()) return std::nullopt;
  std::int64_t at = waiting_.front().due_ms;
  for (const auto& w : waiting_) at = std::min(at, w.due_ms);
  if (loading_) at = std::max(at, loading_since_ms_ + kLoadingLimitMs);
  return at;
}

void RecoveryQueue::finished(std::string_view label) {
  if (loading_ == label) loading_.reset();
}

void RecoveryQueue::drop(std::string_view label) {
  std::erase_if(waiting_, [&](const Waiting& w) { return w.label == label; });
  finished(label);
}

}  // namespace pelmora::shell
