// The web engine's proxy, from the environment and the desktop's settings: loopback always
// direct, everything else as the user set it.
#include "network_proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace pelmora::shell {
namespace {

using Env = std::map<std::string, std::string>;
using Mode = ProxyPlan::Mode;

// Stands in for the process environment with a lookup that works like getenv: null for a name that
// is not in the map, and a pointer to an empty string for one set to nothing. The pointers lead
// into env, which outlives the call.
ProxyPlan plan_for(const Env& env, const std::optional<DesktopProxy>& desktop = std::nullopt) {
    return plan_network_proxy(
        [&env](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        },
        desktop);
}

// Builds an expected plan. Plans are compared whole, so order counts: the three loopback hosts
// come first, then the extra ones as they were listed, and the schemes in the order given.
ProxyPlan custom(std::string default_uri, std::vector<std::pair<std::string, std::string>> schemes,
                 std::vector<std::string> extra = {}) {
    ProxyPlan plan;
    plan.mode = Mode::Custom;
    plan.default_uri = std::move(default_uri);
    plan.schemes = std::move(schemes);
    plan.ignore_hosts = {"127.0.0.1", "localhost", "::1"};
    for (auto& host : extra)
        plan.ignore_hosts.push_back(host);
    return plan;
}

// Differs from a default ProxyPlan, which leaves the choice to the engine; this one rules proxies
// out.
ProxyPlan no_proxy_plan() {
    ProxyPlan plan;
    plan.mode = Mode::NoProxy;
    return plan;
}

struct EnvCase {
    const char* name;
    Env env;
    ProxyPlan expected;
};

TEST(NetworkProxy, TheEnvironmentsProxiesKeepLoopbackDirect) {
    const std::string p = "http://proxy.school:3128";
    const EnvCase cases[] = {
        {"nothing set: the engine's own default", {}, ProxyPlan{}},
        {"empty values count as unset", {{"http_proxy", ""}, {"ALL_PROXY", "  "}}, ProxyPlan{}},
        {"no_proxy alone names no proxy", {{"no_proxy", "example.org"}}, ProxyPlan{}},
        {"http_proxy", {{"http_proxy", p}}, custom("", {{"http", p}})},
        {"HTTP_PROXY", {{"HTTP_PROXY", p}}, custom("", {{"http", p}})},
        {"the lower-case name wins", {{"http_proxy", p}, {"HTTP_PROXY", "http://other:1"}}, custom("", {{"http", p}})},
        {"https_proxy", {{"https_proxy", p}}, custom("", {{"https", p}})},
        {"HTTPS_PROXY and ftp_proxy",
         {{"HTTPS_PROXY", p}, {"ftp_proxy", "http://f:21"}},
         custom("", {{"https", p}, {"ftp", "http://f:21"}})},
        {"all_proxy is the default", {{"all_proxy", "socks5://s:1080"}}, custom("socks5://s:1080", {})},
        {"ALL_PROXY with http_proxy",
         {{"ALL_PROXY", "socks5://s:1080"}, {"http_proxy", p}},
         custom("socks5://s:1080", {{"http", p}})},
        {"no_proxy's hosts are added, spaces and repeats dropped",
         {{"http_proxy", p}, {"no_proxy", " .intranet, localhost,10.0.0.0/8,,"}},
         custom("", {{"http", p}}, {".intranet", "10.0.0.0/8"})},
        {"NO_PROXY when no_proxy is unset",
         {{"http_proxy", p}, {"NO_PROXY", "a.b"}},
         custom("", {{"http", p}}, {"a.b"})},
        {"no_proxy=* sends nothing through a proxy", {{"http_proxy", p}, {"no_proxy", "*"}}, no_proxy_plan()},
    };
    for (const EnvCase& c : cases) {
        EXPECT_EQ(plan_for(c.env), c.expected) << c.name;
    }
}

TEST(NetworkProxy, TheDesktopsManualSettingsWhenTheEnvironmentNamesNone) {
    DesktopProxy manual;
    manual.mode = "manual";
    manual.http = {"proxy.office", 8080};
    manual.https = {"secure.office", 8443};
    manual.socks = {"fd00::1", 1080};
    // "localhost" is in the loopback list already, so just the other two are expected as extras.
    manual.ignore_hosts = {"localhost", "127.0.0.0/8", "*.office"};

    EXPECT_EQ(
        plan_for({}, manual),
        custom("socks://[fd00::1]:1080", {{"http", "http://proxy.office:8080"}, {"https", "http://secure.office:8443"}},
               {"127.0.0.0/8", "*.office"}));

    // An entry counts only with both a host and a port; half of one is left out without spoiling
    // the rest.
    DesktopProxy http_only;
    http_only.mode = "manual";
    http_only.http = {"proxy.office", 8080};
    http_only.https = {"", 8443};    // no host: not set
    http_only.socks = {"socks", 0};  // no port: not set
    EXPECT_EQ(plan_for({}, http_only), custom("", {{"http", "http://proxy.office:8080"}}));

    // The environment comes first.
    EXPECT_EQ(plan_for({{"http_proxy", "http://env:1"}}, manual), custom("", {{"http", "http://env:1"}}));

    // Nothing to name: the engine's own choice (which then reads the same settings).
    DesktopProxy empty_manual;
    empty_manual.mode = "manual";
    EXPECT_EQ(plan_for({}, empty_manual), ProxyPlan{});
    for (const char* mode : {"none", "auto", ""}) {
        // The copy keeps its hosts and ports, so the mode alone decides: outside "manual" they are
        // ignored. Even "none" gives the default plan and not Mode::NoProxy.
        DesktopProxy other = manual;
        other.mode = mode;
        EXPECT_EQ(plan_for({}, other), ProxyPlan{}) << mode;
    }
}

}  // namespace
}  // namespace pelmora::shell
