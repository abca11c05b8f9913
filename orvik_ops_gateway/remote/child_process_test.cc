/*
 * Runs run_child end to end with real system programs (echo, cat, sh, grep, env, readlink, head)
 * and checks exit status, merged output, truncation, time limits, start failures and the state
 * each child starts in. Most cases go through _run, whose one-minute limit only a hung child would
 * reach. Several tests change process-wide state around a call, such as PATH, the SIGPIPE
 * disposition, the thread's signal mask or an open descriptor, and check that the child does not
 * inherit it.
 */
#include "orvik_ops_gateway/remote/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

using std::chrono::milliseconds;
using testing::StrEq;
using testing::ThrowsMessage;

// One minute is far above what any case needs, so only the tests that set their own limit should
// ever see ChildTimeout.
constexpr milliseconds GENEROUS{60000};

// The default input is an empty view, not std::nullopt. That gives the child a stdin pipe closed
// at once, so cat ends instead of reading the service's own input; pass std::nullopt to share that
// input.
ChildOutcome _run(std::vector<std::string> argv,
                  std::optional<std::string_view> input = std::string_view(),
                  std::size_t keep_bytes = SIZE_MAX) {
  return run_child({.argv = std::move(argv),
                    .input = input,
                    .keep_bytes = keep_bytes,
                    .time_limit = GENEROUS});
}

// Signals come back negated, because run_child stores -WTERMSIG: the shell killing itself with 15
// gives -15, and with 9 gives -9. "ab" shows that stdout and stderr share one pipe and keep the
// order in which they were written.
TEST(ChildProcessTest, ReturnsExitStatusAndMergedOutput) {
  const struct {
    std::vector<std::string> argv;
    std::string input;
    int exit_code;
    std::string output;
  } cases[] = {
      {{"echo", "hello"}, "", 0, "hello\n"},
      {{"false"}, "", 1, ""},
      {{"sh", "-c", "printf a; printf b >&2; exit 7"}, "", 7, "ab"},
      {{"sh", "-c", "kill -15 $$"}, "", -15, ""},
      {{"sh", "-c", "kill -9 $$"}, "", -9, ""},
      {{"cat"}, "event text", 0, "event text"},
      {{"cat"}, "", 0, ""},
      {{"echo", ""}, "", 0, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const ChildOutcome out = _run(c.argv, c.input);
    EXPECT_EQ(out.exit_code, c.exit_code);
    EXPECT_EQ(out.output, c.output);
    EXPECT_FALSE(out.output_cut);
  }
}

// 8 MiB is far more than a pipe holds, so cat blocks on its output unless run_child reads while it
// writes; a deadlock would end only at the one-minute limit.
TEST(ChildProcessTest, PumpsLargeInputAndOutputTogether) {
  std::string big;
  for (int i = 0; big.size() < 8 * 1024 * 1024; ++i)
    big += std::to_string(i) + "\n";
  const ChildOutcome out = _run({"cat"}, big);
  EXPECT_EQ(out.exit_code, 0);
  // This is EXPECT_TRUE rather than EXPECT_EQ so that a failure does not print two 8 MiB strings.
  EXPECT_TRUE(out.output == big);
}

// head takes 3 bytes and exits, leaving most of the 16 MiB unwritten. The next write fails with
// EPIPE, which run_child treats as the end of input rather than a failure, and the exit status 3
// still comes back.
TEST(ChildProcessTest, ChildThatStopsReadingIsNoFailure) {
  const std::string big(16 * 1024 * 1024, 'x');
  const ChildOutcome out = _run({"sh", "-c", "head -c 3; exit 3"}, big);
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.output, "xxx");
}

// The child writes 300000 zero bytes and then "done\n" to stderr, 300005 bytes in all. A keep
// below that total truncates and sets output_cut (0 keeps nothing, 300004 drops one byte); 300005
// fits exactly, and 300006 leaves one byte of room unused.
TEST(ChildProcessTest, KeepsAtMostKeepBytesButReadsToTheEnd) {
  const struct {
    std::size_t keep;
    std::size_t expect_size;
    bool cut;
  } cases[] = {
      {0, 0, true},
      {10, 10, true},
      {300004, 300004, true},
      {300005, 300005, false},
      {300006, 300005, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    const ChildOutcome out =
        _run({"sh", "-c", "head -c 300000 /dev/zero; echo done >&2; exit 4"},
             std::nullopt, c.keep);
    EXPECT_EQ(out.exit_code, 4);  // the child ran to its end
    EXPECT_EQ(out.output.size(), c.expect_size);
    EXPECT_EQ(out.output_cut, c.cut);
  }
}

// The shell starts a background sleep, records its pid and waits. At 500 ms kill_group signals the
// whole group, so the sleep dies too, although only the shell is reaped by run_child.
TEST(ChildProcessTest, TimeLimitKillsTheProcessGroup) {
  TempDir dir;
  const std::string pid_file = dir.path() + "/pid";
  EXPECT_THROW(run_child({.argv = {"sh", "-c",
                                   "sleep 60 & echo $! > " + pid_file +
                                       "; echo started; wait"},
                          .input = std::nullopt,
                          .keep_bytes = SIZE_MAX,
                          .time_limit = milliseconds(500)}),
               ChildTimeout);
  // The background sleep was in the child's group and is gone (or a zombie
  // about to be collected by whoever adopted it).
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  bool gone = false;
  // The check is repeated up to 500 times, 10 ms apart, about five seconds in all, because the
  // group kill is delivered asynchronously.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state is read after the last ')' because the command name in parentheses could itself
    // hold spaces. close + 2 skips ") " to reach the state letter; a missing /proc entry and a 'Z'
    // both count as gone.
    const auto close = line.rfind(')');
    gone = !stat ||
           (close != std::string::npos && line.substr(close + 2, 1) == "Z");
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

TEST(ChildProcessTest, LimitOfZeroOrLessEndsAtOnce) {
  // 0 and -1000 both fail the time_limit.count() <= 0 check, which comes after the argv checks and
  // before any pipe is made.
  for (const int ms : {0, -1000}) {
    SCOPED_TRACE(ms);
    EXPECT_THROW(run_child({.argv = {"echo", "x"},
                            .input = std::nullopt,
                            .keep_bytes = SIZE_MAX,
                            .time_limit = milliseconds(ms)}),
                 ChildTimeout);
  }
}

// The first case is a name not found on PATH (ENOENT from posix_spawnp). The second is a path
// containing '/' to a file that is not executable (EACCES). The third is an embedded NUL, which
// run_child rejects as EINVAL before spawning anything.
TEST(ChildProcessTest, StartFailureNamesTheProgram) {
  EXPECT_THAT(
      [] { _run({"no-such-program-for-oog"}); },
      ThrowsMessage<Failure>(StrEq("cannot start 'no-such-program-for-oog': No "
                                   "such file or directory")));
  EXPECT_THAT([] { _run({"/dev/null"}); },
              ThrowsMessage<Failure>(
                  StrEq("cannot start '/dev/null': Permission denied")));
  EXPECT_THAT(
      [] {
        // The explicit length 3 is needed, because a plain literal would stop at the NUL.
        _run({"echo", std::string("a\0b", 3)});
      },
      ThrowsMessage<Failure>(StrEq("cannot start 'echo': Invalid argument")));
}

// With PATH unset, posix_spawnp falls back to /bin:/usr/bin, and the child gets the service's
// environment, so env prints no PATH line. The leading "\n" lets the search also match a PATH= on
// the first line.
TEST(ChildProcessTest, SearchesBinAndUsrBinWithoutPath) {
  ScopedEnv no_path("PATH", nullptr);
  EXPECT_EQ(_run({"echo", "found"}).output, "found\n");
  EXPECT_EQ(("\n" + _run({"env"}).output).find("\nPATH="), std::string::npos);
}

// SIGPIPE is ignored and SIGUSR1 blocked in this thread while both children run, and both are
// restored before the assertions; the children must show neither.
TEST(ChildProcessTest, ChildStartsWithDefaultSignalsInItsOwnGroup) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  const ChildOutcome status =
      _run({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  // Field 5 of /proc/<pid>/stat is the process group id, so it equals the shell's pid only when
  // the shell leads its own group.
  const ChildOutcome group =
      _run({"sh", "-c", "echo $$; cut -d' ' -f5 /proc/$$/stat"});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  // The standard signals 1 to 31 are neither blocked nor ignored; the C
  // library keeps its own real-time signals (32 and up) to itself.
  std::istringstream masks(status.output);
  std::string blk_name, blk, ign_name, ign;
  masks >> blk_name >> blk >> ign_name >> ign;
  EXPECT_EQ(blk_name, "SigBlk:");
  EXPECT_EQ(ign_name, "SigIgn:");
  // Bit n-1 of these hex masks stands for signal n, so 0x7fffffff covers signals 1 to 31.
  EXPECT_EQ(std::stoull(blk, nullptr, 16) & 0x7fffffffULL, 0u);
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & 0x7fffffffULL, 0u);
  std::istringstream lines(group.output);
  std::string pid, pgid;
  lines >> pid >> pgid;
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid, pgid);
}

// Because this descriptor lacks O_CLOEXEC, only the spawn's close-from-3 action keeps it out of
// the child. The shell probes the same number under its own /proc/self/fd.
TEST(ChildProcessTest, InheritsOnlyTheStandardDescriptors) {
  const int leaky =
      ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaky, 3);
  const std::string probe = "/proc/self/fd/" + std::to_string(leaky);
  const ChildOutcome out =
      _run({"sh", "-c",
            "if [ -e " + probe + " ]; then echo open; else echo closed; fi"});
  ::close(leaky);
  EXPECT_EQ(out.output, "closed\n");
}

// With std::nullopt no stdin pipe is made and descriptor 0 is not redirected, so the child's fd 0
// must point at the same target as the test's.
TEST(ChildProcessTest, AbsentInputSharesTheServiceStandardInput) {
  char own[256] = {};
  ASSERT_GT(::readlink("/proc/self/fd/0", own, sizeof own - 1), 0);
  const ChildOutcome out = _run({"readlink", "/proc/self/fd/0"}, std::nullopt);
  EXPECT_EQ(out.output, std::string(own) + "\n");
}

// Eight threads each run cat five times at once. A pipe end leaked into a sibling child would hold
// that output open and keep it from reaching end of file.
TEST(ChildProcessTest, ManyThreadsRunChildrenSideBySide) {
  const std::string big(2 * 1024 * 1024, 'y');
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const ChildOutcome out = _run({"cat"}, big);
        // Each thread adds only to its own element, so the counters need no lock.
        ok[t] += out.exit_code == 0 && out.output == big;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 5) << t;
}

}  // namespace
}  // namespace orvik_ops_gateway
