// The scripts injected into every page at document start, before the page's own scripts.
#pragma once

#include <string>
#include <string_view>

namespace pelmora::shell {

// Name of the script message handler the pages post their command messages to.
inline constexpr std::string_view kMessageHandlerName = "pelmora_ipc";

// window.__PELMORA__ with event.emit, event.emitTo, event.listen and core.invoke.
std::string core_api_script();

// The opener's namespace (window.__PELMORA__.opener) and its link-click handling.
std::string opener_api_script();

}  // namespace pelmora::shell
