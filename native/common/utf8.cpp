#include "utf8.hpp"

namespace pelmora::utf8 {

namespace {

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

}  // namespace

Decoded decode_front(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        return {b0, 1, true};
    }
    // The sequence's length and the allowed range of its second byte, which rules out overlong
    // forms, surrogates and code points above U+10FFFF (Unicode's table of well-formed byte
    // sequences); every later byte is a plain continuation byte.
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t code_point = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        code_point = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        code_point = b0 & 0x0F;
        lo = b0 == 0xE0 ? 0xA0 : lo;
        hi = b0 == 0xED ? 0x9F : hi;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        code_point = b0 & 0x07;
        lo = b0 == 0xF0 ? 0x90 : lo;
        hi = b0 == 0xF4 ? 0x8F : hi;
    } else {
        // A continuation byte, C0, C1 or F5 to FF: no sequence starts here.
        return {kReplacement, 1, false};
    }
    std::size_t got = 1;
    for (; got < need && got < bytes.size(); ++got) {
        const unsigned char b = byte(got);
        if (got == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
            break;
        }
        code_point = (code_point << 6) | (b & 0x3F);
    }
    if (got < need) {
        return {kReplacement, got, false};
    }
    return {code_point, need, true};
}

bool is_valid(std::string_view bytes) {
    while (!bytes.empty()) {
        const Decoded d = decode_front(bytes);
        if (!d.well_formed) {
            return false;
        }
        bytes.remove_prefix(d.length);
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Decoded d = decode_front(bytes);
        out.append(d.well_formed ? bytes.substr(0, d.length) : kReplacementBytes);
        bytes.remove_prefix(d.length);
    }
    return out;
}

}  // namespace pelmora::utf8
