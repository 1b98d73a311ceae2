#include "http_request.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace pelmora::http {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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

// Decodes one code point at the front of valid UTF-8 `s` (as produced by decode_utf8_lossy).
char32_t front_code_point(std::string_view s, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    char32_t cp = b0 & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length && i < s.size(); ++i) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    }
    return cp;
}

// Length of the code point that ends at the back of valid UTF-8 `s`.
std::size_t back_code_point_length(std::string_view s) {
    std::size_t n = 1;
    while (n < s.size() && n < 4 && (static_cast<unsigned char>(s[s.size() - n]) & 0xC0) == 0x80) {
        ++n;
    }
    return n;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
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
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b0 = bytes[i];
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        // Expected length and the allowed range of the second byte (which rules out overlong
        // forms, surrogates and code points above U+10FFFF).
        std::size_t need = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 3;
            if (b0 == 0xE0) {
                lo = 0xA0;
            } else if (b0 == 0xED) {
                hi = 0x9F;
            }
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 4;
            if (b0 == 0xF0) {
                lo = 0x90;
            } else if (b0 == 0xF4) {
                hi = 0x8F;
            }
        } else {
            out.append(kReplacement);
            ++i;
            continue;
        }
        // Take the longest valid prefix of the sequence; an incomplete one is one maximal
        // invalid subpart and becomes a single U+FFFD.
        std::size_t got = 1;
        while (got < need && i + got < n) {
            const std::uint8_t b = bytes[i + got];
            const bool ok = got == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) {
                break;
            }
            ++got;
        }
        if (got == need) {
            out.append(reinterpret_cast<const char*>(&bytes[i]), need);
        } else {
            out.append(kReplacement);
        }
        i += got;
    }
    return out;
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
    while (!text.empty()) {
        std::size_t length = 0;
        if (!is_unicode_white_space(front_code_point(text, length))) {
            break;
        }
        text.remove_prefix(std::min(length, text.size()));
    }
    while (!text.empty()) {
        const std::size_t length = back_code_point_length(text);
        std::size_t ignored = 0;
        if (!is_unicode_white_space(front_code_point(text.substr(text.size() - length), ignored))) {
            break;
        }
        text.remove_suffix(length);
    }
    return text;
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

bool origin_allowed(std::string_view header_text) {
    static constexpr std::string_view kField = "origin:";
    bool allowed = true;
    for_each_line(header_text, [&](std::string_view line) {
        if (starts_with_field(line, kField) &&
            trim_unicode_white_space(line.substr(kField.size())) != kOwnOrigin) {
            allowed = false;
        }
    });
    return allowed;
}

}  // namespace pelmora::http
