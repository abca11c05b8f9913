// Fuzz target: a fixed set of profile expressions (every operator, every
// transform, regex ones included) evaluated against fuzzed request bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/profiles/expressions.h"
#include "orvik_ops_gateway/profiles/json_reader.h"
#include "orvik_ops_gateway/profiles/yaml_reader.h"
#include "orvik_ops_gateway/startup/text.h"

using namespace orvik_ops_gateway;

namespace {

// Each list item is evaluated on its own. The items include an empty regex pattern, a
// nested-quantifier pattern, a string group number, and a truncate whose length is a path.
constexpr std::string_view EXPRESSIONS = R"(
- path: alerts[0].labels.instance
  transforms: [trim, lower, strip_port]
- coalesce:
    - path: groupKey
    - path: alerts[0].fingerprint
    - fallback
  transforms: [sha256_hex]
- join:
    parts: [{path: a}, {path: b.c}, {const: [1, 2.5, null]}]
    sep: ", "
  transforms: [upper, {truncate: 40}]
- map:
    key: {path: alertname, transforms: [lower]}
    table: {highdisk: disk/usage, "200": ok, 200: never}
    default: diagnostics
- json_dump: {path: "$"}
- path: msg
  transforms:
    - regex_sub: {pattern: '(?P<w>\w+)@(\d+)', repl: '\g<w>-\2\n'}
    - regex_capture: {pattern: '^(\S*)\s*(.*)$', group: 2}
- path: msg
  transforms:
    - regex_sub: {pattern: '', repl: 'x'}
    - regex_capture: {pattern: '(a+)+$', group: "1"}
- path: n
  transforms: [{truncate: {path: x}}]
)";

const List& _expressions() {
  // The list is parsed once, on the first call, and reused for every input after that.
  static const List exprs = parse_yaml(EXPRESSIONS).as_list();
  return exprs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value body;
  // Inputs are decoded from UTF-8 first. Bodies the JSON reader refuses with a Failure end the run
  // early.
  try {
    body = parse_json(
        decode_utf8(std::string_view(reinterpret_cast<const char*>(data), size)));
  } catch (const Failure&) {
    return 0;
  }
  // Each expression has its own try, so one Failure does not stop the rest. Rendering the result
  // to text exercises _to_str as well.
  for (const Value& expr : _expressions()) {
    try {
      const Value result = eval_expr(expr, body);
      (void)_to_str(result);
    } catch (const Failure&) {
    }
  }
  return 0;
}
