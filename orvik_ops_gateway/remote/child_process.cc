#include "orvik_ops_gateway/remote/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/fd.h"
#include "orvik_ops_gateway/profiles/values.h"

extern char** environ;

namespace orvik_ops_gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 64 * 1024;
// Without a pidfd the end of the child is checked this often while waiting.
constexpr int EXIT_POLL_MS = 10;

// A started child that is killed (its whole process group) and reaped when
// the handle goes away before the child was waited for.
class _ChildHandle {
 public:
  explicit _ChildHandle(pid_t pid) noexcept : pid_(pid) {
    // A pidfd is close-on-exec from the start; -1 on kernels without it.
    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  _ChildHandle(const _ChildHandle&) = delete;
  _ChildHandle& operator=(const _ChildHandle&) = delete;
  ~_ChildHandle() {
    if (pid_ > 0) {
      kill_group();
      (void)reap();
    }
  }

  int pidfd() const noexcept { return pidfd_.get(); }

  // Whether the child has ended (it stays a zombie until reaped).
  bool ended() const noexcept {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                    WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 || info.si_pid == pid_;
  }

  // Reaps the child if it has ended: its raw wait status, or absent while
  // it runs.
  std::optional<int> try_reap() noexcept {
    int status = 0;
    pid_t rc;
    do {
      rc = ::waitpid(pid_, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return std::nullopt;
    pid_ = -1;
    return rc < 0 ? 0 : status;
  }

  // SIGKILL to the child's process group. The child is not reaped yet, so
  // its id cannot have been reused.
  void kill_group() const noexcept {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  // Waits for the child and returns its raw wait status.
  int reap() noexcept {
    int status = 0;
    pid_t rc;
    do {
      rc = ::waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
  Fd pidfd_;
};

// Blocks SIGPIPE in the calling thread while input is written, so that a
// child that stops reading gives EPIPE instead of a signal, whatever the
// process does with SIGPIPE. A SIGPIPE left pending by our own writes is
// consumed before the old mask comes back. Does nothing where SIGPIPE is
// ignored (the service ignores it), as a write then fails with EPIPE alone.
class _SigpipeGuard {
 public:
  _SigpipeGuard() noexcept {
    struct sigaction now {};
    active_ =
        ::sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_IGN;
    if (!active_) return;
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  _SigpipeGuard(const _SigpipeGuard&) = delete;
  _SigpipeGuard& operator=(const _SigpipeGuard&) = delete;
  ~_SigpipeGuard() {
    if (!active_) return;
    if (got_epipe_ && !was_pending_) {
      const timespec zero{0, 0};
      int rc;
      do {
        rc = sigtimedwait(&pipe_set_, nullptr, &zero);
      } while (rc < 0 && errno == EINTR);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void note_epipe() noexcept { got_epipe_ = true; }

 private:
  bool active_ = false;
  sigset_t pipe_set_;
  sigset_t old_;
  bool was_pending_ = false;
  bool got_epipe_ = false;
};

// The spawn attributes and file actions, destroyed with the object.
class _SpawnSetup {
 public:
  _SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  _SpawnSetup(const _SpawnSetup&) = delete;
  _SpawnSetup& operator=(const _SpawnSetup&) = delete;
  ~_SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

[[noreturn]] void _throw_start_failure(const std::string& program, int err) {
  throw Failure(_errno_text("cannot start " + debug_text(program), err));
}

// A pipe whose two ends are close-on-exec from the start.
std::pair<Fd, Fd> _make_pipe(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) _throw_start_failure(program, errno);
  return {Fd(fds[0]), Fd(fds[1])};
}

// A fresh pipe end has no status flags but its access mode, which F_SETFL
// leaves as it is.
void _set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, O_NONBLOCK); }

// Starts the child; returns its id. The caller's pipe ends stay open.
pid_t _spawn(const ChildSpec& child, int stdin_read, int output_write) {
  const std::string& program = child.argv.front();
  std::vector<char*> args;
  args.reserve(child.argv.size() + 1);
  for (const std::string& a : child.argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  _SpawnSetup setup;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  int rc = posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGDEF |
                                                      POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETPGROUP);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr_, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr_, &none);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr_, 0);
  if (rc == 0 && stdin_read >= 0) {
    rc = posix_spawn_file_actions_adddup2(&setup.actions_, stdin_read, 0);
  }
  if (rc == 0) {
    rc = posix_spawn_file_actions_adddup2(&setup.actions_, output_write, 1);
  }
  if (rc == 0) {
    rc = posix_spawn_file_actions_adddup2(&setup.actions_, output_write, 2);
  }
  // Our pipes are close-on-exec already; this also keeps out any descriptor
  // that some library opened without the flag.
  if (rc == 0)
    rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
  if (rc != 0) _throw_start_failure(program, rc);

  // posix_spawnp searches PATH of the environment, and /bin:/usr/bin when
  // PATH is unset; a program holding "/" is taken as a path.
  pid_t pid = -1;
  rc = posix_spawnp(&pid, program.c_str(), &setup.actions_, &setup.attr_,
                    args.data(), environ);
  if (rc != 0) _throw_start_failure(program, rc);
  return pid;
}

int _remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count(), 60 * 60 * 1000));
}

}  // namespace

ChildOutcome run_child(const ChildSpec& child) {
  if (child.argv.empty())
    throw Failure("cannot start a child without a program");
  const std::string& program = child.argv.front();
  for (const std::string& a : child.argv) {
    if (a.find('\0') != std::string::npos)
      _throw_start_failure(program, EINVAL);
  }
  // A limit of zero or less has passed before anything could run, so
  // nothing is started.
  if (child.time_limit.count() <= 0) throw ChildTimeout();

  const Clock::time_point deadline = Clock::now() + child.time_limit;
  Fd in_read, in_write;
  if (child.input) std::tie(in_read, in_write) = _make_pipe(program);
  auto [out_read, out_write] = _make_pipe(program);

  _ChildHandle handle(_spawn(child, in_read.get(), out_write.get()));
  in_read.reset();
  out_write.reset();
  // The output end stays blocking: it is read only when poll says so.

  ChildOutcome outcome;
  std::string_view pending = child.input ? *child.input : std::string_view();
  _SigpipeGuard sigpipe_guard;
  // Writes what the input pipe takes now; closes our end once all is
  // written or when the child stopped reading (the rest is dropped).
  const auto write_input = [&] {
    const ssize_t put = ::write(in_write.get(), pending.data(),
                                std::min<std::size_t>(pending.size(), 1 << 16));
    if (put > 0) {
      pending.remove_prefix(static_cast<std::size_t>(put));
      if (pending.empty()) in_write.reset();
    } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
      if (errno == EPIPE) sigpipe_guard.note_epipe();
      in_write.reset();
    }
  };
  if (in_write.valid()) {
    if (pending.empty()) {
      in_write.reset();
    } else {
      // Small input fits the pipe and leaves no poll to wait for.
      _set_nonblocking(in_write.get());
      write_input();
    }
  }

  // Pump input and output until the output ends, then wait for the exit.
  // While the output is closed but input is still owed, the child's end
  // decides (a grandchild holding our stdin pipe must not keep us here).
  std::string buffer(READ_CHUNK, '\0');
  bool ended = false;
  while (!ended && (out_read.valid() || in_write.valid())) {
    pollfd fds[3];
    nfds_t n = 0;
    int in_slot = -1, out_slot = -1, pid_slot = -1;
    if (in_write.valid()) {
      in_slot = static_cast<int>(n);
      fds[n++] = {in_write.get(), POLLOUT, 0};
    }
    if (out_read.valid()) {
      out_slot = static_cast<int>(n);
      fds[n++] = {out_read.get(), POLLIN, 0};
    } else if (handle.pidfd() >= 0) {
      pid_slot = static_cast<int>(n);
      fds[n++] = {handle.pidfd(), POLLIN, 0};
    }
    int timeout = _remaining_ms(deadline);
    if (timeout == 0) {
      handle.kill_group();
      handle.reap();
      throw ChildTimeout();
    }
    if (!out_read.valid() && pid_slot < 0)
      timeout = std::min(timeout, EXIT_POLL_MS);
    const int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw Failure(
          _errno_text("cannot wait for " + debug_text(program), errno));
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      const ssize_t got = ::read(out_read.get(), buffer.data(), buffer.size());
      if (got > 0) {
        const std::size_t room = child.keep_bytes > outcome.output.size()
                                     ? child.keep_bytes - outcome.output.size()
                                     : 0;
        const std::size_t take = std::min(room, static_cast<std::size_t>(got));
        outcome.output.append(buffer.data(), take);
        if (take < static_cast<std::size_t>(got)) outcome.output_cut = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_read.reset();
      }
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0) write_input();
    if (!out_read.valid() && in_write.valid()) {
      if (pid_slot >= 0 ? fds[pid_slot].revents != 0 : handle.ended()) {
        ended = true;
      }
    }
  }
  in_write.reset();

  // The output has ended; wait for the child under the same deadline.
  std::optional<int> status;
  while (!(status = handle.try_reap())) {
    const int timeout = _remaining_ms(deadline);
    if (timeout == 0) {
      handle.kill_group();
      handle.reap();
      throw ChildTimeout();
    }
    if (handle.pidfd() >= 0) {
      pollfd pfd{handle.pidfd(), POLLIN, 0};
      if (::poll(&pfd, 1, timeout) < 0 && errno != EINTR) {
        throw Failure(
            _errno_text("cannot wait for " + debug_text(program), errno));
      }
    } else {
      ::poll(nullptr, 0, std::min(timeout, EXIT_POLL_MS));
    }
  }
  if (WIFEXITED(*status)) {
    outcome.exit_code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    outcome.exit_code = -WTERMSIG(*status);
  }
  return outcome;
}

}  // namespace orvik_ops_gateway
