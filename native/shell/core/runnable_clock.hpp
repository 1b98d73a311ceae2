// The clock a page's silence is measured by: wall time less the time in which the pages' web
// processes were ready to run but waited for a CPU. On a machine whose cores are taken by
// other work (a video encoder, a build), a page that is only slow falls behind the wall clock,
// not behind this one; a page that is stuck (a script that never ends, a process that waits for
// nothing) falls behind both.
//
// The shell cannot tell which web process is a given page's, so it takes, over each interval,
// the most any of them waited: a page's silence is never counted longer than the time its own
// process could run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

namespace pelmora::shell {

class RunnableClock {
public:
    // `waited_ns`: each live web process (by process id) and the total time its main thread
    // has spent waiting for a CPU. A process seen for the first time counts from then on.
    // Never goes back, and never runs faster than `wall_ms`.
    std::int64_t now_ms(std::int64_t wall_ms, const std::map<int, std::int64_t>& waited_ns) {
        std::int64_t most = 0;
        for (const auto& [pid, ns] : waited_ns) {
            const auto before = last_.find(pid);
            if (before != last_.end() && ns > before->second)
                most = std::max(most, ns - before->second);
        }
        last_ = waited_ns;
        if (last_wall_ms_) {
            const std::int64_t span_ns = std::max<std::int64_t>(0, wall_ms - *last_wall_ms_) * 1'000'000;
            taken_ns_ += std::min(most, span_ns);
        }
        last_wall_ms_ = wall_ms;
        return wall_ms - taken_ns_ / 1'000'000;
    }

private:
    std::map<int, std::int64_t> last_;
    std::optional<std::int64_t> last_wall_ms_;
    std::int64_t taken_ns_ = 0;
};

}  // namespace pelmora::shell
