/*
 * Builds the OpenSSH client's argument vector for running orvik-ops on a target host and runs it
 * through run_child, with the event as UTF-8 on stdin. Each local word goes to ssh without a
 * shell, but the remote command is one string parsed by a shell on the host, so only the use case
 * is shell-quoted. The limit is connect plus command plus GRACE_SECONDS, and a ChildTimeout is
 * rethrown as SshTimeout.
 */
#include "orvik_ops_gateway/remote/ssh_runner.h"

#include <algorithm>
#include <chrono>

#include "orvik_ops_gateway/remote/child_process.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {
namespace {

// Longer limits than this are the same as no limit for a request.
constexpr std::int64_t MAX_LIMIT_SECONDS = std::int64_t{100} * 365 * 24 * 3600;

// Any other byte, non-ASCII ones included, makes _shell_quote wrap the word in single quotes.
bool _is_safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

// The overall limit in seconds, kept within a range that cannot overflow.
std::int64_t _overall_seconds(std::int64_t connect, std::int64_t command) {
  // Each term is clamped to ±100 years before adding, so the sum of three cannot overflow; for
  // example -4 + 0 + 5 gives 1 second.
  const auto clamp = [](std::int64_t v) {
    return std::clamp(v, -MAX_LIMIT_SECONDS, MAX_LIMIT_SECONDS);
  };
  return clamp(clamp(connect) + clamp(command) + GRACE_SECONDS);
}

}  // namespace

// Inside single quotes only a quote itself is special, so each quote is written as close,
// double-quoted quote, reopen. An empty word becomes '' so that it stays one argument.
std::string _shell_quote(std::string_view word) {
  if (word.empty()) return "''";
  if (std::all_of(word.begin(), word.end(), _is_safe_char))
    return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string _remote_command(std::string_view use_case) {
  return "orvik-ops --use-case " + _shell_quote(use_case) + " --event -";
}

std::vector<std::string> _ssh_argv(const SshRunInputs& run) {
  std::vector<std::string> argv = {
      "ssh",
      "-p",
      std::to_string(run.port),
      "-i",
      std::string(run.identity_file),
      "-o",
      "BatchMode=yes",
      "-o",
      "ConnectTimeout=" + std::to_string(run.connect_timeout_seconds),
      "-o",
      "GlobalKnownHostsFile=/dev/null",
      "-o",
      "UpdateHostKeys=no",
  };
  if (run.strict_host_key_checking) {
    argv.insert(argv.end(),
                {"-o", "StrictHostKeyChecking=yes", "-o",
                 "UserKnownHostsFile=" + std::string(run.known_hosts)});
  } else {
    argv.insert(argv.end(),
                {"-o", "LogLevel=ERROR", "-o", "StrictHostKeyChecking=no", "-o",
                 "UserKnownHostsFile=/dev/null"});
  }
  if (!run.proxy_jump.empty())
    argv.insert(argv.end(), {"-J", std::string(run.proxy_jump)});
  argv.push_back(std::string(run.user) + "@" + std::string(run.host));
  argv.push_back(_remote_command(run.use_case));
  return argv;
}

SSHResult run_orvik_ops_over_ssh(const SshRunInputs& run) {
  const std::int64_t limit = _overall_seconds(run.connect_timeout_seconds,
                                              run.command_timeout_seconds);
  if (limit <= 0) throw SshTimeout();
  const std::string input =
      encode_utf8(run.event_text.value_or(std::string_view()));
  try {
    ChildOutcome outcome =
        run_child({.argv = _ssh_argv(run),
                   .input = std::string_view(input),
                   .keep_bytes = run.keep_bytes,
                   .time_limit = std::chrono::seconds(limit)});
    return SSHResult{outcome.exit_code, std::move(outcome.output),
                     outcome.output_cut};
  } catch (const ChildTimeout&) {
    // The runner's own kind, so that callers tell the limit from a start
    // failure.
    throw SshTimeout();
  }
}

}  // namespace orvik_ops_gateway
