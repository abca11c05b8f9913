#pragma once
// files: reading a whole file, the one way the service does it.
#include <string>

namespace orvik_ops_gateway {

// The bytes of the file at `path` (opened close-on-exec, read to its end,
// closed). Throws Failure "cannot open <path>: <reason>" or "cannot read
// <path>: <reason>". Thread-safe.
std::string read_whole_file(const std::string& path);

}  // namespace orvik_ops_gateway
