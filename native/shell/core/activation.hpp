// Coming to the front when started again: the launcher's activation token, as a second start
// passes it on to the running instance and as the running instance reads it back, and the
// names GLib uses for it on the session bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::shell {

// The keys of org.freedesktop.Application's platform data that carry the token: Wayland's
// (xdg-activation) and X11's (startup notification).
inline constexpr const char* kActivationTokenKey = "activation-token";
inline constexpr const char* kDesktopStartupIdKey = "desktop-startup-id";

// The token a launcher gave this start, from its environment (XDG_ACTIVATION_TOKEN, then
// DESKTOP_STARTUP_ID; null: unset). Empty: none, or one that cannot be passed on (not UTF-8).
std::string activation_token_from_environment(const char* xdg_activation_token, const char* desktop_startup_id);

// The token of a request, from its platform data's two keys (null: absent); Wayland's first.
std::string token_from_platform_data(const char* activation_token, const char* desktop_startup_id);

// The time of the user's action that a startup notification id carries ("..._TIME<n>"), as X11
// window managers read it to decide whether a window may take the focus.
std::optional<std::uint32_t> startup_id_time(std::string_view id);

// The object path GLib gives an application with this identifier on the session bus.
std::string application_object_path(std::string_view identifier);

}  // namespace pelmora::shell
