// Runs once when the shell's loop is ready and both windows exist: the display window's
// shadow, the frame channel and the two worker threads.
#pragma once

#include "app.hpp"

namespace pelmora {

shell::Outcome setup_hook(shell::App& app);

}  // namespace pelmora
