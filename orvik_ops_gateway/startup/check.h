#pragma once
// check: the profile checker behind orvik-ops-gateway-check.
#include <string>
#include <vector>

namespace orvik_ops_gateway {

// Runs the checker on `args` (without the program name): a profiles file,
// optionally followed by a JSON body file and an endpoint path. Writes the
// report to `out` and returns the exit status: 0 when the file loads (and
// the body builds a request that passes both policies), 2 otherwise.
// Reads the process environment (policy settings); runs nothing, connects
// nowhere (a target name may be looked up when network lists are set).
int run_check(const std::vector<std::string>& args, std::string& out);

}  // namespace orvik_ops_gateway
