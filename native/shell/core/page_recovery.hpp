// Bringing pages back after their web process ended: when each may be loaded again, and in
// which order when several must.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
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
//
// `Page` is what the shell knows a page by (its window), compared with ==; take() hands it
// back as it was given.
template <typename Page>
class RecoveryQueue {
public:
    static constexpr std::int64_t kLoadingLimitMs = 5'000;
    static constexpr std::int64_t kRankStepMs = 150;

    // The page ended and may be loaded from `due_ms` on (plus its rank's step). One already
    // waiting keeps its place in the order, with the new time; one loading no longer counts
    // as loading.
    void ended(const Page& page, int rank, std::int64_t due_ms) {
        std::erase_if(loading_, [&](const Loading& l) { return l.page == page; });
        due_ms += static_cast<std::int64_t>(std::max(rank, 0)) * kRankStepMs;
        const auto it =
            std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.page == page; });
        if (it != waiting_.end()) {
            it->rank = rank;
            it->due_ms = due_ms;
            return;
        }
        waiting_.push_back({page, rank, due_ms, ++endings_});
    }

    // The page to load now, if any; it then counts as loading.
    std::optional<Page> take(std::int64_t now_ms) {
        // A load never reported finished holds nobody back for ever.
        std::erase_if(loading_, [&](const Loading& l) { return now_ms - l.since_ms >= kLoadingLimitMs; });
        const auto blocking = blocking_rank();
        auto best = waiting_.end();
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (it->due_ms > now_ms || (blocking && it->rank >= *blocking))
                continue;
            if (best == waiting_.end() || it->rank < best->rank ||
                (it->rank == best->rank && it->order < best->order)) {
                best = it;
            }
        }
        if (best == waiting_.end())
            return std::nullopt;
        loading_.push_back({best->page, best->rank, now_ms});
        Page page = std::move(best->page);
        waiting_.erase(best);
        return page;
    }

    // When take() may give a page next (a due time, or the end of a loading limit); nullopt
    // when no page waits. A finished load may bring it forward.
    std::optional<std::int64_t> wake_at() const {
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

    // The page finished loading.
    void finished(const Page& page) {
        std::erase_if(loading_, [&](const Loading& l) { return l.page == page; });
    }

    // The page's window went away: it neither waits nor loads.
    void drop(const Page& page) {
        std::erase_if(waiting_, [&](const Waiting& w) { return w.page == page; });
        finished(page);
    }

private:
    struct Waiting {
        Page page;
        int rank;
        std::int64_t due_ms;
        std::uint64_t order;
    };
    struct Loading {
        Page page;
        int rank;
        std::int64_t since_ms;
    };

    // The lowest rank among the pages loading; one of this rank or above waits.
    std::optional<int> blocking_rank() const {
        std::optional<int> rank;
        for (const auto& l : loading_)
            rank = rank ? std::min(*rank, l.rank) : l.rank;
        return rank;
    }

    std::vector<Waiting> waiting_;
    std::vector<Loading> loading_;
    std::uint64_t endings_ = 0;
};

}  // namespace pelmora::shell
