/*
 * Gathers the desktop's proxy settings through GSettings, lets plan_network_proxy weigh them
 * against the process environment, and applies the resulting plan to the data manager of WebKit's
 * default context. The decision itself is made in the plan; the code here only collects its inputs
 * and translates its outcome into WebKit calls. Values from GLib are copied into standard strings
 * at once, so no GLib memory outlives the helper that read it.
 */
#include "web_engine_network.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "network_proxy.hpp"

namespace pelmora::shell {
namespace {

std::string string_of(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string text = value != nullptr ? value : "";
    g_free(value);
    return text;
}

DesktopProxy::Server server_of(GSettings* proxy, const char* child_name) {
    DesktopProxy::Server server;
    GSettings* child = g_settings_get_child(proxy, child_name);
    server.host = string_of(child, "host");
    server.port = g_settings_get_int(child, "port");
    g_object_unref(child);
    return server;
}

// GNOME's proxy settings, when their schema is installed (GSettings aborts on a schema it
// does not know).
std::optional<DesktopProxy> desktop_proxy() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr)
        return std::nullopt;
    // TRUE searches the parent sources too, so a schema installed system-wide is found when the
    // default source is a user's own directory.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
    if (schema == nullptr)
        return std::nullopt;
    // The lookup only proved that the schema exists; g_settings_new finds it again by its id.
    g_settings_schema_unref(schema);
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    DesktopProxy desktop;
    desktop.mode = string_of(proxy, "mode");
    desktop.http = server_of(proxy, "http");
    desktop.https = server_of(proxy, "https");
    desktop.ftp = server_of(proxy, "ftp");
    desktop.socks = server_of(proxy, "socks");
    gchar** ignored = g_settings_get_strv(proxy, "ignore-hosts");
    // The array ends with a null entry. Each host is copied, which is why the array can be freed
    // right after.
    for (gchar** host = ignored; host != nullptr && *host != nullptr; ++host)
        desktop.ignore_hosts.emplace_back(*host);
    g_strfreev(ignored);
    g_object_unref(proxy);
    return desktop;
}

}  // namespace

void configure_web_engine_network() {
    const ProxyPlan plan = plan_network_proxy([](const char* name) { return std::getenv(name); }, desktop_proxy());
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
    switch (plan.mode) {
        case ProxyPlan::Mode::Default:
            return;  // the engine's own resolver, as it would be anyway
        case ProxyPlan::Mode::NoProxy:
            webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
            return;
        case ProxyPlan::Mode::Custom:
            break;
    }
    // These pointers borrow from the strings in plan, which therefore has to stay alive and
    // unchanged until the settings are built. Two hosts give three entries, the last one null.
    std::vector<const gchar*> ignored;
    for (const std::string& host : plan.ignore_hosts)
        ignored.push_back(host.c_str());
    ignored.push_back(nullptr);
    // WebKit takes a null pointer, not an empty string, for "no default proxy".
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
        plan.default_uri.empty() ? nullptr : plan.default_uri.c_str(), ignored.data());
    for (const auto& [scheme, uri] : plan.schemes)
        webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), uri.c_str());
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
}

}  // namespace pelmora::shell
