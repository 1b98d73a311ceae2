// The little HTTP that the frame receiver understands, as pure functions over bytes and text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelmora::http {

// The fixed replies. Both allow any origin: the senders we refuse never get this far.
inline constexpr std::string_view kPreflightReply =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\n"
    "Access-Control-Max-Age: 86400\r\n"
    "Connection: close\r\n"
    "\r\n";
inline constexpr std::string_view kUploadReply =
    "HTTP/1.1 200 OK\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

// Refusals. None carries CORS headers, so a browser page sees a failed request.
inline constexpr std::string_view kForbiddenReply =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHeaderTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBodyTooLargeReply =
    "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kLengthRequiredReply =
    "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Offset of the first CR LF CR LF in `received`, if any.
[[nodiscard]] std::optional<std::size_t> find_header_end(std::span<const std::uint8_t> received);

// The header bytes as text: UTF-8 with every maximal invalid subpart replaced by U+FFFD
// (utf8::decode_lossy).
[[nodiscard]] std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

// True when the header text starts with the seven bytes "OPTIONS", exactly so.
[[nodiscard]] bool is_preflight(std::string_view header_text);

// The announced body length: the value of the last Content-Length line, 0 when there is none
// or its value does not parse as an unsigned 64-bit decimal.
[[nodiscard]] std::uint64_t announced_length(std::string_view header_text);

// Parses "+"? digits, nothing else, into an unsigned 64-bit value; nullopt on anything else
// or on overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text);

// `text` (UTF-8) without Unicode white space (the White_Space property) at either end. An
// ill-formed sequence counts as U+FFFD, which is not white space.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

// True when the header has a Transfer-Encoding line (chunked, say), whatever its value: the
// body is then framed by the coding, not by Content-Length, and the listener takes none.
[[nodiscard]] bool has_transfer_encoding(std::string_view header_text);

// False when the request names an Origin other than our own pages'. A request without an
// Origin line (a local tool) is allowed.
[[nodiscard]] bool origin_allowed(std::string_view header_text);

}  // namespace pelmora::http
