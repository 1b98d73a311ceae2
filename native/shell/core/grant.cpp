/*
 * Answers two permission questions: whether a command name equals an entry of the grant table, and
 * whether a URL matches a fixed list of patterns once its scheme is in lower case. Both refuse by
 * default, so whatever matches nothing is turned down. No state changes between calls.
 */
#include "grant.hpp"

#include <array>
#include <cctype>

#include "grant_table.hpp"

namespace pelmora::shell {

namespace {

using namespace std::string_view_literals;

constexpr std::array kUrlScope = {"http://*"sv, "https://*"sv, "mailto:*"sv, "tel:*"sv};

bool is_granted(std::string_view command) {
    for (const auto& group : grant_table::kGroups) {
        for (auto name : group.commands) {
            if (name == command)
                return true;
        }
    }
    return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point: linear enough for short patterns.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more character and matching resumes just after
            // it. With "a*bc" and "abbc" the star first takes nothing, c fails against the second
            // b, then the star takes one b and the rest matches.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Text may end before the pattern does: stars left over match nothing, so "mailto:" alone
    // still matches "mailto:*".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::optional<std::string> check_command(std::string_view window_label, std::string_view command) {
    // The grant applies to every window (its pattern matches any label): only the command is
    // looked at.
    static_assert(kGrantWindowPattern == "*", "a grant for some windows only must match the label");
    if (!is_granted(command)) {
        return "command " + std::string(command) + " is not allowed for window \"" + std::string(window_label) +
               "\" by the permission grant";
    }
    return std::nullopt;
}

bool url_in_opener_scope(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    std::string normalised;
    normalised.reserve(url.size());
    for (std::size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        // A scheme is a letter followed by letters, digits, '+', '-' or '.'.
        if (!(std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')))) {
            return false;
        }
        normalised += static_cast<char>(std::tolower(c));
    }
    normalised += url.substr(colon);
    for (auto pattern : kUrlScope) {
        if (glob_match(pattern, normalised))
            return true;
    }
    return false;
}

}  // namespace pelmora::shell
