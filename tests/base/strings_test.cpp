/*
 * Pins the string helpers to Go's behaviour, mostly through tables of inputs and exact results.
 * The cases lean on UTF-8 edges: a byte that belongs to no valid sequence decodes as kRuneError
 * with width 1, and the trimming, folding, splitting and counting results follow from that rule.
 * Separators, cutsets and limits are also tried empty, zero or negative, since each of these has a
 * meaning of its own.
 */
#include "base/strings.h"

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Pieces = std::vector<std::string>;

TEST(DecodeRuneTest, RejectsWhatGoRejects) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t width;
  };
  // The width tells three results with the same rune apart: 0 for empty input, 1 for a malformed
  // byte, 3 for a U+FFFD that is really in the text. A caller stepping by width therefore advances
  // one byte past bad input.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe6\x97\xa5", 0x65E5, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", kRuneError, 3},  // a real U+FFFD is three bytes wide
      {"\xff", kRuneError, 1},
      {"\xc0\xaf", kRuneError, 1},          // over-long
      {"\xe0\x80\xaf", kRuneError, 1},      // over-long
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRuneInString(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(DecodeLastRuneInString("a\xc3\xa9").width, 2u);
  EXPECT_EQ(DecodeLastRuneInString("a\xc3\xa9").rune, 0xE9u);
  EXPECT_EQ(DecodeLastRuneInString("\xe6\x97").width, 1u);  // truncated at the end
  // Five continuation bytes are more than the longest UTF-8 sequence, so no lead byte is within
  // reach when looking back from the end.
  EXPECT_EQ(DecodeLastRuneInString("\x80\x80\x80\x80\x80").rune, kRuneError);
}

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceOnly) {
  // Only the ends are cut: the no-break space, ideographic space and blank in front, the paragraph
  // separator, next-line character and tab behind. The blank between x and y stays.
  EXPECT_EQ(TrimSpace("\u00a0\u3000 x y\u2029\u0085\t"), "x y");
  EXPECT_EQ(TrimSpace("\u2000\u200a\u1680\u202f\u205f\u2028\v\f\r\nz"), "z");
  // A zero-width space is a format character, not white space.
  EXPECT_EQ(TrimSpace("\u200bx\u200b"), "\u200bx\u200b");
  // Invalid bytes are not space and stay as they are.
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace(" \t\n"), "");
}

TEST(CaseTest, MapsUnicodeAndReplacesInvalidBytes) {
  EXPECT_EQ(ToLower("ÀÉÎ İ Σ \xff ǅ"), "àéî i σ \ufffd ǆ");
  // Both the final sigma and the long s reach their ordinary capitals, while ß stays as it is
  // because its capital form SS would take two runes.
  EXPECT_EQ(ToUpper("àéî ı ς ß ſ ǅ \xff"), "ÀÉÎ I Σ ß S Ǆ \ufffd");
  EXPECT_EQ(ToLower("MiXeD-123"), "mixed-123");
}

TEST(EqualFoldTest, SimpleCaseFolding) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Runes are compared one to one, so ß matches its single-rune capital but never the pair SS. The
  // dotted and dotless i have no simple folding to the ASCII letter. An invalid byte equals U+FFFD
  // because it decodes to that rune.
  const Case cases[] = {
      {"Go", "GO", true},    {"ſ", "S", true},
      {"k", "\u212a", true},  // Kelvin sign
      {"Σ", "ς", true},      {"ß", "ẞ", true},
      {"ϑ", "ϴ", true},      {"Straße", "STRASSE", false},  // full folding is not used
      {"İ", "i", false},     {"ı", "I", false},
      {"ab", "abc", false},  {"\xff", "\ufffd", true},
  };
  for (const Case& c : cases) {
    // Each pair is tried in both orders, as folding must not depend on which side holds the
    // capital.
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(AffixTest, PrefixSuffixContains) {
  EXPECT_TRUE(HasPrefix("tavix", "ta"));
  EXPECT_TRUE(HasPrefix("tavix", ""));
  EXPECT_FALSE(HasPrefix("ta", "tavix"));
  EXPECT_TRUE(HasSuffix("tavix", "ix"));
  EXPECT_TRUE(Contains("tavix", "avi"));
  EXPECT_FALSE(Contains("tavix", "xx"));
  EXPECT_EQ(TrimPrefix("v1.2", "v"), "1.2");
  EXPECT_EQ(TrimPrefix("1.2", "v"), "1.2");
  EXPECT_EQ(TrimSuffix("a.json", ".json"), "a");
  EXPECT_EQ(TrimSuffix("a.json", ".toml"), "a.json");
}

TEST(TrimCutsetTest, CutsetIsASetOfRunes) {
  EXPECT_EQ(Trim("¡¡x¡!", "!¡"), "x");
  // Trimming stops at the first rune outside the set, so the x behind the y survives.
  EXPECT_EQ(TrimLeft("xxyx", "x"), "yx");
  EXPECT_EQ(TrimRight("xxyx", "x"), "xxy");
  EXPECT_EQ(TrimRight("ab\xff\xfe", "\xff"), "ab");  // an invalid byte stands for all
  EXPECT_EQ(Trim("abc", ""), "abc");
  EXPECT_EQ(Trim("é", "\xc3"), "é");  // a lone lead byte does not cut a whole rune
}

TEST(SplitTest, GoSemantics) {
  EXPECT_THAT(Split("a,b,,c", ","), ElementsAre("a", "b", "", "c"));
  // With a separator, empty text still gives one empty piece; only an empty separator on empty
  // text gives none.
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("abc", ","), ElementsAre("abc"));
  // The separator at the end leaves an empty last piece.
  EXPECT_THAT(Split("a::b::", "::"), ElementsAre("a", "b", ""));
  // Empty separator: one piece per UTF-8 sequence, an invalid byte on its own.
  EXPECT_THAT(Split("aé\xff"
                    "b",
                    ""),
              ElementsAre("a", "é", "\xff", "b"));
  EXPECT_THAT(Split("", ""), IsEmpty());
}

TEST(SplitTest, SplitNLimitsThePieces) {
  // The limit counts pieces, and the last one keeps the rest unsplit: with 2, the second piece is
  // "b,c". Zero gives no pieces and a negative limit means no limit.
  EXPECT_THAT(SplitN("a,b,c", ",", 2), ElementsAre("a", "b,c"));
  EXPECT_THAT(SplitN("a,b,c", ",", 1), ElementsAre("a,b,c"));
  EXPECT_THAT(SplitN("a,b,c", ",", 10), ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitN("a,b,c", ",", -1), ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitN("a,b", ",", 0), IsEmpty());
  EXPECT_THAT(SplitN("aéb", "", 2), ElementsAre("a", "éb"));
}

TEST(FieldsTest, SplitsAtUnicodeSpaceRuns) {
  // The invalid byte is not space, so it forms a field; the runs of space at both ends give no
  // empty fields.
  EXPECT_THAT(Fields("  a\u00a0b\u3000\tc  \xff "), ElementsAre("a", "b", "c", "\xff"));
  EXPECT_THAT(Fields(" \u2003 "), IsEmpty());
  EXPECT_THAT(Fields("one"), ElementsAre("one"));
}

TEST(JoinReplaceTest, JoinAndReplaceAll) {
  EXPECT_EQ(JoinStrings(Pieces{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(JoinStrings(std::vector<std::string_view>{}, ","), "");
  EXPECT_EQ(JoinStrings(Pieces{"solo"}, ","), "solo");
  // Matches are taken from the left without overlap, so four letters hold two of them, not three.
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  // An empty pattern matches before each rune and at the end: two runes give three insertions, and
  // none falls inside the two-byte é.
  EXPECT_EQ(ReplaceAll("aé", "", "-"), "-a-é-");
  EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
}

TEST(UTF8Test, ValidityRepairAndCount) {
  EXPECT_TRUE(ValidUTF8("aé日😀"));
  EXPECT_FALSE(ValidUTF8("a\xed\xa0\x80"));
  EXPECT_FALSE(ValidUTF8("\xe2\x82"));
  // Each run of invalid bytes gets one replacement.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\xe2\x82"
                        "c\xed\xa0\x80",
                        "?"),
            "a?b?c?");
  EXPECT_EQ(ToValidUTF8("fine", "?"), "fine");
  // An empty replacement drops the invalid bytes.
  EXPECT_EQ(ToValidUTF8("\xff", ""), "");
  // Counting takes each invalid byte as one rune: a, é, \xff, \xe2 and \x82 make five. The repair
  // above instead merges such a run into one replacement.
  EXPECT_EQ(RuneCount("aé\xff\xe2\x82"), 5u);
  EXPECT_EQ(RuneCount(""), 0u);
}

TEST(AppendRuneTest, EncodesAndReplacesNonRunes) {
  std::string out;
  // The last two values are a surrogate and the first number past U+10FFFF; neither can be
  // encoded, so each is written as U+FFFD.
  for (char32_t r : {U'a', U'é', U'日', U'😀', char32_t{0xD800}, char32_t{0x110000}})
    AppendRune(out, r);
  EXPECT_EQ(out, "aé日😀\ufffd\ufffd");
}

TEST(Base64EncodeTest, StandardAlphabetWithPadding) {
  // RFC 4648 vectors, and bytes at the top of the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  // The last vector splits into the six-bit values 62, 63, 62, 63, which are the + and / of the
  // standard alphabet.
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Encode(in), want) << in;
}

}  // namespace
}  // namespace tavix
