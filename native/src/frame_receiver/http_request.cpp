#include "http_request.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "origin.hpp"
#include "utf8.hpp"

namespace pelmora::http {

namespace {

// Calls `each(line)` for every line of the header text: split at LF, a CR right before the LF
// goes with it; the last line ends at the end of the text; an empty piece after a final LF is
// not a line.
template <typename F>
void for_each_line(std::string_view text, F&& each) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = text.substr(start);
            start = text.size();
        } else {
            line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            start = end + 1;
        }
        each(line);
    }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the line, lower-cased, begins with `field` (lower-case ASCII ending in ':').
//
// Comparing the raw line's first bytes ASCII-case-insensitively gives the same answer as a full
// Unicode lower-casing of the line: the only characters outside ASCII whose lower case is ASCII
// are U+212A KELVIN SIGN (to "k") and U+0130 (to "i" and a combining dot), and neither "k" nor
// "i" appears in "content-length:". Every other non-ASCII character stays non-ASCII, so it can
// match no byte of the name. (For "origin:" the dotted capital I gives "i" plus U+0307, which
// still cannot match; HTTP field names are ASCII case-insensitive anyway.)
bool starts_with_field(std::string_view line, std::string_view field) {
    if (line.size() < field.size()) {
        return false;
    }
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (ascii_lower(line[i]) != field[i]) {
            return false;
        }
    }
    return true;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::size_t> find_header_end(std::span<const std::uint8_t> received) {
    static constexpr std::array<std::uint8_t, 4> kTerminator = {'\r', '\n', '\r', '\n'};
    const auto it = std::search(received.begin(), received.end(), kTerminator.begin(), kTerminator.end());
    if (it == received.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - received.begin());
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    return utf8::decode_lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

bool is_preflight(std::string_view header_text) { return header_text.starts_with("OPTIONS"); }

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::string_view trim_unicode_white_space(std::string_view text) {
    // One pass from the front: the result runs from the first code point that is not white
    // space to the end of the last one.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Decoded d = utf8::decode_front(text.substr(i));
        if (!is_unicode_white_space(d.code_point)) {
            begin = std::min(begin, i);
            end = i + d.length;
        }
        i += d.length;
    }
    return end == 0 ? text.substr(text.size()) : text.substr(begin, end - begin);
}

std::uint64_t announced_length(std::string_view header_text) {
    static constexpr std::string_view kField = "content-length:";
    std::uint64_t length = 0;
    for_each_line(header_text, [&](std::string_view line) {
        if (!starts_with_field(line, kField)) {
            return;
        }
        // The text between the first and the second colon, or to the end of the line.
        std::string_view value = line.substr(line.find(':') + 1);
        value = value.substr(0, value.find(':'));
        length = parse_u64(trim_unicode_white_space(value)).value_or(0);
    });
    return length;
}

bool has_transfer_encoding(std::string_view header_text) {
    // As for "origin:", the dotted capital I lower-cases to "i" plus U+0307, which cannot
    // match "encoding"; no other non-ASCII character becomes a byte of the name.
    static constexpr std::string_view kField = "transfer-encoding:";
    bool found = false;
    for_each_line(header_text, [&](std::string_view line) { found = found || starts_with_field(line, kField); });
    return found;
}

bool origin_allowed(std::string_view header_text) {
    static constexpr std::string_view kField = "origin:";
    bool allowed = true;
    for_each_line(header_text, [&](std::string_view line) {
        if (starts_with_field(line, kField) && trim_unicode_white_space(line.substr(kField.size())) != kPageOrigin) {
            allowed = false;
        }
    });
    return allowed;
}

}  // namespace pelmora::http
