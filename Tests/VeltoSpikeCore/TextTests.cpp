/*
 * Table tests for the Text helpers: lossy UTF-8 decoding, splitting into non-empty lines and
 * white-space fields, trimming, and Unicode case-insensitive comparison. They also test Uuid
 * generation, formatting and parsing. Each table runs in a loop with the input streamed, so a
 * failing row names itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeltoSpikeCore/Text.hpp"
#include "VeltoSpikeCore/Uuid.hpp"

namespace velto {
namespace {

using Lines = std::vector<std::string>;
// The bytes expected wherever the decoder rejects input. Results are compared byte for byte, so
// this constant's exact bytes matter.
const std::string replacement = "\xEF\xBF\xBD";

// The counts show the rule: a multi-byte prefix cut short becomes one replacement in all, while an
// overlong form or a surrogate gets one replacement per byte.
TEST(Text, DecodeReplacesEachInvalidSequence) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE4\xB8\xAD", "caf\xC3\xA9 \xE4\xB8\xAD"},  // valid text is untouched
        {"a\xFF"
         "b",
         "a" + replacement + "b"},
        {"\xC3", replacement},  // truncated at the end
        {"\xE4\xB8"
         "x",
         replacement + "x"},                                        // truncated in the middle: one U+FFFD
        {"\xC0\xAF", replacement + replacement},                    // overlong encoding of '/'
        {"\xED\xA0\x80", replacement + replacement + replacement},  // a UTF-16 surrogate
        {std::string("a\0b", 3), std::string("a\0b", 3)},           // NUL is a character
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(text::decodeUtf8Lossy(input), expected) << input;
    }
}

// Empty pieces between breaks are dropped, so CRLF, repeated breaks and a trailing break never add
// an empty line. Vertical tab and form feed also break lines.
TEST(Text, LinesBreakAtEveryLineBreakCharacter) {
    const std::vector<std::pair<std::string, Lines>> cases{
        {"", {}},
        {"\n\r\n\n", {}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\vb\fc", {"a", "b", "c"}},
        {"a\xC2\x85"
         "b\xE2\x80\xA8"
         "c\xE2\x80\xA9"
         "d",
         {"a", "b", "c", "d"}},  // U+0085, U+2028, U+2029
        {"a\n\n\r\rb", {"a", "b"}},
        {"  a  \n\t", {"  a  ", "\t"}},  // white space is not a break
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(text::nonEmptyLines(input), expected) << input;
    }
}

// Runs of white space act as one separator, and edge runs add no empty field. '=' is an ordinary
// character.
TEST(Text, FieldsSplitAtUnicodeWhiteSpace) {
    const std::vector<std::pair<std::string, Lines>> cases{
        {"", {}},
        {" \t ", {}},
        {" SleepDisabled\t\t1 ", {"SleepDisabled", "1"}},
        {"a\xC2\xA0"
         "b",
         {"a", "b"}},  // no-break space
        {"a\xE3\x80\x80"
         "b\xE2\x80\x83"
         "c",
         {"a", "b", "c"}},  // ideographic space, em space
        {"key=value", {"key=value"}},
        {"a\xE2\x80\x8B"
         "b",
         {"a\xE2\x80\x8B"
          "b"}},  // zero-width space is not White_Space
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(text::fields(input), expected) << input;
    }
    // trimmed removes leading and trailing white space, non-ASCII included, and keeps inner
    // spaces. Text made only of white space becomes empty.
    EXPECT_EQ(text::trimmed("\xE3\x80\x80 x y\n"), "x y");
    EXPECT_EQ(text::trimmed(" \n"), "");
}

// Full folding can change length, as the ß case shows, so the comparison can't work byte for byte
// or character for character.
TEST(Text, CaseFoldingIsFullUnicode) {
    EXPECT_TRUE(text::equalsIgnoringCase("SleepDisabled", "sleepdisabled"));
    EXPECT_TRUE(text::equalsIgnoringCase("STRASSE",
                                         "stra\xC3\x9F"
                                         "e"));  // ß folds to ss
    EXPECT_TRUE(
        text::equalsIgnoringCase("\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"));  // ΣΑΣ, σας
    // A string that only starts with the other is not equal to it.
    EXPECT_FALSE(text::equalsIgnoringCase("lowpowermode", "lowpowermode1"));
    EXPECT_TRUE(text::containsIgnoringCase("Now drawing from 'BATTERY POWER'", "Battery Power"));
    EXPECT_TRUE(text::containsIgnoringCase("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"));  // ÉTÉ, été
    // A needle longer than the haystack is never found, and an empty needle is always found.
    EXPECT_FALSE(text::containsIgnoringCase("AC Powe", "AC Power"));
    EXPECT_TRUE(text::containsIgnoringCase("anything", ""));
}

// 36 characters are 32 hex digits and 4 hyphens. Output is lowercase, and the default Uuid prints
// as all zeros.
TEST(Uuid, RandomValuesHaveTheStandardFormAndParseBack) {
    const Uuid a = Uuid::random();
    const Uuid b = Uuid::random();
    EXPECT_NE(a, b);
    const std::string text = a.string();
    ASSERT_EQ(text.size(), 36U);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(Uuid::parse(text), a);
    EXPECT_EQ(Uuid().string(), "00000000-0000-0000-0000-000000000000");
}

// Uppercase input is accepted and printed in lowercase. The leading-space case is also 36
// characters long, so length alone can't reject it.
TEST(Uuid, ParseAcceptsOnlyTheHyphenatedForm) {
    const auto upper = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->string(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    for (const std::string bad :
         {"", "e621e1f8c36c495a93fc0c247a3e6e5f", "{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}",
          "e621e1f8-c36c-495a-93fc-0c247a3e6e5", "e621e1f8-c36c-495a-93fc-0c247a3e6e5g",
          "e621e1f8+c36c-495a-93fc-0c247a3e6e5f", " e621e1f8-c36c-495a-93fc-0c247a3e6e5"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
    // The NUL is the 36th byte, so parsing must check every byte of the length and not stop at the
    // first NUL.
    EXPECT_FALSE(Uuid::parse(std::string("e621e1f8-c36c-495a-93fc-0c247a3e6e5\0", 36)));
}

}  // namespace
}  // namespace velto
