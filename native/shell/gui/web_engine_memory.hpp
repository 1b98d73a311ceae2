// The memory configuration the shell gives the web engine's processes.
#pragma once

namespace pelmora::shell {

// Puts the settings into this process's environment, replacing whatever was there (nothing
// is read), so that every web and network process WebKit starts from now on inherits them.
// Call before the window system and WebKit start, while no other thread runs.
void configure_web_engine_memory();

}  // namespace pelmora::shell
