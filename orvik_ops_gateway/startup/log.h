#pragma once
// log: events as JSON lines on standard error, through one shared writer.
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik_ops_gateway/profiles/values.h"

namespace orvik_ops_gateway {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// The fields of an event, in their order on the line.
using Fields = std::vector<std::pair<std::string, Value>>;

// The configured level: ORVIK_OPS_GATEWAY_LOG_LEVEL trimmed and upper-cased
// when it names a level, else INFO.
Level _get_log_level();

// Installs the one writer (standard error) with the configured threshold.
// Throws Failure "ORVIK_OPS_GATEWAY_LOG_FULL_INPUT/OUTPUT requires
// ORVIK_OPS_GATEWAY_LOG_LEVEL=DEBUG" when a full-logging switch is on below
// DEBUG; nothing is installed then. Call before any other thread starts.
void setup_logging();

// Whether events at `level` are written: a level check only. Thread-safe.
bool log_enabled(Level level);

// Writes one event (dropped below the threshold). A line that cannot be
// formed or written is lost without a trace. Thread-safe: each line is
// written whole with one write(2) under the writer's lock.
void log_event(Level level, std::string_view msg, const Fields& fields = {});

// Writes one event at ERROR carrying `failure` as `exc_info`.
void log_failure(std::string_view msg, const Fields& fields,
                 const std::exception_ptr& failure);

// The `exc_info` text of a failure: several lines, the last naming the
// failure's kind and message ("EvaluationFailure: bad").
std::string exc_info_text(const std::exception_ptr& failure);
// The kind of a failure, for "kind: message" texts.
std::string failure_kind(const std::exception& e);

// The line of one event, without the line feed (`ts`, `level`, `logger`,
// `msg`, the fields, then `exc_info` when `exc_info` is not empty). Throws
// Failure when a field cannot be written as JSON.
std::string format_event(Level level, std::string_view msg,
                         const Fields& fields, const std::string& exc_info);

// Name of a level ("DEBUG" ... "CRITICAL").
std::string_view level_name(Level level);

// Tests only: write events into `sink` instead of standard error (nullptr
// restores standard error) and set the threshold.
void set_log_capture_for_tests(std::string* sink, Level threshold);

}  // namespace orvik_ops_gateway
