#include "script_text.hpp"

#include <cstdint>
#include <cstdio>

namespace pelmora::shell {

namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit & 0xffffu));
  out += buf;
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i, or
// U+FFFD and advances one byte for a malformed sequence.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= text.size()) return -1;
    const auto b = static_cast<unsigned char>(text[i + k]);
    return (b & 0xc0) == 0x80 ? (b & 0x3f) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::uint32_t cp = 0;
  std::size_t len = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) { cp = b0 & 0x1f; len = 2; min = 0x80; }
  else if ((b0 & 0xf0) == 0xe0) { cp = b0 & 0x0f; len = 3; min = 0x800; }
  else if ((b0 & 0xf8) == 0xf0) { cp = b0 & 0x07; len = 4; min = 0x10000; }
  else { ++i; return 0xfffd; }
  for (std::size_t k = 1; k < len; ++k) {
    const int c = cont(k);
    if (c < 0) { ++i; return 0xfffd; }
    cp = (cp << 6) | static_cast<std::uint32_t>(c);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) { ++i; return 0xfffd; }
  i += len;
  return cp;
}

}  // namespace

std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': case '>': case '&': case '\'': append_u_escape(out, cp); continue;
      default: break;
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
