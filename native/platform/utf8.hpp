// UTF-8 validation shared by the stand-ins.
#pragma once

#include <string_view>

namespace pelmora::platform {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace pelmora::platform
