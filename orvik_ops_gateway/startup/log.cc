/*
 * Writes log events as one JSON object per line, either to standard error or into a string set by
 * set_log_capture_for_tests. setup_logging reads the level and the full input/output switches and
 * sets the shared Writer's threshold. log_event and log_failure check that threshold, build the
 * line with format_event, pass it through encode_utf8 and write it under the Writer's mutex.
 * log_failure adds an exc_info text, built by rethrowing the recorded exception and naming its
 * demangled type. Formatting happens before the lock is taken, so the lock covers only the output.
 */
#include "orvik_ops_gateway/startup/log.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/startup/config.h"
#include "orvik_ops_gateway/startup/json_writer.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

namespace {

constexpr const char* LOGGER_NAME = "orvik_ops_gateway";

// The one writer. The threshold is read without the lock (a level check
// costs one atomic load); the lock guards the output.
struct Writer {
  // A level passes when its numeric value is at least this one. Relaxed ordering is used because
  // the threshold guards no other data.
  std::atomic<int> threshold{static_cast<int>(Level::info)};
  std::mutex mu;
  // When set, lines are appended to this string instead of going to standard error. The pointer is
  // not owned, so the string must outlive its use as the sink.
  std::string* capture = nullptr;  // GUARDED_BY(mu); tests only
};

Writer& _writer() {
  // A function-local static, built on first use and shared by every caller.
  static Writer w;
  return w;
}

// Local time with a numeric UTC offset such as "+0200". localtime_r avoids the shared buffer that
// localtime uses.
std::string _local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm_local{};
  localtime_r(&now, &tm_local);
  char buf[64];
  const std::size_t n =
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm_local);
  return std::string(buf, n);
}

void _write_all(int fd, const std::string& line) {
  std::size_t done = 0;
  // write may take only part of the line, so the loop resumes from done. An interrupted call is
  // retried; any other error or a zero return drops the rest.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost; nothing else is affected
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
    case Level::critical:
      return "CRITICAL";
  }
  // Reached only for a value outside the five named levels.
  return "INFO";
}

Level _get_log_level() {
  const char* raw = std::getenv(ENV_LOG_LEVEL);
  // Unset or empty means INFO. The value is trimmed and upper-cased, so " debug " selects DEBUG,
  // and an unknown name falls back to INFO.
  std::string name = raw == nullptr || *raw == '\0' ? "INFO" : raw;
  name = ascii_upper(trim(name));
  for (Level l : {Level::critical, Level::error, Level::warning, Level::info,
                  Level::debug}) {
    if (name == level_name(l)) return l;
  }
  return Level::info;
}

void setup_logging() {
  const Level level = _get_log_level();
  const bool full_input = _env_bool(ENV_LOG_FULL_INPUT);
  const bool full_output = _env_bool(ENV_LOG_FULL_OUTPUT);
  // The throw comes before the writer is touched, so a refused setup leaves the previous threshold
  // and sink in place.
  if ((full_input || full_output) && level != Level::debug) {
    throw Failure(
        "ORVIK_OPS_GATEWAY_LOG_FULL_INPUT/OUTPUT requires "
        "ORVIK_OPS_GATEWAY_LOG_LEVEL=DEBUG");
  }
  Writer& w = _writer();
  std::lock_guard<std::mutex> lock(w.mu);
  // Clearing capture sends lines back to standard error.
  w.capture = nullptr;
  w.threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool log_enabled(Level level) {
  return static_cast<int>(level) >=
         _writer().threshold.load(std::memory_order_relaxed);
}

std::string format_event(Level level, std::string_view msg,
                         const Fields& fields, const std::string& exc_info) {
  // The four fixed keys first; a field with one of their names replaces
  // the value in place, and `exc_info` replaces a field of that name.
  Value head[4] = {Value::text(_local_timestamp()),
                   Value::text(std::string(level_name(level))),
                   Value::text(LOGGER_NAME), Value::text(std::string(msg))};
  static constexpr std::string_view HEAD_KEYS[4] = {"ts", "level", "logger",
                                                    "msg"};
  // Holds pointers into fields rather than copies; they are used only within this call.
  std::vector<const std::pair<std::string, Value>*> rest;
  rest.reserve(fields.size());
  bool exc_in_fields = false;
  for (const auto& field : fields) {
    bool replaced = false;
    for (int i = 0; i < 4; ++i) {
      // A field named "ts", "level", "logger" or "msg" overrides that head value and is not
      // written again later.
      if (field.first == HEAD_KEYS[i]) {
        head[i] = field.second;
        replaced = true;
      }
    }
    if (replaced) continue;
    // A repeated key keeps its first place and its last value.
    bool repeated = false;
    // Example: the fields a=1, b=2, a=3 give "a": 3, "b": 2.
    for (auto& earlier : rest) {
      if (earlier->first == field.first) {
        earlier = &field;
        repeated = true;
      }
    }
    if (!repeated) rest.push_back(&field);
    // Recorded so that exc_info is not appended a second time at the end.
    if (field.first == "exc_info") exc_in_fields = true;
  }
  std::string line;
  line.reserve(128);
  line += '{';
  for (int i = 0; i < 4; ++i) {
    if (i > 0) line += ", ";
    append_json_string(line, HEAD_KEYS[i]);
    line += ": ";
    append_json(line, head[i]);
  }
  for (const auto* field : rest) {
    line += ", ";
    append_json_string(line, field->first);
    line += ": ";
    // A non-empty exc_info text wins over the field's own value. With an empty exc_info, as from
    // log_event, the field is written as given.
    if (field->first == "exc_info" && !exc_info.empty()) {
      append_json_string(line, exc_info);
    } else {
      append_json(line, field->second);
    }
  }
  if (!exc_info.empty() && !exc_in_fields) {
    line += ", \"exc_info\": ";
    append_json_string(line, exc_info);
  }
  line += '}';
  return line;
}

namespace {

void _emit(Level level, std::string_view msg, const Fields& fields,
           const std::string& exc_info) {
  // The level check comes first, so a disabled level costs no formatting.
  if (!log_enabled(level)) return;
  std::string line;
  try {
    // append_json throws for a date or timestamp in a field; this catch keeps that from reaching
    // the caller.
    line = encode_utf8(format_event(level, msg, fields, exc_info));
  } catch (const std::exception&) {
    return;  // a line that cannot be formed is lost; the caller goes on
  }
  line += '\n';
  Writer& w = _writer();
  std::lock_guard<std::mutex> lock(w.mu);
  // With a capture string set, the line goes there and standard error is not written.
  if (w.capture != nullptr) {
    *w.capture += line;
    return;
  }
  _write_all(STDERR_FILENO, line);
}

}  // namespace

void log_event(Level level, std::string_view msg, const Fields& fields) {
  _emit(level, msg, fields, "");
}

// Demangles the exception's dynamic type and keeps the part after the last "::". For example,
// orvik_ops_gateway::ValidationFailure gives "ValidationFailure". If demangling fails, the raw
// mangled name is used. The buffer from __cxa_demangle is released with std::free.
std::string failure_kind(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const std::size_t colon = name.rfind("::");
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

std::string exc_info_text(const std::exception_ptr& failure) {
  std::string text = "Traceback (most recent call last):\n  raised inside the request pipeline\n";
  try {
    // Rethrowing recovers the exception's type and message; the following line runs only when
    // failure is null.
    if (failure) std::rethrow_exception(failure);
    text += "UnknownFailure: no failure recorded";
  } catch (const std::exception& e) {
    text += failure_kind(e) + ": " + e.what();
  } catch (...) {
    text += "UnknownFailure: a non-standard exception";
  }
  return text;
}

void log_failure(std::string_view msg, const Fields& fields,
                 const std::exception_ptr& failure) {
  // Checked here as well, so the exc_info text is not built when ERROR is disabled.
  if (!log_enabled(Level::error)) return;
  _emit(Level::error, msg, fields, exc_info_text(failure));
}

// Also sets the threshold, so a test can enable DEBUG lines without calling setup_logging. Passing
// nullptr sends lines back to standard error.
void set_log_capture_for_tests(std::string* sink, Level threshold) {
  Writer& w = _writer();
  std::lock_guard<std::mutex> lock(w.mu);
  w.capture = sink;
  w.threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
}

}  // namespace orvik_ops_gateway
