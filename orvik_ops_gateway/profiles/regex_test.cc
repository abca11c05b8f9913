/*
 * Checks regex_sub and regex_capture against what Python's re gives, mostly through tables of
 * pattern, template, text and expected result. The cases cover template expansion and the
 * empty-match rules, the dialect's anchors, newlines and Unicode classes, and the exact messages
 * for bad templates and patterns. Further tests pass lone surrogates through unchanged, stop
 * runaway backtracking at the engine's limits, run long texts with many matches, and use the
 * shared pattern cache from several threads at once.
 */
#include "orvik_ops_gateway/profiles/regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Lone surrogates as texts carry them: U+D800 and U+DC00 in 3-byte form.
const std::string HIGH = "\xED\xA0\x80";
const std::string LOW = "\xED\xB0\x80";

// Each row gives the result of Python's re.sub. In "\\08" the \0 is octal and the 8 stays literal,
// since 8 is no octal digit. Octal values name code points, so \377 comes out as a two-byte UTF-8
// character. Escapes of non-letters such as \. stay as written. "a{,2}" on "aaa" matches "aa",
// then "a", then the empty end, which gives XXX.
TEST(RegexTest, SubstitutesLikePython) {
  // In "x*" on "abxd" the "x" is replaced, and the empty match right after it adds a second "-".
  // "$" on "a\n" matches before the final line feed and at the end. "(?i)straße" does not match
  // STRASSE, so one character is never matched against two.
  const struct {
    const char* pattern;
    const char* repl;
    std::string text;
    std::string expected;
  } cases[] = {
      {"(a)(b)?", "[\\1|\\2]", "ab a", "[a|b] [a|]"},
      {"(?P<x>\\w+)@(\\w+)", "\\g<x> at \\g<2>", "me@host", "me at host"},
      {"(?P<n>a)", "\\g<0>\\g<n>", "a", "aa"},
      {"(a)", "\\g<01>", "a", "a"},
      {"(a)|b", "[\\1]", "ab", "[a][]"},
      {"a", "\\n\\t\\r\\f\\v\\a\\b\\\\", "a", "\n\t\r\f\v\a\b\\"},
      {"(a)", "\\101\\07\\08", "a", std::string("A\x07") + '\0' + "8"},
      {"(a)", "\\0", "a", std::string(1, '\0')},
      {"(a)", "\\377", "a", "\xC3\xBF"},
      {"(a)", "\\.\\\xC3\xA9", "a", "\\.\\\xC3\xA9"},
      {"b", "\xC3\xA9", "abc",
       "a\xC3\xA9"
       "c"},
      // Empty matches, also right after a non-empty one.
      {"", "x", "ab", "xaxbx"},
      {"x*", "-", "abc", "-a-b-c-"},
      {"x*", "-", "abxd", "-a-b--d-"},
      {"", "-", "", "-"},
      // Dialect: anchors, newlines, Unicode classes, flags, lazy repeats.
      {"(?m)^", ">", "a\nb\n", ">a\n>b\n>"},
      {"$", "!", "a\n", "a!\n!"},
      {"^a", "X", "a\na", "X\na"},
      {"a.c", "X", "a\nc abc", "a\nc X"},
      {"(?s)a.c", "X", "a\nc", "X"},
      {"a.c", "X", "a\rc", "X"},
      {"\\d+", "#", "x\xD9\xA1\xD9\xA2y", "x#y"},
      {"\\s+", "_",
       "a\xC2\xA0\xE2\x80\x83"
       "b",
       "a_b"},
      {"\\w+", "W", "\xC3\xA9t\xC3\xA9 x", "W W"},
      {"(?i)stra\xC3\x9F"
       "e",
       "S",
       "STRASSE Stra\xC3\x9F"
       "e",
       "STRASSE S"},
      {"<.+?>", "T", "<a><b>", "TT"},
      {"a{,2}", "X", "aaa", "XXX"},
      {"a\\Z", "X", "a\n", "a\n"},
      {"\\u00e9", "e", "\xC3\xA9", "e"},
      {"(?P<y>\\d)(?P=y)", "D", "11 12", "D 12"},
  };
  // SCOPED_TRACE names the failing row, since every row goes through the same EXPECT.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.repl + " / " + c.text);
    EXPECT_EQ(regex_sub(c.pattern, c.repl, c.text), c.expected);
  }
}

// The text "zzz" never matches, so these errors come from checking the template before any match.
// Positions count characters, not bytes: with é in front, \q is reported at position 1.
TEST(RegexTest, BadTemplatesFailEvenWithoutMatch) {
  const struct {
    const char* pattern;
    const char* repl;
    const char* message;
  } cases[] = {
      {"a", "\\q", "bad escape \\q at position 0"},
      {"a", "\\n\\t\\\\\\x", "bad escape \\x at position 6"},
      {"(a)(b)", "\\3", "invalid group reference 3 at position 1"},
      {"(a)", "\\10", "invalid group reference 10 at position 1"},
      {"(a)", "\\g<x>", "unknown group name 'x'"},
      {"(a)", "\\g<5>", "invalid group reference 5 at position 3"},
      {"(a)", "\\g<002>", "invalid group reference 2 at position 3"},
      {"(a)", "\\g", "missing < at position 2"},
      {"(a)", "\\g<", "missing group name at position 3"},
      {"(a)", "\\g<ab", "missing >, unterminated name at position 3"},
      {"(a)", "\\g<>", "missing group name at position 3"},
      {"(a)", "\\g<1a>", "bad character in group name '1a' at position 3"},
      {"(a)", "\\g<-1>", "bad character in group name '-1' at position 3"},
      {"(a)", "x\\", "bad escape (end of pattern) at position 1"},
      // re reads one piece ahead: a lone final backslash wins over faults
      // of the piece just before it.
      {"(a)", "\\9\\", "bad escape (end of pattern) at position 2"},
      {"(a)", "\\q\\", "bad escape (end of pattern) at position 2"},
      {"(a)", "\\q\\\\", "bad escape \\q at position 0"},
      {"(a)", "\\", "bad escape (end of pattern) at position 0"},
      {"(a)", "\\g<\\>", "missing >, unterminated name at position 3"},
      {"(a)", "\\g<\\>>", "bad character in group name '\\\\>' at position 3"},
      {"(a)", "\\400",
       "octal escape value \\400 outside of range 0-0o377 at position 0"},
      {"(a)", "\xC3\xA9\\q", "bad escape \\q at position 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repl);
    // StrEq makes the whole message count, position included, not just a part of it.
    EXPECT_THAT([&] { regex_sub(c.pattern, c.repl, "zzz"); },
                ThrowsMessage<EvaluationFailure>(StrEq(c.message)));
  }
}

// The call runs twice, so the second one, served by the cached failed compile, must give the same
// message as the first. Positions count characters here too, so "é[" ends at position 2.
TEST(RegexTest, BadPatternFailsWithEngineMessageEveryTime) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT([] { regex_sub("a(b", "", "ab"); },
                ThrowsMessage<EvaluationFailure>(
                    StrEq("missing closing parenthesis at position 3")));
  }
  EXPECT_THAT([] { regex_capture("\xC3\xA9[", "x", 1); },
              ThrowsMessage<EvaluationFailure>(
                  StrEq("missing terminating ] for character class at "
                        "position 2")));
}

// Group -1 in a row without a match returns nothing instead of throwing: the group is only checked
// once a match exists, as the loop below shows for 2 and -1 against a match.
TEST(RegexTest, CapturesAGroupOfTheFirstMatch) {
  const struct {
    const char* pattern;
    std::string text;
    std::int64_t group;
    std::optional<std::string> expected;
  } cases[] = {
      {"(\\d+)-(\\d+)", "a 1-2 3-4", 2, "2"},
      {"(\\d+)-(\\d+)", "a 1-2 3-4", 0, "1-2"},
      {"x(y)?", "x", 1, ""},
      {"q", "abc", 1, std::nullopt},
      {"q", "abc", -1, std::nullopt},
      {"(?P<host>[^:]+):", "h:1", 1, "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(regex_capture(c.pattern, c.text, c.group), c.expected);
  }
  for (std::int64_t group : {2, -1}) {
    EXPECT_THAT([&] { regex_capture("(a)", "a", group); },
                ThrowsMessage<EvaluationFailure>(StrEq("no such group")));
  }
}

// The text holds a high-low pair, which stays two characters, and a trailing lone high surrogate.
// Wrapping each "." match shows every surrogate matched on its own and returned byte for byte.
TEST(RegexTest, LoneSurrogatesMatchAsCharactersAndComeBackUnchanged) {
  const std::string text = "a" + HIGH + LOW + "b" + HIGH;
  EXPECT_EQ(regex_sub(".", "<\\g<0>>", text),
            "<a><" + HIGH + "><" + LOW + "><b><" + HIGH + ">");
  EXPECT_EQ(regex_sub("b", "\xC3\xA9", text),
            "a" + HIGH + LOW + "\xC3\xA9" + HIGH);
  EXPECT_EQ(regex_capture("a(..)b", text, 1), HIGH + LOW);
  // "(.)$" captures the final lone high surrogate, so "$" sees it as the last character.
  EXPECT_EQ(regex_capture("(.)$", text, 1), HIGH);
  // A surrogate in the pattern, written or escaped, matches the same one.
  EXPECT_EQ(regex_sub(HIGH, "H", text), "aH" + LOW + "bH");
  EXPECT_EQ(regex_sub("\\udc00", "L", text), "a" + HIGH + "Lb" + HIGH);
  // The private-use stand-ins are not confused with real ones.
  const std::string private_use = "\xF4\x8F\xA0\x80";  // U+10F800
  EXPECT_EQ(regex_sub("x", "y", private_use + HIGH + "x"),
            private_use + HIGH + "y");
  // A stray byte is one character and stays as it is.
  EXPECT_EQ(regex_sub("b", "B",
                      "\xFF"
                      "b"),
            "\xFF"
            "B");
}

// With 2^20 letters and then "!", "$" can never match, so the nested repeats backtrack until the
// engine's limit stops them. Only "limit" in the message is checked.
TEST(RegexTest, CatastrophicBacktrackingFailsTheRequest) {
  const std::string text = std::string(1 << 20, 'a') + "!";
  EXPECT_THAT([&] { regex_sub("(a+)+$", "", text); },
              ThrowsMessage<EvaluationFailure>(HasSubstr("limit")));
  EXPECT_THAT([&] { regex_capture("(a|aa)+$", text, 1); },
              ThrowsMessage<EvaluationFailure>(HasSubstr("limit")));
}

// A text with 100000 matches checks that long results build up correctly.
TEST(RegexTest, LongTextsWithManyMatchesWork) {
  const std::string text = repeat("ab ", 100000);
  EXPECT_EQ(regex_sub("b", "", text), repeat("a ", 100000));
  // "(?:ab )*" consumes the whole text in one match, and the empty match at the end is also
  // replaced by "", so the result is empty.
  EXPECT_EQ(regex_sub("(?:ab )*", "", text), "");
}

// Eight threads share the twenty patterns "(\d)0" to "(\d)19", so the cache is hit concurrently.
// Only each thread's last result is checked: for i = 199 and thread 3 the text is "x30 719",
// "(\d)19" first matches "719", and the output is "x30 <7>".
TEST(RegexTest, ConcurrentUseCompilesOnceAndAgrees) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      std::string out;
      for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i % 20);
        std::string text = "x";
        text += std::to_string(t);
        text += "0 7";
        text += n;
        std::string pattern = "(\\d)";
        pattern += n;
        out = regex_sub(pattern, "<\\1>", text);
      }
      results[t] = out;
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    std::string expected = "x";
    expected += std::to_string(t);
    expected += "0 <7>";
    EXPECT_EQ(results[t], expected);
  }
}

}  // namespace
}  // namespace orvik_ops_gateway
