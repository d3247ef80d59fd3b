/*
 * Unit tests check that trim_unicode strips ASCII and Unicode white space from both ends while
 * keeping inner text, accented letters and invalid bytes, and that split returns every piece,
 * empty ones included.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

using corvane::common::trim_unicode;

TEST(TrimUnicode, TrimsEveryWhiteSpaceKindAndKeepsInnerText) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  secret  ", "secret"},
        {"\t\n\r\v\fpw\x20", "pw"},
        {"\u00a0\u2003pass word\u3000", "pass word"}, // no-break, em space, ideographic
        {"\u2028x\u2029", "x"},
        {"ñandú", "ñandú"},
        {"   ", ""},
        {"", ""},
        {"\xff  ", "\xff"}, // invalid UTF-8 stays
    };
    // Streaming the input names the failing case in the message.
    for (const auto& c : cases)
        EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Split, KeepsEmptyPieces) {
    using corvane::common::split;
    using V = std::vector<std::string_view>;
    // Three tabs give four pieces: the doubled tab yields an inner empty piece and the trailing
    // tab a final one.
    EXPECT_EQ(split("a\t\tb\t", '\t'), (V{"a", "", "b", ""}));
    // Empty input yields one empty piece, not an empty vector.
    EXPECT_EQ(split("", '_'), V{""});
    EXPECT_EQ(split("abc", '_'), V{"abc"});
}
