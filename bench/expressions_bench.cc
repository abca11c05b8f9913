// expressions_bench: evaluations per second of a ten-expression profile
// against a 10 KiB webhook body, one thread.
//
//   cmake --build build --target expressions_bench && build/expressions_bench
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "orvik_ops_gateway/profiles/expressions.h"
#include "orvik_ops_gateway/profiles/json_reader.h"
#include "orvik_ops_gateway/profiles/yaml_reader.h"

namespace orvik_ops_gateway {
namespace {

// An Alertmanager-style webhook of about 10 KiB.
std::string _webhook_body() {
  // Alerts are appended until the list text reaches 10,000 characters. Each alert splices its
  // index i into the instance, device, summary and fingerprint, so no two alerts are identical.
  // Every alert after the first is preceded by ", ".
  std::string alerts;
  for (int i = 0; alerts.size() < 10000; ++i) {
    if (i > 0) alerts += ", ";
    const std::string n = std::to_string(i);
    alerts +=
        R"({"status": "firing", "labels": {"alertname": "DiskFull", "instance": "db)" +
        n +
        R"(.prod.example.net:9100", "severity": "critical", "job": "node", "device": "/dev/sda)" +
        n + R"("}, "annotations": {"summary": "Disk almost full on db)" + n +
        R"(", "description": "Filesystem /var is 97% full (used 971 GiB of 1000 GiB); please act."}, "startsAt": "2024-05-01T10:00:00Z", "endsAt": "0001-01-01T00:00:00Z", "generatorURL": "http://prometheus.example.net:9090/graph?g0.expr=node_filesystem_avail_bytes", "fingerprint": "8f3a)" +
        n + R"(c0ffee"})";
  }
  // Wraps the alert list in the top-level object. The body is therefore a little over 10,000
  // bytes, and the exact size is printed at startup.
  return R"({"receiver": "orvik", "status": "firing", "alerts": [)" + alerts +
         R"(], "groupLabels": {"alertname": "DiskFull"}, "commonLabels": {"alertname": "DiskFull", "severity": "critical"}, "externalURL": "http://alertmanager.example.net:9093", "version": "4", "groupKey": "{}:{alertname=\"DiskFull\"}", "truncatedAlerts": 0})";
}

// Each top-level key is one expression node. Together they cover path lookups with transforms, map
// with a default, join, coalesce over a missing path, const and json_dump. The last key, "event",
// dumps the whole body (`$`).
constexpr const char* PROFILE = R"(
target_host:
  path: alerts[0].labels.instance
  transforms: [strip_port, trim, lower]
use_case:
  map:
    key: {path: 'alerts[0].labels.alertname'}
    table: {DiskFull: disk_cleanup, HighLoad: load_report}
    default: triage
dedup_key:
  join:
    sep: ":"
    parts:
      - {path: groupLabels.alertname}
      - {path: 'alerts[0].fingerprint'}
  transforms: [sha256_hex]
severity:
  coalesce:
    - {path: 'alerts[0].labels.priority'}
    - {path: commonLabels.severity, transforms: [upper]}
    - unknown
summary:
  path: alerts[0].annotations.summary
  transforms: [{truncate: 40}]
device:
  path: alerts[0].labels.device
  transforms: [{regex_capture: {pattern: '/dev/(\w+?)(\d*)$', group: 1}}]
description:
  path: alerts[0].annotations.description
  transforms: [{regex_sub: {pattern: '(\d+)%', repl: '\1 percent'}}]
status: {const: firing}
labels_json:
  json_dump: {path: 'alerts[0].labels'}
event:
  json_dump: {path: $}
)";

// Uses steady_clock, so the figure is not affected by changes to the wall clock.
double _seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

int _main() {
  const std::string json = _webhook_body();
  // The body and the profile are parsed once, outside any timed loop, so only eval_expr is
  // measured.
  const Value body = parse_json(json);
  const Value profile = parse_yaml(PROFILE);
  std::vector<std::pair<std::string, Value>> exprs;
  // Every node is validated before any timing starts, labelled "profile bench.<key>". The
  // expressions keep the order of the parsed mapping.
  for (const auto& [key, node] : profile.as_mapping()) {
    validate_expr_node(node, "profile bench." + key.as_text());
    exprs.emplace_back(key.as_text(), node);
  }
  std::printf("body: %zu bytes; profile: %zu expressions\n", json.size(),
              exprs.size());

  constexpr double MIN_SECONDS = 0.5;
  // Every result feeds sink, and sink decides the exit status, so the evaluation results are not
  // left unused.
  std::size_t sink = 0;
  for (const auto& [name, node] : exprs) {
    std::size_t n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // Runs in batches of 1000 evaluations between clock reads, so reading the clock adds little.
    // It repeats until at least 0.5 s has passed, which makes n a multiple of 1000.
    do {
      for (int i = 0; i < 1000; ++i, ++n) {
        const Value v = eval_expr(node, body);
        // A text result adds its length; any other kind of value adds 1.
        sink += v.is_text() ? v.as_text().size() : 1;
      }
    } while (_seconds_since(t0) < MIN_SECONDS);
    // The rate divides by a fresh elapsed time, so the final clock check is included.
    std::printf("  %-12s %12.0f evaluations/s\n", name.c_str(),
                static_cast<double>(n) / _seconds_since(t0));
  }

  std::size_t profiles = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // Evaluates the whole profile 100 times per clock check, for at least 1 s (twice MIN_SECONDS).
  do {
    for (int i = 0; i < 100; ++i, ++profiles) {
      for (const auto& entry : exprs) {
        sink += eval_expr(entry.second, body).is_text() ? 1 : 0;
      }
    }
  } while (_seconds_since(t0) < 2 * MIN_SECONDS);
  const double seconds = _seconds_since(t0);
  std::printf(
      "whole profile: %.0f profiles/s = %.0f expression evaluations/s\n",
      static_cast<double>(profiles) / seconds,
      static_cast<double>(profiles * exprs.size()) / seconds);

  // Without the one expression that writes the whole body as JSON.
  profiles = 0;
  const auto t1 = std::chrono::steady_clock::now();
  do {
    for (int i = 0; i < 100; ++i, ++profiles) {
      for (const auto& [name, node] : exprs) {
        // Skips only the entry named "event", the one that dumps the whole body. That is why the
        // rate below counts exprs.size() - 1 evaluations per profile.
        if (name != "event") sink += eval_expr(node, body).is_text() ? 1 : 0;
      }
    }
  } while (_seconds_since(t1) < 2 * MIN_SECONDS);
  const double seconds1 = _seconds_since(t1);
  std::printf(
      "profile without event: %.0f profiles/s = %.0f expression "
      "evaluations/s\n",
      static_cast<double>(profiles) / seconds1,
      static_cast<double>(profiles * (exprs.size() - 1)) / seconds1);
  // Exit status 1 only if every result contributed nothing, which cannot happen with evaluations
  // that return values.
  return sink == 0 ? 1 : 0;
}

}  // namespace
}  // namespace orvik_ops_gateway

int main() { return orvik_ops_gateway::_main(); }
