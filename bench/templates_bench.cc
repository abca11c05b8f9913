// templates_bench: renderings per second of a typical webhook body template
// (ten placeholders, both filters, the 64 KiB output of the remote run),
// one thread.
//
//   cmake --build build --target templates_bench && build/templates_bench
#include <chrono>
#include <cstdio>
#include <string>

#include "orvik_ops_gateway/sinks/templates.h"

namespace orvik_ops_gateway {
namespace {

// Ten placeholders that use both filters, json_escape and urlenc. `in.nosuch` names a key that the
// input body does not have.
constexpr const char* TEMPLATE =
    R"({"host": "${json_escape:ctx.target_host}", "use_case": "${ctx.use_case}", )"
    R"("exit": "${ctx.orvik_ops_exit_code}", "dedup": "${ctx.dedup_key}", )"
    R"("team": "${ctx.team}", "labels": "${json_escape:in.labels}", )"
    R"("summary": "${json_escape:in.alerts[0].summary}", )"
    R"("link": "https://t.example/new?q=${urlenc:ctx.target_host}", )"
    R"("missing": "${in.nosuch}", "output": "${json_escape:ctx.orvik_ops_output}"})";

// ctx and inp are built once, before the clock starts, so only render_template is timed.
int _main() {
  Mapping ctx;
  ctx.set_text("endpoint_path", Value::text("/hook"));
  ctx.set_text("profile", Value::text("alerts"));
  ctx.set_text("target_host", Value::text("db1.prod.example.net"));
  ctx.set_text("use_case", Value::text("disk_cleanup"));
  ctx.set_text("dedup_key", Value::text("8f3ac0ffee"));
  // The exit code is an integer, not text, so rendering it means converting a number.
  ctx.set_text("orvik_ops_exit_code", Value::integer(2));
  std::string output;
  while (output.size() < 65536) output += "line \"of\" output\twith\ttabs\n";
  ctx.set_text("orvik_ops_output", Value::text(output));
  ctx.set_text("team", Value::text("db"));
  Mapping labels;
  labels.set_text("alertname", Value::text("DiskFull"));
  labels.set_text("severity", Value::text("critical"));
  Mapping alert;
  alert.set_text("summary", Value::text("Disk almost full on db1"));
  Mapping body;
  body.set_text("labels", Value::mapping(std::move(labels)));
  // A one-element list holding a mapping, so `in.alerts[0].summary` resolves.
  body.set_text("alerts", Value::list(List{Value::mapping(std::move(alert))}));
  const Value inp = Value::mapping(std::move(body));

  // Every rendering is identical, so bytes / ROUNDS is the size of one rendered body.
  constexpr int ROUNDS = 5000;
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ROUNDS; ++i) {
    bytes += render_template(TEMPLATE, ctx, inp).text.size();
  }
  const double seconds = std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  // MB/s counts 10^6 bytes per megabyte.
  std::printf("%d renderings of %zu bytes in %.3f s: %.0f per second, %.0f MB/s\n",
              ROUNDS, bytes / ROUNDS, seconds, ROUNDS / seconds,
              static_cast<double>(bytes) / seconds / 1e6);
  return 0;
}

}  // namespace
}  // namespace orvik_ops_gateway

int main() { return orvik_ops_gateway::_main(); }
