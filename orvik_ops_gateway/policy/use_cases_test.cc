/*
 * Table tests for use-case name checks and allow-list matching, comparing the returned name or the
 * failure message.
 */
#include "orvik_ops_gateway/policy/use_cases.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvik_ops_gateway/failures.h"

namespace orvik_ops_gateway {
namespace {

// Only whole "." or ".." components are refused; empty components, a trailing slash, dotted names
// and backslashes all pass. Trimming also removes the ideographic space, so that case ends as a
// missing name. An absolute path is reported as non-relative before its components are looked at.
TEST(UseCasesTest, ValidatesNames) {
  const std::string relative =
      "use_case must be relative (filename or relative path)";
  const struct {
    std::string name;
    std::string result;  // the returned name, or the failure text
  } cases[] = {
      {"  reports/daily\t", "reports/daily"},
      {"check", "check"},
      {"a//b", "a//b"},
      {"a/", "a/"},
      {".hidden/.../a..b/1.2", ".hidden/.../a..b/1.2"},
      {"a\\..\\b", "a\\..\\b"},
      {"", "missing use_case"},
      {" \xE3\x80\x80 ", "missing use_case"},  // U+3000 only
      {"/etc/x", relative},
      {"/../x", relative},
      {"..", "invalid use_case"},
      {"../x", "invalid use_case"},
      {"a/../b", "invalid use_case"},
      {"a/..", "invalid use_case"},
      {".", "invalid use_case"},
      {"./a", "invalid use_case"},
      {"a/./b", "invalid use_case"},
      {"a/.", "invalid use_case"},
      {std::string("a\0b", 3), "invalid use_case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result;
    try {
      result = validate_use_case_name(c.name);
    } catch (const ValidationFailure& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result);
  }
}

// Only a spec that is ALL by itself, in any case, allows everything; in "ALL,check" the word is an
// ordinary item matched exactly. An empty item matches nothing, not even an empty request.
TEST(UseCasesTest, AppliesTheAllowSpecification) {
  const struct {
    std::string allow, requested;
    bool allowed;
  } cases[] = {
      {"ALL", "anything", true},
      {"all", "anything", true},
      {"  All ", "anything", true},
      {"", "anything", true},
      {"ALL,check", "check", true},
      {"ALL,check", "ALL", true},
      {"ALL,check", "other", false},
      {"check , report", "check", true},
      {"check , report", "report", true},
      {"check , report", "Check", false},
      {",,,", "check", false},
      {",,,", "", false},
      {"reports/daily", "reports/daily", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allow + " / " + c.requested);
    EXPECT_EQ(use_case_allowed(c.requested, c.allow), c.allowed);
  }
}

}  // namespace
}  // namespace orvik_ops_gateway
