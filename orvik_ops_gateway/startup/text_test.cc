/*
 * Tests the text helpers. It checks the exact set of white-space code points, trimming that leaves
 * U+FEFF and stray bytes in place, replacement of each maximal bad run by decode_utf8, the
 * counting and "?" output of lone surrogates, and cutting by code points rather than bytes. Byte
 * strings are written as escapes so every case shows its exact UTF-8 input.
 */
#include "orvik_ops_gateway/startup/text.h"

#include <gtest/gtest.h>

#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

TEST(TextTest, WhiteSpaceIsTheTwentyNineCharacters) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,
                             0x1D,   0x1E,   0x1F,   0x20,   0x85,   0xA0,
                             0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                             0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                             0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  int count = 0;
  // Counts over 0 to 0x10FFF. All 29 listed code points lie in that range, so a count of exactly
  // 29 shows that no other value there is accepted.
  for (char32_t c = 0; c < 0x11000; ++c) {
    if (is_white_space(c)) ++count;
  }
  EXPECT_EQ(count, 29);
  for (char32_t c : spaces) EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  // U+FEFF and U+200B are excluded even though both are often treated as spacing.
  EXPECT_FALSE(is_white_space(0xFEFF));
  EXPECT_FALSE(is_white_space(0x200B));
}

// The cases show that the leading U+FEFF and a stray FF byte are kept, while multibyte spaces such
// as U+3000, U+0085 and U+2028 are removed from both ends.
TEST(TextTest, Trim) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {"", ""},
      {"  a b \t", "a b"},
      {"\xE3\x80\x80x\xC2\x85", "x"},           // U+3000, U+0085
      {"\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},      // U+FEFF stays
      {"\x1cx\x1f", "x"},
      {" \xFF ", "\xFF"},                       // a stray byte is not space
      {"\xE2\x80\xA8\xE2\x80\xA9", ""},         // U+2028, U+2029
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim(c.input), c.expected);
  }
  EXPECT_TRUE(is_blank(" \t\xC2\xA0"));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_TRUE(has_white_space("a\xE3\x80\x80" "b"));
  EXPECT_FALSE(has_white_space("ab"));
}

// The surrogate case gives three replacements because ED's maximal subpart is one byte, and F4 90
// 80 80 gives four for the same reason. A cut-off E2 82 gives only one.
TEST(TextTest, DecodeReplacesEachMaximalInvalidSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string input, expected;
  } cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"\xFF", fffd},
      {"a\xE2\x82" "b", "a" + fffd + "b"},           // truncated sequence
      {"\xED\xA0\x80", fffd + fffd + fffd},        // encoded surrogate
      {"\xC0\xAF", fffd + fffd},                   // overlong
      {"\xF4\x90\x80\x80", repeat(fffd, 4)},       // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},    // U+1F600
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decode_utf8(c.input), c.expected);
  }
}

TEST(TextTest, LoneSurrogatesAreCountedAndEncodedAsQuestionMarks) {
  std::string text = "a";
  // Builds the 3-byte form ED A0 80. next_code_point accepts it as one code point, so the count is
  // 3, and encode_utf8 writes it as "?".
  append_code_point(text, 0xD800);
  text += "b";
  EXPECT_TRUE(has_surrogate(text));
  EXPECT_EQ(count_code_points(text), 3u);
  EXPECT_EQ(encode_utf8(text), "a?b");
  EXPECT_EQ(encode_utf8("\xC3\xA9"), "\xC3\xA9");
}

TEST(TextTest, CountAndCutByCodePoints) {
  const std::string e_acute = "\xC3\xA9";
  const std::string dots = "\xE2\x80\xA6";
  EXPECT_EQ(count_code_points(repeat(e_acute, 5)), 5u);
  EXPECT_EQ(cut_code_points(repeat(e_acute, 5), 2), repeat(e_acute, 2));
  const struct {
    std::string input, expected;
  } cases[] = {
      {"", ""},
      {std::string(800, 'x'), std::string(800, 'x')},
      {std::string(801, 'x'), std::string(800, 'x') + dots},
      {repeat(e_acute, 801), repeat(e_acute, 800) + dots},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 8));
    EXPECT_EQ(cut_with_ellipsis(c.input, 800), c.expected);
  }
}

}  // namespace
}  // namespace orvik_ops_gateway
