// The one table of UTF-8 cases. Each row is an input, the text decode_lossy makes of it and the
// code points decode_front walks through; ill-formed rows follow Unicode's practice of one U+FFFD
// per maximal subpart.
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace pelmora::utf8 {
namespace {

using namespace std::string_view_literals;

struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
    std::u32string_view code_points;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// U+FFFD as UTF-8.
#define FFFD "\xEF\xBF\xBD"

const Case kCases[] = {
    // Well-formed.
    {"Empty", ""sv, ""sv, U""sv},
    {"Ascii", "plain ascii"sv, "plain ascii"sv, U"plain ascii"sv},
    {"NulAndDelete", "\0\x7F"sv, "\0\x7F"sv, U"\0\x7F"sv},
    {"TwoByteLowest", "\xC2\x80"sv, "\xC2\x80"sv, U"\u0080"sv},
    {"TwoByteHighest", "\xDF\xBF"sv, "\xDF\xBF"sv, U"\u07FF"sv},
    {"ThreeByteLowest", "\xE0\xA0\x80"sv, "\xE0\xA0\x80"sv, U"\u0800"sv},
    {"JustBelowTheSurrogates", "\xED\x9F\xBF"sv, "\xED\x9F\xBF"sv, U"\uD7FF"sv},
    {"JustAboveTheSurrogates", "\xEE\x80\x80"sv, "\xEE\x80\x80"sv, U"\uE000"sv},
    {"ThreeByteHighest", "\xEF\xBF\xBF"sv, "\xEF\xBF\xBF"sv, U"\uFFFF"sv},
    {"ReplacementCharacterItself", FFFD ""sv, FFFD ""sv, U"\uFFFD"sv},
    {"FourByteLowest", "\xF0\x90\x80\x80"sv, "\xF0\x90\x80\x80"sv, U"\U00010000"sv},
    {"HighestCodePoint", "\xF4\x8F\xBF\xBF"sv, "\xF4\x8F\xBF\xBF"sv, U"\U0010FFFF"sv},
    {"MixedLengths", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"sv, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"sv,
     U"caf\u00E9 \u20AC \U0001F600"sv},
    // No sequence starts at these bytes: one replacement each.
    {"ByteFF",
     "a\xFF"
     "b"sv,
     "a" FFFD "b"sv, U"a\uFFFDb"sv},
    {"StrayContinuationBytes", "\x80\xBF"sv, FFFD FFFD ""sv, U"\uFFFD\uFFFD"sv},
    {"OverlongLeadC0", "\xC0\xAF"sv, FFFD FFFD ""sv, U"\uFFFD\uFFFD"sv},
    {"OverlongLeadC1", "\xC1\xBF"sv, FFFD FFFD ""sv, U"\uFFFD\uFFFD"sv},
    {"LeadF5AboveTheRange", "\xF5\x80\x80\x80"sv, FFFD FFFD FFFD FFFD ""sv, U"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"FiveByteForm", "\xF8\x88\x80\x80\x80"sv, FFFD FFFD FFFD FFFD FFFD ""sv, U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    // The second byte is out of its lead's range: the lead alone is the subpart.
    {"OverlongThreeByte", "\xE0\x80\x80"sv, FFFD FFFD FFFD ""sv, U"\uFFFD\uFFFD\uFFFD"sv},
    {"OverlongThreeByteHighest", "\xE0\x9F\xBF"sv, FFFD FFFD FFFD ""sv, U"\uFFFD\uFFFD\uFFFD"sv},
    {"OverlongFourByte", "\xF0\x8F\xBF\xBF"sv, FFFD FFFD FFFD FFFD ""sv, U"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"HighSurrogate", "\xED\xA0\x80"sv, FFFD FFFD FFFD ""sv, U"\uFFFD\uFFFD\uFFFD"sv},
    {"LowSurrogate", "\xED\xBF\xBF"sv, FFFD FFFD FFFD ""sv, U"\uFFFD\uFFFD\uFFFD"sv},
    {"TruncatedSurrogate", "\xED\xA0"sv, FFFD FFFD ""sv, U"\uFFFD\uFFFD"sv},
    {"AboveTheHighestCodePoint", "\xF4\x90\x80\x80"sv, FFFD FFFD FFFD FFFD ""sv, U"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"LeadFollowedByAscii", "\xC3\x28"sv, FFFD "("sv, U"\uFFFD("sv},
    // A valid start cut short: one replacement for all of it, the byte after it starts anew.
    {"TruncatedTwoByteAtTheEnd", "\xC3"sv, FFFD ""sv, U"\uFFFD"sv},
    {"TruncatedThreeByteAtTheEnd", "\xE2\x82"sv, FFFD ""sv, U"\uFFFD"sv},
    {"TruncatedFourByteAtTheEnd", "\xF0\x9F\x98"sv, FFFD ""sv, U"\uFFFD"sv},
    {"TruncatedAfterARestrictedSecondByte", "\xE0\xA0"sv, FFFD ""sv, U"\uFFFD"sv},
    {"TruncatedHighestLead", "\xF4\x8F\xBF"sv, FFFD ""sv, U"\uFFFD"sv},
    {"TruncatedBeforeAscii",
     "\xE2\x82"
     "A"sv,
     FFFD "A"sv, U"\uFFFDA"sv},
    {"TruncatedBeforeALead", "\xE2\x82\xE2\x82\xAC"sv, FFFD "\xE2\x82\xAC"sv, U"\uFFFD\u20AC"sv},
    // Unicode's own example of the practice (chapter 3, table 3-8).
    {"UnicodeExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv,
     "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"sv, U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"sv},
};

#undef FFFD

class Utf8 : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8, DecodeLossyReplacesEachMaximalSubpart) { EXPECT_EQ(decode_lossy(GetParam().in), GetParam().out); }

// Nothing is replaced exactly when the input is well-formed.
TEST_P(Utf8, IsValidWhenNothingIsReplaced) { EXPECT_EQ(is_valid(GetParam().in), GetParam().in == GetParam().out); }

// Walking the input with decode_front meets the row's code points, and its lengths and flags
// rebuild the row's text.
TEST_P(Utf8, DecodeFrontWalksTheCodePoints) {
    const std::string_view in = GetParam().in;
    std::u32string code_points;
    std::string rebuilt;
    for (std::size_t i = 0; i < in.size();) {
        const Decoded d = decode_front(in.substr(i));
        ASSERT_GE(d.length, 1u) << "at byte " << i;
        ASSERT_LE(d.length, in.size() - i) << "at byte " << i;
        EXPECT_TRUE(d.well_formed || d.code_point == kReplacement) << "at byte " << i;
        code_points.push_back(d.code_point);
        rebuilt.append(d.well_formed ? in.substr(i, d.length) : "\xEF\xBF\xBD"sv);
        i += d.length;
    }
    EXPECT_EQ(code_points, GetParam().code_points);
    EXPECT_EQ(rebuilt, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pelmora::utf8
