// Fuzz target: the template renderer with a fuzzed template against a
// fixed context record and request body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/profiles/json_reader.h"
#include "orvik_ops_gateway/profiles/values.h"
#include "orvik_ops_gateway/sinks/templates.h"
#include "orvik_ops_gateway/startup/text.h"

using namespace orvik_ops_gateway;

namespace {

const Mapping& _ctx() {
  // Built once by an immediately invoked lambda and shared by every input. It holds an integer
  // exit code and output text containing a newline and a two-byte UTF-8 character.
  static const Mapping ctx = [] {
    Mapping m;
    m.set_text("endpoint_path", Value::text("/hooks/alert"));
    m.set_text("profile", Value::text("alert"));
    m.set_text("target_host", Value::text("db1.example.com"));
    m.set_text("use_case", Value::text("disk/usage"));
    m.set_text("dedup_key", Value::text("k"));
    m.set_text("orvik_ops_exit_code", Value::integer(2));
    m.set_text("orvik_ops_output", Value::text("line\n\xC3\xA9"));
    return m;
  }();
  return ctx;
}

const Value& _inp() {
  // The body holds a lone surrogate escape, escaped quotes, a null, and a key with a leading space
  // next to "a".
  static const Value inp = parse_json(
      R"({"a": {"b": [1, 2.5, "x\ud800y"]}, "msg": "say \"hi\"\n", "n": null,)"
      R"( " a": true, "q": "a b/c~"})");
  return inp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Secret files are out of reach: the only allowed prefix is empty.
  static const bool env_set = [] {
    ::setenv("ORVIK_OPS_GATEWAY_TEMPLATE_FILE_ALLOW_PREFIXES", "/nonexistent-oog/", 1);
    return true;
  }();
  (void)env_set;
  const std::string tmpl = decode_utf8(
      std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    // Render failures are swallowed; the preview of the rendered text is exercised too.
    const Rendered r = render_template(tmpl, _ctx(), _inp());
    (void)_preview(r.text);
  } catch (const Failure&) {
  }
  return 0;
}
