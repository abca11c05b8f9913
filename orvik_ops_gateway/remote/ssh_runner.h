#pragma once
// ssh_runner: runs orvik-ops on a target host through the OpenSSH client.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_ops_gateway/remote/ssh_timeout.h"

namespace orvik_ops_gateway {

// What one remote run left behind. Immutable once returned.
struct SSHResult {
  int exit_code = 0;        // of the ssh child; minus the signal number
  std::string output;       // stdout and stderr merged, at most keep_bytes
  bool output_cut = false;  // the child wrote more than keep_bytes
};

// The inputs of run_orvik_ops_over_ssh; nothing is validated. Borrowed
// texts must live for the call.
struct SshRunInputs {
  std::string_view host;
  std::string_view user;
  std::int64_t port = 22;
  std::string_view identity_file;
  std::string_view known_hosts;  // used only with strict checking
  bool strict_host_key_checking = true;
  std::int64_t connect_timeout_seconds = 5;
  std::int64_t command_timeout_seconds = 300;
  std::string_view proxy_jump;  // empty: no jump host
  std::string_view use_case;
  std::optional<std::string_view> event_text;  // absent: empty input
  // Output beyond this many bytes is read and dropped (output_cut set).
  std::size_t keep_bytes = SIZE_MAX;
};

// Runs `ssh` (from PATH) with the argument vector of `run`, the event text
// as UTF-8 on its stdin, under the limit connect + command + 5 seconds.
// Returns the exit status and merged output (a failed client is a result,
// status 255). Throws SshTimeout at the limit (at once when the limit is
// zero or less), Failure when ssh cannot be started. Starts one child;
// thread-safe.
SSHResult run_orvik_ops_over_ssh(const SshRunInputs& run);

// Declared for tests: the seconds added to the connect and command limits,
// the shell quoting of a word (as Python's shlex.quote), the remote command
// line and the argument vector.
inline constexpr std::int64_t GRACE_SECONDS = 5;
std::string _shell_quote(std::string_view word);
std::string _remote_command(std::string_view use_case);
std::vector<std::string> _ssh_argv(const SshRunInputs& run);

}  // namespace orvik_ops_gateway
