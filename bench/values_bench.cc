// values_bench: reading and writing request bodies, and the memory of the
// Value tree. Prints one figure per line; build with
//   cmake --build build --target values_bench && build/values_bench
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "orvik_ops_gateway/profiles/json_reader.h"
#include "orvik_ops_gateway/profiles/values.h"
#include "orvik_ops_gateway/startup/json_writer.h"

namespace orvik_ops_gateway {
namespace {

// An Alertmanager-like webhook body of about `target` bytes.
std::string _alertmanager_body(std::size_t target) {
  static const char* const SEVERITIES[] = {"critical", "warning", "info"};
  static const char* const NAMES[] = {"HighCPU", "DiskFull", "NodeDown",
                                      "MemoryPressure", "Hung\\u00e9Task"};
  std::string alerts;
  int i = 0;
  // 1200 bytes are left for the envelope added on return. For a target of 1 << 20 = 1048576, the
  // loop stops once the alerts reach 1047376 bytes. The last alert may overshoot, so the body is
  // near the target but not exact.
  while (alerts.size() < target - 1200) {
    char buf[2048];
    const char* name = NAMES[i % 5];
    // %% prints a literal percent sign. Status is "resolved" when i % 7 is 0, so i = 0 and i = 7
    // are resolved. The fingerprint product is computed in unsigned arithmetic, so it wraps rather
    // than overflowing.
    std::snprintf(
        buf, sizeof buf,
        R"({"status": "%s", "labels": {"alertname": "%s", "instance": )"
        R"("host-%05d.example.com:9100", "job": "node", "severity": "%s", )"
        R"("team": "ops-%d", "env": "prod"}, "annotations": {"summary": )"
        R"("%s on host-%05d", "description": "Above 90%% for 5 minutes )"
        R"((now %d.%02d).", "runbook_url": )"
        R"("https://runbooks.example.com/%s"}, "startsAt": )"
        R"("2024-05-01T12:%02d:%02d.%03dZ", "endsAt": )"
        R"("0001-01-01T00:00:00Z", "generatorURL": )"
        R"("http://prometheus:9090/graph?g0.expr=up&g0.tab=1", )"
        R"("fingerprint": "%016x"})",
        i % 7 == 0 ? "resolved" : "firing", name, i, SEVERITIES[i % 3], i % 9,
        name, i, 90 + i % 10, i % 100, name, i % 60, (i * 7) % 60, i % 1000,
        static_cast<unsigned>(i) * 2654435761u);
    // The comma goes only between alerts, so the array stays valid JSON.
    if (!alerts.empty()) alerts += ", ";
    alerts += buf;
    ++i;
  }
  return R"({"receiver": "orvik", "status": "firing", "alerts": [)" + alerts +
         R"(], "groupLabels": {"alertname": "HighCPU"}, "commonLabels": )"
         R"({"job": "node"}, "commonAnnotations": {}, "externalURL": )"
         R"("http://alertmanager.example.com:9093", "version": "4", )"
         R"("groupKey": "{}:{alertname=\"HighCPU\"}", "truncatedAlerts": 0})";
}

// A flat object of `n` distinct keys.
std::string _many_keys(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) {
    char buf[64];
    // Each entry but the first is preceded by ", ". %07d pads the index so the keys are distinct:
    // i = 3 gives "key_0000003": 3.
    std::snprintf(buf, sizeof buf, R"(%s"key_%07d": %d)", i ? ", " : "", i, i);
    out += buf;
  }
  return out + "}";
}

// Timings of `runs` calls of `f`: the least wall time and the median
// time on this thread's CPU clock (the machine may be busy with other work,
// which inflates wall times but not CPU times).
struct Timing {
  // The smallest wall time over all runs.
  double min_wall_ms;
  // The median of the per-run thread CPU times.
  double median_cpu_ms;
};

// Thread CPU time in milliseconds, built from seconds plus nanoseconds.
double _cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 +
         static_cast<double>(ts.tv_nsec) / 1e6;
}

template <typename F>
Timing _time(int runs, F&& f) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int r = 0; r < runs; ++r) {
    // The CPU clock is read outside the two wall clock reads, so each CPU interval encloses its
    // wall interval.
    const double c0 = _cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    cpu.push_back(_cpu_ms() - c0);
    wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  // runs must be at least 1. With an even count the upper middle value is taken: 30 runs give
  // index 15.
  return {wall.front(), cpu[cpu.size() / 2]};
}

void _print(const char* what, Timing t, const char* target) {
  std::printf("%-34s %6.2f ms wall (best), %6.2f ms CPU (median); target %s\n",
              what, t.min_wall_ms, t.median_cpu_ms, target);
}

// Heap bytes in use, mapped chunks included.
std::size_t _heap_in_use() {
  // In glibc, uordblks counts bytes allocated from the main heap and hblkhd counts bytes in
  // mmap-ed chunks; together they give live heap bytes.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

int _main() {
  const std::string body = _alertmanager_body(1 << 20);
  const Value parsed = parse_json(body);
  // This expects a top-level object with an "alerts" list, which _alertmanager_body always
  // produces.
  const std::size_t alerts =
      parsed.as_mapping().find_text("alerts")->as_list().size();
  std::printf("alertmanager body: %zu bytes, %zu alerts\n", body.size(),
              alerts);

  // The result is discarded, so each timed run includes destroying the parsed tree.
  _print("parse the 1 MiB body:", _time(30, [&] { parse_json(body); }), "5 ms");

  std::size_t written = 0;
  // written holds the size from the last run.
  _print("write it back (to_json_text):",
         _time(30, [&] { written = to_json_text(parsed).size(); }), "5 ms");
  std::printf("  (%zu bytes written)\n", written);

  const std::string keys = _many_keys(50'000);
  std::printf("object with 50,000 keys: %zu bytes\n", keys.size());
  _print("parse it:", _time(20, [&] { parse_json(keys); }), "20 ms");

  // Free memory is returned to the system before the baseline is read.
  malloc_trim(0);
  const std::size_t before = _heap_in_use();
  std::size_t tree_bytes = 0;
  {
    const Value tree = parse_json(body);
    // The reading is taken while the tree is alive; it is freed when the block ends.
    tree_bytes = _heap_in_use() - before;
  }
  std::printf("tree of the 1 MiB body:    %7.2f MiB heap (target 8)\n",
              static_cast<double>(tree_bytes) / (1 << 20));
  std::printf("sizeof(Value) = %zu, sizeof(Mapping) = %zu\n", sizeof(Value),
              sizeof(Mapping));
  return 0;
}

}  // namespace
}  // namespace orvik_ops_gateway

// main only forwards to _main in the unnamed namespace.
int main() { return orvik_ops_gateway::_main(); }
