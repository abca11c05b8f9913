// Fuzz target: the profiles loader on fuzzed YAML text, with validation and
// the location of load errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/profiles/load_errors.h"
#include "orvik_ops_gateway/profiles/profiles.h"
#include "orvik_ops_gateway/startup/text.h"

using namespace orvik_ops_gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = decode_utf8(
      std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    const LoadedProfiles loaded = load_profiles_text(text, "./fuzz//profiles.yaml");
    (void)loaded;
  } catch (const ProfileLoadError& e) {
    if (e.profiles_path != "fuzz/profiles.yaml") __builtin_trap();
    if (e.line_text && count_code_points(*e.line_text) > 403) __builtin_trap();
  } catch (const Failure&) {
  }
  return 0;
}
