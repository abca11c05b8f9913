#include "orvik_ops_gateway/http/auth.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/files.h"
#include "orvik_ops_gateway/fd.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

namespace {

// Reads the whole file at `path`. Throws Failure naming the path.

// Compares without an early exit, so the time taken does not tell where
// two texts of the same length differ.
bool _constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::string_view& probe = a.size() == b.size() ? a : b;
  for (std::size_t i = 0; i < b.size(); ++i) {
    diff |= static_cast<unsigned char>(probe[i] ^ b[i]);
  }
  return diff == 0;
}

// The header's bytes as text: each byte is one ISO-8859-1 character.
std::string _latin1_to_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) append_code_point(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace

std::string read_token(const std::string& path) {
  const std::string text = decode_utf8(read_whole_file(path));
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line =
        trim(std::string_view(text).substr(pos, end - pos));
    if (end == text.size()) {
      pos = end;
    } else if (text[end] == '\r' && end + 1 < text.size() &&
               text[end + 1] == '\n') {
      pos = end + 2;
    } else {
      pos = end + 1;
    }
    if (line.empty() || line[0] == '#') continue;
    return std::string(line);
  }
  return "";
}

bool check_bearer(const std::optional<std::string_view>& authorization_header,
                  std::string_view token) {
  if (token.empty()) return false;
  if (!authorization_header || authorization_header->empty()) return false;
  const std::string header = _latin1_to_text(*authorization_header);
  const std::string_view value = trim(header);
  if (value.size() < 7 || ascii_lower(value.substr(0, 6)) != "bearer" ||
      value[6] != ' ') {
    return false;
  }
  // The credential follows the first run of white space, trimmed.
  const std::string_view credential = trim(value.substr(6));
  return _constant_time_equal(credential, token);
}

}  // namespace orvik_ops_gateway
