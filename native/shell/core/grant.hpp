// The one permission grant of the application: which commands the pages may invoke, and
// which URLs the opener may hand to the system. Checked for every command a page invokes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmora::shell {

// Window pattern of the grant: every label.
inline constexpr std::string_view kGrantWindowPattern = "*";

// Glob match where '*' stands for any run of characters (also none).
bool glob_match(std::string_view pattern, std::string_view text);

// nullopt when the window may invoke the command; otherwise the error the page sees.
std::optional<std::string> check_command(std::string_view window_label, std::string_view command);

// True when the URL falls inside the opener's scope. The scheme is compared without regard
// to case, the rest as written.
bool url_in_opener_scope(std::string_view url);

}  // namespace pelmora::shell
