/*
 * Tests read_token against small files written into a temporary directory, and check_bearer
 * against a table of header and token pairs. Each case runs under SCOPED_TRACE, so a failure names
 * its input.
 */
#include "orvik_ops_gateway/http/auth.h"

#include <gtest/gtest.h>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

// The cases show the rules: a byte-order mark is kept, a lone CR ends a line, an inner '#' is not
// a comment, and the bad byte 0xFF becomes U+FFFD (EF BF BD).
TEST(AuthTest, ReadTokenTakesTheFirstValueLine) {
  const struct {
    std::string content, expected;
  } cases[] = {
      {"", ""},
      {"# only\n\n   \n  # comments\n", ""},
      {"   # note\n  secret  \nsecond\n", "secret"},
      {"tok #not a comment\n", "tok #not a comment"},
      {"first\nsecond\n", "first"},
      {"\r\n# c\rtok\rnext", "tok"},
      {"\xEF\xBB\xBFtok\n", "\xEF\xBB\xBFtok"},  // the mark stays
      {"\xEF\xBB\xBF\n", "\xEF\xBB\xBF"},
      {"two words\n", "two words"},
      {"t\xFFk\n", "t\xEF\xBF\xBDk"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(read_token(dir.write("token", c.content)), c.expected);
  }
}

TEST(AuthTest, ReadTokenFailsOnUnreadableFiles) {
  TempDir dir;
  EXPECT_THROW(read_token(dir.path() + "/missing"), Failure);
  // Opening a directory read-only succeeds on Linux, but read() then fails, so this exercises the
  // "cannot read" throw rather than "cannot open".
  EXPECT_THROW(read_token(dir.path()), Failure);  // a directory
}

// A tab straight after "Bearer" fails because the seventh character must be a space. Spaces or
// tabs after that space are trimmed away, but a tab inside the credential is compared as it
// stands.
TEST(AuthTest, CheckBearer) {
  const struct {
    std::optional<std::string> header;
    std::string token;
    // In the ISO-8859-1 cases, header byte E9 becomes code point U+00E9, whose UTF-8 is C3 A9 and
    // matches the token. Header bytes C3 A9 become two code points instead and do not match.
    bool ok;
  } cases[] = {
      {"Bearer s3cret", "s3cret", true},
      {"bearer s3cret", "s3cret", true},
      {"BEARER s3cret", "s3cret", true},
      {"bEaReR s3cret", "s3cret", true},
      {"Bearer  s3cret", "s3cret", true},
      {"Bearer \ts3cret", "s3cret", true},
      {"  Bearer s3cret  ", "s3cret", true},
      {"Bearer\ts3cret", "s3cret", false},
      {"Bearer S3CRET", "s3cret", false},
      {"Bearer", "s3cret", false},
      {"Bearer   ", "s3cret", false},
      {"Basic s3cret", "s3cret", false},
      {"s3cret", "s3cret", false},
      {std::nullopt, "s3cret", false},
      {"", "s3cret", false},
      {"Bearer ", "", false},
      {"Bearer two words", "two words", true},
      {"Bearer two\twords", "two words", false},
      {"Bearer s3cret2", "s3cret", false},
      // Header bytes are ISO-8859-1; the token is UTF-8 text.
      {"Bearer caf\xE9", "caf\xC3\xA9", true},
      {"Bearer caf\xC3\xA9", "caf\xC3\xA9", false},
      {"Bearer x", "\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(absent)") + " / " + c.token);
    // The view points into c.header, which outlives this loop iteration.
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(check_bearer(header, c.token), c.ok);
  }
}

}  // namespace
}  // namespace orvik_ops_gateway
