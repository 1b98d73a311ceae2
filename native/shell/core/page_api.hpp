// The scripts injected into every page at document start, before the page's own scripts.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelmora::shell {

// Name of the script message handler the pages post their command messages to.
inline constexpr std::string_view kMessageHandlerName = "pelmora_ipc";

// window.__PELMORA__ with event.emit, event.emitTo, event.listen and core.invoke.
std::string core_api_script();

// For one load of a page after its web process ended, injected after the core API:
// window.__PELMORA__.event.restored, read-only, holding `restored` ({event: payload} of the
// events the shell retains). Absent on every other load, which is how a page tells a normal
// start from a recovered one.
std::string restored_state_script(const nlohmann::ordered_json& restored);

// The opener's namespace (window.__PELMORA__.opener) and its link-click handling.
std::string opener_api_script();

}  // namespace pelmora::shell
