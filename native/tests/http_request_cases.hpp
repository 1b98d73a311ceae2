// The request cases that the pure functions and the listener must agree on, one table each:
// http_request_test runs them over the pure functions, frame_receiver_test over a real
// connection.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace pelmora::testing {

struct ContentLengthCase {
    const char* name;
    // The header as the listener hands it on: everything before the first CR LF CR LF.
    std::string_view header;
    std::uint64_t announced;
};

// Headers that are valid UTF-8: the same length over the pure function and over the socket.
inline constexpr ContentLengthCase kContentLengthCases[] = {
    {"PlainValue", "POST / HTTP/1.1\r\nContent-Length: 12", 12},
    {"CapitalsAndSpaces", "POST / HTTP/1.1\r\nCONTENT-LENGTH:    12   ", 12},
    {"MixedCaseAndTabs", "POST / HTTP/1.1\r\ncontent-Length:\t12\t", 12},
    {"PlusSign", "POST / HTTP/1.1\r\nContent-Length: +12", 12},
    {"LeadingZeros", "POST / HTTP/1.1\r\nContent-Length: 007", 7},
    {"MinusSign", "POST / HTTP/1.1\r\nContent-Length: -12", 0},
    {"TrailingLetters", "POST / HTTP/1.1\r\nContent-Length: 12abc", 0},
    {"EmptyValue", "POST / HTTP/1.1\r\nContent-Length:", 0},
    {"PlusAlone", "POST / HTTP/1.1\r\nContent-Length: +", 0},
    {"TextAfterASecondColon", "POST / HTTP/1.1\r\nContent-Length: 12:34", 12},
    {"SpaceBeforeTheColon", "POST / HTTP/1.1\r\nContent-Length : 12", 0},
    {"LongerFieldName", "POST / HTTP/1.1\r\nContent-Lengthy: 3", 0},
    {"NameInsideAnotherField", "POST / HTTP/1.1\r\nX-Content-Length: 12", 0},
    {"TwoLinesTheLastWins", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 7", 7},
    {"TwoLinesTheLastUnparsable", "POST / HTTP/1.1\r\nContent-Length: 7\r\nContent-Length: x", 0},
    {"NonBreakingSpaces",
     "POST / HTTP/1.1\r\nContent-Length:\xC2\xA0"
     "12\xC2\xA0",
     12},
    {"IdeographicSpace",
     "POST / HTTP/1.1\r\nContent-Length:\xE3\x80\x80"
     "5",
     5},
    {"Overflow", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616", 0},
    {"LargestValue", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615", 18446744073709551615ull},
    {"BareLfBetweenLines", "POST / HTTP/1.1\r\nX: y\nContent-Length: 6", 6},
    // The request line is a line like any other.
    {"NoRequestLine", "Content-Length: 3", 3},
    {"CarriageReturnAtTheEnd", "POST / HTTP/1.1\r\nContent-Length: 3\r", 3},
    // The line ends at LF less one CR; the CR left over is trimmed as white space.
    {"TwoCarriageReturnsBeforeTheLineEnd", "POST / HTTP/1.1\r\nContent-Length: 3\r\r\nX: y", 3},
    {"EmptyHeader", "", 0},
};

// Headers whose bytes are not UTF-8: the listener decodes them before reading the length, so
// these run over the socket only.
inline constexpr ContentLengthCase kContentLengthCasesWithInvalidUtf8[] = {
    {"InvalidUtf8AfterTheValue", "POST / HTTP/1.1\r\nContent-Length: 12\xFF", 0},
    {"Latin1NonBreakingSpace",
     "POST / HTTP/1.1\r\nContent-Length:\xA0"
     "12",
     0},
    {"InvalidUtf8InAnotherField", "POST / HTTP/1.1\r\nX-Junk: \xC0\xAF\xFE\r\nContent-Length: 4", 4},
};

// Which senders are served: `lines` follow the request line, each but the last ended by CR LF.
struct OriginCase {
    const char* name;
    std::string_view lines;
    bool allowed;
};

inline constexpr OriginCase kOriginCases[] = {
    {"NoOriginLine", "Host: 127.0.0.1:45300", true},
    {"OwnOrigin", "Origin: pelmora://localhost", true},
    {"OwnOriginLowerCaseNameNoSpace", "origin:pelmora://localhost ", true},
    {"OwnOriginCapitalNameAndSpaces", "ORIGIN:   pelmora://localhost  ", true},
    {"OriginInsideAnotherField", "X-Origin: http://evil.example", true},
    {"ForeignWebSite", "Origin: http://evil.example", false},
    {"NullOrigin", "Origin: null", false},
    {"EmptyOrigin", "Origin:", false},
    {"HttpsLocalhost", "Origin: https://localhost", false},
    {"OwnHostAsAPrefix", "Origin: pelmora://localhost.evil", false},
    {"OwnOriginInCapitals", "Origin: PELMORA://LOCALHOST", false},
    {"OwnOriginWithAPort", "Origin: pelmora://localhost:1", false},
    // A foreign Origin line anywhere among our own is still a foreign sender.
    {"OwnThenForeign", "Origin: pelmora://localhost\r\nOrigin: http://x", false},
    {"ForeignThenOwn", "Origin: http://x\r\nOrigin: pelmora://localhost", false},
};

// Rows print as their names in test listings and failure messages.
inline void PrintTo(const ContentLengthCase& row, std::ostream* out) { *out << row.name; }
inline void PrintTo(const OriginCase& row, std::ostream* out) { *out << row.name; }

template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

}  // namespace pelmora::testing
