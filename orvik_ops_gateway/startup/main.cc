// The process entry: runs the start-up sequence; arguments are ignored.
#include <cstdio>
#include <exception>

#include "orvik_ops_gateway/startup/startup.h"

int main() {
  try {
    return orvik_ops_gateway::run_gateway();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvik-gateway: fatal: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "orvik-gateway: fatal: unknown failure\n");
  }
  return 1;
}
