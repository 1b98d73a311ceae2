// window:* and webview:* queries that wxWidgets can answer.
#pragma once

#include "commands.hpp"

namespace pelmora::shell {

class App;

void add_window_commands(CommandRouter& router, App& app);

}  // namespace pelmora::shell
