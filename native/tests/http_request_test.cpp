/*
 * Checks the functions that read an HTTP request header as plain calls on byte strings, with no
 * socket involved. The pieces come first (the header's end, a number, white space), then the
 * questions asked of a complete header. The announced length and the origin are tested once per
 * table row; the other tests hold their cases inline, and none leaves state behind for another.
 */
#include "http_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_request_cases.hpp"

namespace pelmora::http {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(FindHeaderEnd, FindsTheFirstTerminator) {
    // The offset is that of the terminator's first CR, which is also the header's length: "GET /
    // HTTP/1.1" is 14 bytes.
    EXPECT_EQ(find_header_end(bytes_of("GET / HTTP/1.1\r\n\r\nbody\r\n\r\n")), 14u);
    EXPECT_EQ(find_header_end(bytes_of("\r\n\r\n")), 0u);
    // The CR LF CR at offset 1 is broken off by a second CR, and the search must still find the
    // match that begins at 4.
    EXPECT_EQ(find_header_end(bytes_of("a\r\n\r\r\n\r\n")), 4u);
    EXPECT_EQ(find_header_end(bytes_of("GET / HTTP/1.1\r\n\r")), std::nullopt);
    EXPECT_EQ(find_header_end(bytes_of("a\n\nb\r\n\n")), std::nullopt);
    EXPECT_EQ(find_header_end(bytes_of("")), std::nullopt);
}

TEST(ParseU64, AcceptsOnlyAnOptionalPlusAndDigits) {
    EXPECT_EQ(parse_u64("0"), 0u);
    EXPECT_EQ(parse_u64("7084800"), 7084800u);
    EXPECT_EQ(parse_u64("+12"), 12u);
    EXPECT_EQ(parse_u64("007"), 7u);
    EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
    // One past the largest value gives nothing rather than wrapping to 0. A leading space is
    // refused too, so a header's value has to be trimmed before it is parsed.
    for (const char* bad : {"", "+", "-12", "++1", "12abc", " 12", "1 2", "18446744073709551616",
                            "99999999999999999999", "0x10", "\xEF\xBC\x91" /* fullwidth 1 */}) {
        EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
    }
}

TEST(TrimUnicodeWhiteSpace, StripsEveryWhiteSpaceCharacterAtBothEnds) {
    EXPECT_EQ(trim_unicode_white_space(" \t\n\v\f\r12 \t"), "12");
    // The literal is split because a hex escape takes in the hex digits that follow it: \xA012
    // would be read as one escape.
    EXPECT_EQ(trim_unicode_white_space("\xC2\xA0"
                                       "12\xC2\x85"),
              "12");  // NBSP, NEL
    EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x80\xE2\x80\x8A"
                                       "x\xE2\x80\xA8"),
              "x");  // U+2000, U+200A, U+2028
    EXPECT_EQ(trim_unicode_white_space("\xE1\x9A\x80"
                                       "x\xE3\x80\x80"),
              "x");  // U+1680, U+3000
    // Differs from the trimmed U+200A only in its last byte, 8B against 8A, so whole sequences
    // have to be compared.
    EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8B"
                                       "x"),
              "\xE2\x80\x8B"
              "x");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode_white_space("a b"), "a b");
    EXPECT_EQ(trim_unicode_white_space("   "), "");
}

using testing::ContentLengthCase;
using testing::OriginCase;

// gtest needs the leading :: here, as a bare testing finds pelmora::testing first.
class AnnouncedLength : public ::testing::TestWithParam<ContentLengthCase> {};

// The last line decides even when it cannot be read: 7 followed by x announces 0, not 7.
TEST_P(AnnouncedLength, IsTheValueOfTheLastContentLengthLine) {
    EXPECT_EQ(announced_length(GetParam().header), GetParam().announced) << ::testing::PrintToString(GetParam().header);
}

INSTANTIATE_TEST_SUITE_P(Table, AnnouncedLength, ::testing::ValuesIn(testing::kContentLengthCases),
                         testing::row_name<ContentLengthCase>);

// OPTIONSX passes because the byte after the seventh is not looked at.
TEST(IsPreflight, LooksAtTheFirstSevenBytesOnly) {
    EXPECT_TRUE(is_preflight("OPTIONS / HTTP/1.1"));
    EXPECT_TRUE(is_preflight("OPTIONSX"));
    EXPECT_TRUE(is_preflight("OPTIONS"));
    EXPECT_FALSE(is_preflight("OPTION"));
    EXPECT_FALSE(is_preflight("options / HTTP/1.1"));
    EXPECT_FALSE(is_preflight(" OPTIONS / HTTP/1.1"));
    EXPECT_FALSE(is_preflight("POST / HTTP/1.1\r\nX: OPTIONS"));
}

TEST(HasTransferEncoding, AnyTransferEncodingLineWhateverItsValue) {
    struct Case {
        const char* header;
        bool coded;
    };
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked", true},
        {"POST / HTTP/1.1\r\nHost: x\r\ntransfer-encoding:chunked\r\nContent-Length: 5", true},
        {"POST / HTTP/1.1\r\nTRANSFER-ENCODING: gzip, chunked", true},
        {"POST / HTTP/1.1\r\nTransfer-Encoding:", true},
        {"POST / HTTP/1.1\nTransfer-Encoding: identity\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: 5", false},
        {"POST / HTTP/1.1\r\nTransfer-Encoding : chunked", false},  // not the field: a space before the colon
        {"POST / HTTP/1.1\r\nX-Transfer-Encoding: chunked", false},
        {"POST / HTTP/1.1\r\nTE: chunked", false},  // what the sender accepts in a reply
        {"POST / HTTP/1.1\r\nX: Transfer-Encoding: chunked", false},
        {"Transfer-Encoding: chunked", true},  // the first line is a line like any other
        {"", false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(has_transfer_encoding(row.header), row.coded) << ::testing::PrintToString(row.header);
    }
}

class OriginAllowed : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginAllowed, OnlyOurOwnPagesOrNoOrigin) {
    // The method must make no difference: an OPTIONS request is judged by its origin just as a
    // POST is.
    for (const char* request_line : {"POST / HTTP/1.1\r\n", "OPTIONS / HTTP/1.1\r\n"}) {
        EXPECT_EQ(origin_allowed(std::string(request_line) + std::string(GetParam().lines)), GetParam().allowed)
            << request_line;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OriginAllowed, ::testing::ValuesIn(testing::kOriginCases),
                         testing::row_name<OriginCase>);

}  // namespace
}  // namespace pelmora::http
