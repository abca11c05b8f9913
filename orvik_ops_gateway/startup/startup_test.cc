/*
 * Tests the environment file: how each kind of line parses, that variables already present are
 * never replaced, the UTF-8 check, and how the path is chosen. Every variable touched is scoped
 * with ScopedEnv so the tests leave the environment as they found it.
 */
#include "orvik_ops_gateway/startup/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

// Maps an unset variable to "(unset)" so it differs from one set to empty text.
std::string _env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "(unset)";
}

TEST(StartupTest, EnvironmentFileLines) {
  // OOG_T_PRESENT is set to empty text, showing that presence alone blocks the file's value. The
  // config variable is set to show that the file cannot change it.
  ScopedEnv a("OOG_T_A", nullptr), b("OOG_T_B", nullptr), c("OOG_T_C", nullptr),
      d("OOG_T_D", nullptr), e("OOG_T_E", nullptr), f("OOG_T_F", nullptr),
      g("OOG_T_G", nullptr), present("OOG_T_PRESENT", ""),
      h("OOG_T_H", nullptr), cfg("ORVIK_OPS_GATEWAY_CFG", "/orig");
  apply_env_text(
      "# a comment\n"
      "\n"
      "OOG_T_A=plain value  \n"
      "export OOG_T_B='single # kept'\n"
      "OOG_T_C=\"double\\n\\\"q\\\"\"   # trailing comment\n"
      "  OOG_T_D = spaced # comment\n"
      "OOG_T_E=\n"
      "not a line\n"
      "1BAD=x\n"
      "OOG_T_PRESENT=from-file\n"
      "ORVIK_OPS_GATEWAY_CFG=/other\n"
      "OOG_T_F=a=b\r\n"
      "OOG_T_G='unterminated\n"
      "OOG_T_H=first\n"
      "OOG_T_H=second\n");
  EXPECT_EQ(_env("OOG_T_A"), "plain value");
  EXPECT_EQ(_env("OOG_T_B"), "single # kept");
  EXPECT_EQ(_env("OOG_T_C"), "double\n\"q\"");
  EXPECT_EQ(_env("OOG_T_D"), "spaced");
  EXPECT_EQ(_env("OOG_T_E"), "");
  EXPECT_EQ(_env("OOG_T_PRESENT"), "");  // present, even empty: kept
  EXPECT_EQ(_env("ORVIK_OPS_GATEWAY_CFG"), "/orig");
  EXPECT_EQ(_env("OOG_T_F"), "a=b");
  // The unterminated quote rejects the line, so the variable stays unset.
  EXPECT_EQ(_env("OOG_T_G"), "(unset)");
  // The first of two lines for the same name wins, because existing variables are never
  // overwritten.
  EXPECT_EQ(_env("OOG_T_H"), "first");
}

TEST(StartupTest, EnvironmentFileMustBeUtf8) {
  EXPECT_THROW(apply_env_text("OOG_T_X=\xFF\n"), Failure);
}

// Four paths: empty text (no file at all), a directory and a missing file (both passed over
// without throwing), then a regular file, whose line is applied.
TEST(StartupTest, EnvironmentFilePathRules) {
  TempDir dir;
  const std::string file = dir.write("gw.cfg", "OOG_T_FROM_FILE=yes\n");
  ScopedEnv var("OOG_T_FROM_FILE", nullptr);
  {
    ScopedEnv cfg("ORVIK_OPS_GATEWAY_CFG", "");
    load_env_file();
    EXPECT_EQ(_env("OOG_T_FROM_FILE"), "(unset)");
  }
  {
    ScopedEnv cfg("ORVIK_OPS_GATEWAY_CFG", dir.path().c_str());  // a directory
    EXPECT_NO_THROW(load_env_file());
    EXPECT_EQ(_env("OOG_T_FROM_FILE"), "(unset)");
  }
  {
    ScopedEnv cfg("ORVIK_OPS_GATEWAY_CFG", (dir.path() + "/none").c_str());
    EXPECT_NO_THROW(load_env_file());
  }
  {
    ScopedEnv cfg("ORVIK_OPS_GATEWAY_CFG", file.c_str());
    load_env_file();
    EXPECT_EQ(_env("OOG_T_FROM_FILE"), "yes");
  }
}

}  // namespace
}  // namespace orvik_ops_gateway
