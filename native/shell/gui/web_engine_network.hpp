// The web engine's network settings the shell gives it: its proxy.
#pragma once

namespace pelmora::shell {

// Sets the proxy of WebKit's default context from the environment and the desktop's settings
// (plan_network_proxy), so that requests to this machine itself always go direct. Call on the
// main thread once the toolkit has started, before the first page loads.
void configure_web_engine_network();

}  // namespace pelmora::shell
