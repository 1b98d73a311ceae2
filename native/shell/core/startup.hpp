// The order of things once the event loop is ready: the configured windows, in their
// order, then the setup hook, once.
#pragma once

#include <functional>
#include <vector>

#include "config.hpp"
#include "result.hpp"

namespace pelmora::shell {

// Creates every window with create_window, then runs the hook once. The first failure ends
// the sequence and is returned as "Failed to setup app: <error>"; nothing after it runs.
Outcome run_setup_sequence(const std::vector<WindowConfig>& windows,
                           const std::function<Outcome(const WindowConfig&)>& create_window,
                           const std::function<Outcome()>& run_hook);

}  // namespace pelmora::shell
