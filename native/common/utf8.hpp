// The one UTF-8 decoder. Ill-formed input follows the Unicode practice of replacing each
// maximal subpart of an ill-formed sequence with one U+FFFD: a sequence is cut at the first
// byte that no well-formed sequence could have there (an overlong form, a surrogate, a code
// point above U+10FFFF, a missing continuation byte), and that byte starts the next one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmora::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

struct Decoded {
    char32_t code_point;  // kReplacement when the sequence is ill-formed
    std::size_t length;   // bytes taken: the whole sequence, or its maximal subpart (at least 1)
    bool well_formed;
};

// The code point at the front of `bytes`, which must not be empty.
[[nodiscard]] Decoded decode_front(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 throughout.
[[nodiscard]] bool is_valid(std::string_view bytes);

// `bytes` with every maximal subpart of an ill-formed sequence replaced by U+FFFD (EF BF BD);
// well-formed sequences are copied as they are.
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

}  // namespace pelmora::utf8
