/*
 * Picks the launcher's token from two candidates, reads the time out of a startup id, and turns an
 * application identifier into its bus object path.
 */
#include "activation.hpp"

#include <charconv>

#include "utf8.hpp"

namespace pelmora::shell {

namespace {

bool usable(const char* token) { return token != nullptr && *token != '\0' && utf8::is_valid(token); }

}  // namespace

std::string activation_token_from_environment(const char* xdg_activation_token, const char* desktop_startup_id) {
    if (usable(xdg_activation_token))
        return xdg_activation_token;
    if (usable(desktop_startup_id))
        return desktop_startup_id;
    return {};
}

std::string token_from_platform_data(const char* activation_token, const char* desktop_startup_id) {
    return activation_token_from_environment(activation_token, desktop_startup_id);
}

std::optional<std::uint32_t> startup_id_time(std::string_view id) {
    // The last marker counts, since the text before it may contain the same letters.
    const auto at = id.rfind("_TIME");
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::string_view digits = id.substr(at + 5);
    std::uint32_t time = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    // The digits must reach the end of the id: "a_TIME12" gives 12, while "a_TIME12x" and a number
    // beyond 32 bits give nothing.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return std::nullopt;
    return time;
}

std::string application_object_path(std::string_view identifier) {
    std::string path = "/";
    // "org.my-app" becomes "/org/my_app".
    for (const char c : identifier)
        path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

}  // namespace pelmora::shell
