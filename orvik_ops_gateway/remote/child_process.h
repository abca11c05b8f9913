#pragma once
// child_process: runs a program without a shell, under a time limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik_ops_gateway {

// What a finished child left behind. Immutable once returned.
struct ChildOutcome {
  int exit_code = 0;        // exit status, or minus the signal number
  std::string output;       // merged stdout and stderr, at most `keep_bytes`
  bool output_cut = false;  // more output came than was kept
};

// Thrown by run_child when the time limit passed; the child was killed
// (SIGKILL to its process group) and reaped, its output discarded.
class ChildTimeout : public std::exception {
 public:
  const char* what() const noexcept override { return "time limit reached"; }
};

// The inputs of run_child.
struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] looked up on PATH without "/"
  // Bytes for a stdin pipe, closed after the last byte; absent: the child
  // shares the service's own standard input.
  std::optional<std::string_view> input;
  std::size_t keep_bytes = SIZE_MAX;  // output beyond this is read, dropped
  std::chrono::milliseconds time_limit{0};
};

// Runs `child.argv` in its own process group with default signal
// dispositions, an empty signal mask and no inherited descriptor but 0-2;
// pumps input and output together until the child ends. Always reaps the
// child. Throws Failure (the system's description, naming the program)
// when it cannot be started (no child remains), ChildTimeout at the time
// limit; a limit of zero or less throws ChildTimeout without starting
// anything. Safe from any thread, also while other threads start children.
ChildOutcome run_child(const ChildSpec& child);

}  // namespace orvik_ops_gateway
