#pragma once
// auth: the bearer token file and the check of a request's credential.
#include <optional>
#include <string>
#include <string_view>

namespace orvik_ops_gateway {

// The first line of the file at `path` that is neither blank nor a comment
// ("#" first after trimming), trimmed; empty text when there is none. The
// file is decoded as UTF-8 with U+FFFD for bad bytes; lines end at LF,
// CR LF or CR. Throws Failure with the system's description when the file
// cannot be opened or read.
std::string read_token(const std::string& path);

// Whether `authorization_header` (absent when the request has none) is
// "Bearer" (any ASCII case), a space, and `token`. The comparison of the
// credential takes time independent of where it differs. Thread-safe.
bool check_bearer(const std::optional<std::string_view>& authorization_header,
                  std::string_view token);

}  // namespace orvik_ops_gateway
