/*
 * Turns text into a JavaScript literal and JSON values into JSON text, both in plain ASCII. The
 * literal is built one decoded code point at a time, with anything outside printable ASCII written
 * as UTF-16 escapes.
 */
#include "script_text.hpp"

#include <cstdint>
#include <cstdio>

#include "utf8.hpp"

namespace pelmora::shell {

namespace {

// Writes one UTF-16 unit; the mask keeps it to four hex digits, so six characters and the
// terminator fit in the buffer.
void append_u_escape(std::string& out, std::uint32_t unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit & 0xffffu));
    out += buf;
}

}  // namespace

std::string js_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Decoded decoded = utf8::decode_front(text.substr(i));
        i += decoded.length;
        const std::uint32_t cp = decoded.code_point;
        // Each continue moves on to the next code point; only the default case reaches the range
        // checks below.
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '<':
            case '>':
            case '&':
            case '\'':
                append_u_escape(out, cp);
                continue;
            default:
                break;
        }
        if (cp < 0x20 || cp == 0x7f || cp == 0x2028 || cp == 0x2029) {
            append_u_escape(out, cp);
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            append_u_escape(out, cp);
        } else {
            const std::uint32_t v = cp - 0x10000;
            append_u_escape(out, 0xd800 + (v >> 10));
            append_u_escape(out, 0xdc00 + (v & 0x3ff));
        }
    }
    out += '"';
    return out;
}

std::string json_text(const nlohmann::ordered_json& value) {
    // ensure_ascii escapes every non-ASCII character; replace keeps invalid UTF-8 from throwing.
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pelmora::shell
