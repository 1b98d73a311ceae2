// Which proxy the web engine uses, worked out from the environment and the desktop's proxy
// settings so that the pages' requests to this machine itself never go through one.
//
// A proxy named in the environment (http_proxy and the like, as many school and office
// machines set) or in the desktop's settings would otherwise also get the display page's
// uploads to the loopback listener: a proxy elsewhere cannot reach this machine's loopback,
// and nothing would ever reach the video.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmora::shell {

// Hosts that are always reached directly: this machine itself.
inline const std::vector<std::string> kLoopbackHosts = {"127.0.0.1", "localhost", "::1"};

// The desktop's proxy settings as GNOME keeps them (org.gnome.system.proxy), which WebKit's
// network process reads through GLib's proxy resolver.
struct DesktopProxy {
    std::string mode;  // "none", "manual" or "auto" (a configuration script)
    struct Server {
        std::string host;
        int port = 0;
    };
    Server http;
    Server https;
    Server ftp;
    Server socks;
    std::vector<std::string> ignore_hosts;
};

struct ProxyPlan {
    enum class Mode {
        Default,  // the engine's own choice (GLib's resolver): nothing names a proxy we can see
        NoProxy,  // everything direct
        Custom,   // the proxies below; the ignored hosts direct
    };
    Mode mode = Mode::Default;
    std::string default_uri;                                   // empty: direct unless a scheme names one
    std::vector<std::pair<std::string, std::string>> schemes;  // scheme -> proxy URI
    std::vector<std::string> ignore_hosts;

    bool operator==(const ProxyPlan&) const = default;
};

// `env` gives an environment variable's value (nullptr when unset). The environment comes
// first, as GLib's resolvers also take it first: http_proxy, https_proxy, ftp_proxy and
// all_proxy (the lower-case name before the upper-case one), no_proxy's hosts added to the
// loopback hosts ("*" alone: nothing through a proxy). Without any of them, the desktop's
// manual settings, with their ignored hosts and the loopback hosts. Anything else (no proxy
// anywhere, or a configuration script) is left to the engine.
ProxyPlan plan_network_proxy(const std::function<const char*(const char*)>& env,
                             const std::optional<DesktopProxy>& desktop);

}  // namespace pelmora::shell
