/*
 * Runs the start-up steps in order and stops at the first failure; windows created before it are
 * not undone here.
 */
#include "startup.hpp"

namespace pelmora::shell {

Outcome run_setup_sequence(const std::vector<WindowConfig>& windows,
                           const std::function<Outcome(const WindowConfig&)>& create_window,
                           const std::function<Outcome()>& run_hook) {
    for (const auto& window : windows) {
        Outcome created = create_window(window);
        if (!created.ok())
            return Outcome::failure("Failed to setup app: " + created.error());
    }
    // Calling an empty std::function would throw, so a missing hook counts as success.
    if (run_hook) {
        Outcome hooked = run_hook();
        if (!hooked.ok())
            return Outcome::failure("Failed to setup app: " + hooked.error());
    }
    return Outcome::success();
}

}  // namespace pelmora::shell
