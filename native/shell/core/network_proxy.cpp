/*
 * Works out a proxy plan from the first source that names a proxy: the environment, then the
 * desktop's manual settings, otherwise the default plan. The two sources are never merged. Both
 * lead to custom_plan, which puts the loopback hosts ahead of the source's own ignored hosts.
 */
#include "network_proxy.hpp"

#include <algorithm>
#include <string_view>

namespace pelmora::shell {
namespace {

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    // Both positions are inclusive, hence the + 1: in "  a b " first is 2 and last is 4, giving
    // the three characters "a b".
    return std::string(text.substr(first, last - first + 1));
}

// The lower-case name first (what most programs read), then the upper-case one; empty when
// neither is set to something.
std::string variable(const std::function<const char*(const char*)>& env, const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        if (const char* value = env(name)) {
            std::string text = trimmed(value);
            // A value of blanks counts as unset, so the upper-case name still gets its turn.
            if (!text.empty())
                return text;
        }
    }
    return {};
}

void add_host(std::vector<std::string>& hosts, std::string host) {
    // Keeps the first occurrence and its place; "localhost" in no_proxy is thus not listed again
    // after the loopback hosts.
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end())
        hosts.push_back(std::move(host));
}

std::vector<std::string> split_hosts(std::string_view list) {
    std::vector<std::string> hosts;
    while (!list.empty()) {
        const auto comma = list.find(',');
        // Without a comma, substr takes the whole rest. Empty items vanish in add_host: "a,,b"
        // gives a and b.
        add_host(hosts, trimmed(list.substr(0, comma)));
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return hosts;
}

std::string server_uri(const char* scheme, const DesktopProxy::Server& server) {
    if (server.host.empty() || server.port <= 0)
        return {};
    // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port
    // 8080 becomes "[::1]:8080". A host already in brackets is left as it is.
    const bool ipv6 = server.host.find(':') != std::string::npos && server.host.front() != '[';
    return std::string(scheme) + "://" + (ipv6 ? "[" + server.host + "]" : server.host) + ":" +
           std::to_string(server.port);
}

ProxyPlan custom_plan(std::string default_uri, std::vector<std::pair<std::string, std::string>> schemes,
                      const std::vector<std::string>& extra_ignored) {
    ProxyPlan plan;
    plan.mode = ProxyPlan::Mode::Custom;
    plan.default_uri = std::move(default_uri);
    for (auto& [scheme, uri] : schemes) {
        // A scheme without a proxy gets no entry and so falls to default_uri.
        if (!uri.empty())
            plan.schemes.emplace_back(scheme, std::move(uri));
    }
    // A copy, so the hosts added below do not reach the shared list.
    plan.ignore_hosts = kLoopbackHosts;
    for (const std::string& host : extra_ignored)
        add_host(plan.ignore_hosts, host);
    return plan;
}

}  // namespace

ProxyPlan plan_network_proxy(const std::function<const char*(const char*)>& env,
                             const std::optional<DesktopProxy>& desktop) {
    const std::string http = variable(env, "http_proxy", "HTTP_PROXY");
    const std::string https = variable(env, "https_proxy", "HTTPS_PROXY");
    const std::string ftp = variable(env, "ftp_proxy", "FTP_PROXY");
    const std::string all = variable(env, "all_proxy", "ALL_PROXY");
    // no_proxy does not count as naming a proxy: set alone, it is not even read, and the desktop's
    // settings decide.
    if (!http.empty() || !https.empty() || !ftp.empty() || !all.empty()) {
        const std::vector<std::string> no_proxy = split_hosts(variable(env, "no_proxy", "NO_PROXY"));
        // One "*" item anywhere in the list is enough, whatever stands beside it.
        if (std::find(no_proxy.begin(), no_proxy.end(), "*") != no_proxy.end()) {
            ProxyPlan plan;
            plan.mode = ProxyPlan::Mode::NoProxy;
            return plan;
        }
        return custom_plan(all, {{"http", http}, {"https", https}, {"ftp", ftp}}, no_proxy);
    }
    if (desktop && desktop->mode == "manual") {
        const std::string http_uri = server_uri("http", desktop->http);
        // The desktop's secure proxy is asked with CONNECT, as an HTTP proxy.
        const std::string https_uri = server_uri("http", desktop->https);
        const std::string ftp_uri = server_uri("http", desktop->ftp);
        const std::string socks_uri = server_uri("socks", desktop->socks);
        // Manual mode with no usable server gives the default plan; custom_plan would instead
        // return a Custom plan with no proxy in it.
        if (http_uri.empty() && https_uri.empty() && ftp_uri.empty() && socks_uri.empty())
            return {};
        // The SOCKS server is the default, used for schemes that have no proxy of their own.
        return custom_plan(socks_uri, {{"http", http_uri}, {"https", https_uri}, {"ftp", ftp_uri}},
                           desktop->ignore_hosts);
    }
    return {};
}

}  // namespace pelmora::shell
