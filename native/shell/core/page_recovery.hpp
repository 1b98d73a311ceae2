// Bringing pages back after their web process ended: when each may be loaded again, and in
// which order when several must.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::shell {

// When to load a page again after its web process ended. At once, unless the process keeps
// ending soon after each reload (a page that takes its process down while loading): then each
// further reload waits twice as long as the one before, up to a limit, so that a crash loop
// cannot keep the machine busy. A page that lived longer than kQuickMs (more than a page
// that dies while loading needs) starts afresh.
class ReloadPacing {
public:
    static constexpr std::int64_t kQuickMs = 5'000;
    static constexpr std::int64_t kFirstDelayMs = 500;
    static constexpr std::int64_t kMaxDelayMs = 30'000;
    // Quick endings in a row that are still reloaded at once.
    static constexpr int kImmediate = 2;

    // The process ended at `now_ms` (any monotonic clock): the delay before the reload.
    std::int64_t on_ended(std::int64_t now_ms);
    // The reload was started at `now_ms`.
    void reloaded(std::int64_t now_ms);

private:
    std::optional<std::int64_t> last_reload_ms_;
    int streak_ = 0;  // quick endings in a row
};

// Pages waiting to be loaded again, brought back so that two new web processes do not
// compete for a small machine. The application ranks its windows by what hangs on them
// (rank 0 first). Among the pages due, the lowest rank goes first, then the one that ended
// first; a page waits while a page of the same or a lower rank is loading, never behind a
// less important one. WebKit reports each ending on its own, a few tens of milliseconds
// apart when processes end together: a page of rank r becomes due r x kRankStepMs later, so
// that a more important page that ended at about the same time is there to go first.
// A page counts as loading until its load has finished, it ended again, or kLoadingLimitMs
// have passed.
class RecoveryQueue {
public:
    static constexpr std::int64_t kLoadingLimitMs = 5'000;
    static constexpr std::int64_t kRankStepMs = 150;

    // The page of `label` ended and may be loaded from `due_ms` on (plus its rank's step).
    // One already waiting keeps its place in the order, with the new time; one loading no
    // longer counts as loading.
    void ended(std::string_view label, int rank, std::int64_t due_ms);
    // The page to load now, if any; it then counts as loading.
    std::optional<std::string> take(std::int64_t now_ms);
    // When take() may give a page next (a due time, or the end of a loading limit); nullopt
    // when no page waits. A finished load may bring it forward.
    std::optional<std::int64_t> wake_at() const;
    // The page of `label` finished loading.
    void finished(std::string_view label);
    // The window of `label` went away: it neither waits nor loads.
    void drop(std::string_view label);

private:
    struct Waiting {
        std::string label;
        int rank;
        std::int64_t due_ms;
        std::uint64_t order;
    };
    struct Loading {
        std::string label;
        int rank;
        std::int64_t since_ms;
    };
    // The lowest rank among the pages loading; one of this rank or above waits.
    std::optional<int> blocking_rank() const;
    std::vector<Waiting> waiting_;
    std::vector<Loading> loading_;
    std::uint64_t endings_ = 0;
};

}  // namespace pelmora::shell
