// Building script text for the pages without splicing data into it: every value reaches a
// page as a JavaScript string literal that the page hands to JSON.parse.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelmora::shell {

// A double-quoted JavaScript string literal holding `text`. Quotes, backslashes, control
// characters, U+2028, U+2029 and '<', '>', '&' are escaped, so the literal is safe inside
// script text and inside an HTML script element alike. Invalid UTF-8 becomes U+FFFD, one per
// maximal invalid subpart (utf8::decode_front).
std::string js_string_literal(std::string_view text);

// JSON text of a value, ASCII only (every non-ASCII character as \uXXXX).
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace pelmora::shell
