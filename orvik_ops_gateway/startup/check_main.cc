// orvik-ops-gateway-check: reports what the gateway would make of a
// profiles file and, optionally, of one request body.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "orvik_ops_gateway/startup/check.h"
#include "orvik_ops_gateway/startup/startup.h"

int main(int argc, char** argv) {
  std::string out;
  int status = 2;
  try {
    // The same environment file the gateway would read.
    orvik_ops_gateway::load_env_file();
    status = orvik_ops_gateway::run_check(
        std::vector<std::string>(argv + 1, argv + argc), out);
  } catch (const std::exception& e) {
    out += std::string("orvik-ops-gateway-check: ") + e.what() + "\n";
    status = 2;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return status;
}
