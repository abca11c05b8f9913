/*
 * Tests the pure helpers against fixed expectations, and tests run_orvik_ops_over_ssh end to end
 * through FakeSsh, a script named ssh placed first on PATH. The script records its arguments,
 * copies stdin to stdout and then evals $FAKE_SSH_THEN, so each case chooses its own exit status,
 * stderr text or signal. _inputs supplies one fixed input set that each test adjusts.
 */
#include "orvik_ops_gateway/remote/ssh_runner.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

using Strings = std::vector<std::string>;

SshRunInputs _inputs() {
  return SshRunInputs{.host = "db1.example.com",
                      .user = "orvikops",
                      .port = 2222,
                      .identity_file = "/keys/id",
                      .known_hosts = "/keys/known",
                      .strict_host_key_checking = true,
                      .connect_timeout_seconds = 7,
                      .command_timeout_seconds = 60,
                      .proxy_jump = "",
                      .use_case = "reports/daily.yml",
                      .event_text = std::nullopt,
                      .keep_bytes = SIZE_MAX};
}

// "$HOME" must come out quoted so the remote shell does not expand it; the newline and the
// non-ASCII bytes stay literal inside the quotes.
TEST(SshRunnerTest, QuotesTheUseCaseForAPosixShell) {
  const struct {
    std::string word, quoted;
  } cases[] = {
      {"reports/daily.yml", "reports/daily.yml"},
      {"A-z_0.9/@%+=:,", "A-z_0.9/@%+=:,"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\"'\"'s'"},
      {"$HOME", "'$HOME'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(_shell_quote(c.word), c.quoted);
  }
  EXPECT_EQ(_remote_command(""), "orvik-ops --use-case '' --event -");
  EXPECT_EQ(_remote_command("reports/daily.yml"),
            "orvik-ops --use-case reports/daily.yml --event -");
}

TEST(SshRunnerTest, BuildsTheArgumentVector) {
  const Strings common = {"ssh",
                          "-p",
                          "2222",
                          "-i",
                          "/keys/id",
                          "-o",
                          "BatchMode=yes",
                          "-o",
                          "ConnectTimeout=7",
                          "-o",
                          "GlobalKnownHostsFile=/dev/null",
                          "-o",
                          "UpdateHostKeys=no"};
  const Strings strict = {"-o", "StrictHostKeyChecking=yes", "-o",
                          "UserKnownHostsFile=/keys/known"};
  const Strings lax = {"-o", "LogLevel=ERROR",
                       "-o", "StrictHostKeyChecking=no",
                       "-o", "UserKnownHostsFile=/dev/null"};
  const Strings tail = {"orvikops@db1.example.com",
                        "orvik-ops --use-case reports/daily.yml --event -"};
  const auto join = [](std::initializer_list<Strings> parts) {
    Strings all;
    for (const Strings& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const struct {
    bool strict;
    std::string jump;
    Strings expected;
  } cases[] = {
      {true, "", join({common, strict, tail})},
      {false, "", join({common, lax, tail})},
      {true, "jump@bastion:22",
       join({common, strict, {"-J", "jump@bastion:22"}, tail})},
      {false, "j", join({common, lax, {"-J", "j"}, tail})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jump);
    SshRunInputs run = _inputs();
    run.strict_host_key_checking = c.strict;
    run.proxy_jump = c.jump;
    EXPECT_EQ(_ssh_argv(run), c.expected);
  }
  // The common part has 13 words and the target and command add 2; strict adds 4 (19 in all) and
  // lax adds 6 (21).
  EXPECT_EQ(join({common, strict, tail}).size(), 19u);
  EXPECT_EQ(join({common, lax, tail}).size(), 21u);
}

// A stand-in `ssh` first on PATH: records its name and arguments
// (NUL-separated),
// echoes its input and then runs the shell code in $FAKE_SSH_THEN.
class FakeSsh {
 public:
  // Members initialize in declaration order (dir_, path_, env_), so path_ exists before env_ takes
  // its c_str(). The previous PATH stays after the script directory so that cat and sh still
  // resolve.
  FakeSsh()
      : path_(std::string(dir_.path()) + ":" + _old_path()),
        env_("PATH", path_.c_str()) {
    const std::string script = dir_.write(
        "ssh",
        "#!/bin/sh\n"
        "for a in \"${0##*/}\" \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
            dir_.path() +
            "/argv'\n"
            "cat\n"
            "eval \"${FAKE_SSH_THEN:-exit 0}\"\n");
    ::chmod(script.c_str(), 0755);
  }
  // The words are split again on the NUL bytes that the script wrote after each one.
  Strings argv() const {
    std::ifstream in(dir_.path() + "/argv");
    Strings args;
    std::string a;
    while (std::getline(in, a, '\0')) args.push_back(a);
    return args;
  }

 private:
  static std::string _old_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/bin:/usr/bin";
  }
  TempDir dir_;
  std::string path_;
  ScopedEnv env_;
};

// One FakeSsh serves every case, and each ScopedEnv sets FAKE_SSH_THEN for a single run. A case
// with no event sends empty input, so cat prints nothing.
TEST(SshRunnerTest, RunsTheClientWithTheEventOnItsInput) {
  FakeSsh fake;
  const struct {
    std::optional<std::string> event;
    std::string then;
    int exit_code;
    std::string output;
  } cases[] = {
      {"{\"a\": 1}", "exit 0", 0, "{\"a\": 1}"},
      {std::nullopt, "exit 3", 3, ""},
      {"", "echo diag >&2; exit 255", 255, "diag\n"},
      {"x\xED\xA0\x80y", "exit 0", 0, "x?y"},  // a lone surrogate becomes "?"
      {"", "kill -15 $$", -15, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.then);
    ScopedEnv then("FAKE_SSH_THEN", c.then.c_str());
    SshRunInputs run = _inputs();
    if (c.event) run.event_text = *c.event;
    const SSHResult result = run_orvik_ops_over_ssh(run);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.output, c.output);
    EXPECT_FALSE(result.output_cut);
  }
  // Every run overwrites the argv file, so this checks the last run. Its inputs differ from
  // _inputs() only in event_text, which never reaches the argument vector.
  EXPECT_EQ(fake.argv(), _ssh_argv(_inputs()));
}

// cat echoes all 100000 bytes back. The first 1000 are kept and output_cut is set, and the rest is
// still read so that the script can finish.
TEST(SshRunnerTest, KeepsOnlyKeepBytesOfTheOutput) {
  FakeSsh fake;
  SshRunInputs run = _inputs();
  const std::string event(100000, 'e');
  run.event_text = event;
  run.keep_bytes = 1000;
  const SSHResult result = run_orvik_ops_over_ssh(run);
  EXPECT_EQ(result.output, std::string(1000, 'e'));
  EXPECT_TRUE(result.output_cut);
}

// exec makes the child itself sleep, and the one-second limit then kills it.
TEST(SshRunnerTest, TimeLimitIsItsOwnFailure) {
  FakeSsh fake;
  {
    ScopedEnv then("FAKE_SSH_THEN", "exec sleep 30");
    SshRunInputs run = _inputs();
    run.connect_timeout_seconds = -4;  // -4 + 0 + 5: one second overall
    run.command_timeout_seconds = 0;
    EXPECT_THROW(run_orvik_ops_over_ssh(run), SshTimeout);
  }
  // These give 0 + -5 + 5 = 0 and -10 + 2 + 5 = -3, both limits of zero or less, so SshTimeout is
  // thrown before anything starts.
  for (const auto& [connect, command] : {std::pair{0, -5}, std::pair{-10, 2}}) {
    SCOPED_TRACE(connect);
    SshRunInputs run = _inputs();
    run.connect_timeout_seconds = connect;
    run.command_timeout_seconds = command;
    EXPECT_THROW(run_orvik_ops_over_ssh(run), SshTimeout);
  }
}

// With PATH holding only an empty directory, posix_spawnp finds no ssh, and the error surfaces as
// Failure rather than SshTimeout.
TEST(SshRunnerTest, MissingClientIsAStartFailure) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_THAT([] { run_orvik_ops_over_ssh(_inputs()); },
              testing::ThrowsMessage<Failure>(testing::StrEq(
                  "cannot start 'ssh': No such file or directory")));
}

}  // namespace
}  // namespace orvik_ops_gateway
