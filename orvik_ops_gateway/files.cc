/*
 * Reads a whole file into memory, one 16 KiB chunk at a time, and turns an open or read error into
 * a Failure naming the path and the system's reason.
 */
#include "orvik_ops_gateway/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/fd.h"

namespace orvik_ops_gateway {

std::string read_whole_file(const std::string& path) {
  // The Fd closes the descriptor on every way out of this function, including the throws below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw Failure(_errno_text("cannot open " + path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(_errno_text("cannot read " + path, errno));
    // A zero-byte read is end of file; an empty file therefore yields empty data.
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace orvik_ops_gateway
