#include "orvik_ops_gateway/failures.h"

#include <cstring>

namespace orvik_ops_gateway {

std::string _errno_text(const std::string& what, int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  return what + ": " + text;
}

}  // namespace orvik_ops_gateway
