// Fuzz target: request bodies through the JSON reader and back out through
// the JSON writer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/profiles/json_reader.h"
#include "orvik_ops_gateway/profiles/values.h"
#include "orvik_ops_gateway/startup/json_writer.h"
#include "orvik_ops_gateway/startup/text.h"

using namespace orvik_ops_gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = decode_utf8(
      std::string_view(reinterpret_cast<const char*>(data), size));
  Value v;
  try {
    v = parse_json(text);
  } catch (const Failure&) {
    return 0;
  }
  // Whatever the reader accepts, the writer can write, and the writer's
  // text reads back to an equal value (NaN aside).
  const std::string written = to_json_text(v);
  const Value again = parse_json(written);
  if (written.find("NaN") == std::string::npos && !(again == v)) __builtin_trap();
  (void)_to_str(v);
  (void)debug_notation(v);
  (void)encode_utf8(written);
  return 0;
}
