#pragma once
// startup: the start-up sequence, the environment file and the exit status.
#include <string>
#include <string_view>

namespace orvik_ops_gateway {

// Default path of the environment file.
inline constexpr const char* DEFAULT_CFG = "/etc/orvik/orvik-ops-gateway.cfg";

// Reads the environment file named by ORVIK_OPS_GATEWAY_CFG (DEFAULT_CFG
// when unset, none when set to empty text) into the process environment,
// never replacing a variable that is present. A path that is not a regular
// file is passed over. Throws Failure when the file exists but cannot be
// read or is not UTF-8. Call before any other thread starts.
void load_env_file();

// Applies the lines of an environment file to the process environment:
// NAME=value, blank lines, "#" comments, an optional "export " prefix and
// single- or double-quoted values. Lines that parse to nothing are passed
// over. Throws Failure when `text` is not valid UTF-8.
void apply_env_text(std::string_view text);

// Runs the start-up sequence and then serves. Returns 2 when a start-up
// duty failed and was reported, 0 when the listener returned. Throws for
// failures that no duty reports (exit status 1).
int run_gateway();

}  // namespace orvik_ops_gateway
