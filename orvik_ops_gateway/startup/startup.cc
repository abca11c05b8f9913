/*
 * Runs the gateway start-up in a fixed order. First the environment file is merged into the
 * process environment, so logging, config and the token read all see its variables. Then logging
 * is installed, the config loaded, the bearer token read, the profiles loaded, and the listener
 * served. Each start-up failure that is reported returns 2. A logging failure goes to standard
 * error as plain text, because no writer exists yet; the later failures become ERROR events. The
 * file parser works line by line: _apply_line strips the line, drops comments and an "export"
 * prefix, and checks the name, while _parse_value handles quoting.
 */
#include "orvik_ops_gateway/startup/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/files.h"
#include "orvik_ops_gateway/fd.h"
#include "orvik_ops_gateway/http/auth.h"
#include "orvik_ops_gateway/http/http_server.h"
#include "orvik_ops_gateway/profiles/load_errors.h"
#include "orvik_ops_gateway/profiles/profiles.h"
#include "orvik_ops_gateway/startup/config.h"
#include "orvik_ops_gateway/startup/log.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

namespace {

// Error texts in start-up events keep at most 800 code points; longer ones get an ellipsis
// appended by cut_with_ellipsis.
constexpr std::size_t MAX_ERROR_CHARS = 800;


// A shell-style name: the first character is a letter or underscore, and digits are allowed only
// after it. "1BAD" fails at index 0, "A1" passes, and empty text fails.
bool _is_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

// Strips spaces and tabs at both ends of one line of the file.
std::string_view _strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The trailing strip also drops a carriage return, so lines from CRLF files lose their final \r,
  // e.g. "a=b\r" gives "a=b".
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The value part of a NAME=value line: quoted values lose their quotes
// (double quotes resolve \n, \t, \r, \" and \\), unquoted values lose a
// trailing " # comment".
bool _parse_value(std::string_view raw, std::string& out) {
  raw = _strip(raw);
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    const char quote = raw.front();
    std::size_t i = 1;
    for (; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == quote) break;
      // Escapes are resolved only inside double quotes; single quotes keep backslashes as written.
      // A backslash as the last byte has no escape partner and is copied as is.
      if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
        const char next = raw[++i];
        switch (next) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          // An unknown escape keeps both characters, e.g. \x stays "\x".
          default: out += '\\'; out += next;
        }
        continue;
      }
      out += c;
    }
    // An unterminated quote rejects the whole line. Any partial text already put in `out` is
    // discarded by the caller, which then sets nothing.
    if (i >= raw.size()) return false;  // no closing quote
    const std::string_view after = _strip(raw.substr(i + 1));
    // After the closing quote only blanks or a comment may follow; any other text rejects the
    // line.
    return after.empty() || after.front() == '#';
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // "#" starts a comment only at the start or after a space or tab, so "a#b" keeps its "#" while
    // "a # b" gives "a".
    if (raw[i] == '#' && (i == 0 || raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
      raw = _strip(raw.substr(0, i));
      break;
    }
  }
  out.assign(raw);
  return true;
}

// Applies one line; any line that does not parse is skipped without error.
void _apply_line(std::string_view line) {
  line = _strip(line);
  if (line.empty() || line.front() == '#') return;
  // "export" counts as a prefix only when a space or tab follows it, so a variable named like
  // "exportX" is left as is.
  if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") {
    line = _strip(line.substr(7));
  }
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string name(_strip(line.substr(0, eq)));
  // The variable that names the file cannot be set from inside it.
  if (!_is_name(name) || name == ENV_CFG) return;
  std::string value;
  if (!_parse_value(line.substr(eq + 1), value)) return;
  // setenv takes a C string, so a value holding a NUL byte is dropped rather than cut short. With
  // overwrite 0, a variable already present (even an empty one) keeps its value, and the first
  // line of a repeated name wins.
  if (value.find('\0') != std::string::npos) return;
  ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
}

// Writes one start-up ERROR event; `error` is cut to 800 characters.
void _report(std::string_view msg, const std::string& error) {
  log_event(Level::error, msg,
            {{"error", Value::text(cut_with_ellipsis(error, MAX_ERROR_CHARS))}});
}

// Writes the start-up event of a profiles file that could not be loaded:
// the location fields follow when the error has them.
void _report_profiles_failure(const ProfileLoadError& e) {
  // `error` and `profiles_yaml` always come first. The line, column and line-text fields are
  // appended only when the load error carries them, so their order is fixed.
  Fields fields{
      {"error", Value::text(cut_with_ellipsis(e.message, MAX_ERROR_CHARS))},
      {"profiles_yaml", Value::text(e.profiles_path)}};
  if (e.line_no)
    fields.emplace_back("profiles_line_no", Value::integer(*e.line_no));
  if (e.column_no)
    fields.emplace_back("profiles_column_no", Value::integer(*e.column_no));
  if (e.line_text)
    fields.emplace_back("profiles_line", Value::text(*e.line_text));
  log_event(Level::error, "failed to load profiles", fields);
}

}  // namespace

void apply_env_text(std::string_view text) {
  // decode_utf8 replaces every invalid sequence and encoded surrogate with U+FFFD, so the text is
  // valid exactly when decoding leaves it unchanged.
  if (decode_utf8(text) != text) {
    throw Failure("environment file is not valid UTF-8");
  }
  std::size_t pos = 0;
  // Splits on line feeds. A last line without one is still applied, and `pos = end + 1` then runs
  // past the size and ends the loop.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    _apply_line(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

void load_env_file() {
  const char* raw = std::getenv(ENV_CFG);
  const std::string path = raw == nullptr ? DEFAULT_CFG : raw;
  // A set but empty variable turns the file off. Only an unset one falls back to DEFAULT_CFG.
  if (path.empty()) return;
  struct stat st{};
  // A missing path or anything but a regular file (such as a directory) is passed over silently.
  // Read failures of a regular file propagate.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string data = read_whole_file(path);
  try {
    apply_env_text(data);
  } catch (const Failure& e) {
    // Adds the path in front of the failure text, e.g. "/x.cfg: environment file is not valid
    // UTF-8".
    throw Failure(path + ": " + e.what());
  }
}

int run_gateway() {
  // Must run before setup_logging, because the log level and full-logging switches may come from
  // the file. A failure here is not caught and propagates to the caller.
  load_env_file();
  try {
    setup_logging();
  } catch (const Failure& e) {
    // No writer is installed when setup fails, so the message goes out as plain text and is
    // flushed before returning 2.
    std::fprintf(stderr, "orvik-gateway: logging setup error: %s\n", e.what());
    std::fflush(stderr);
    return 2;
  }
  GatewayConfig cfg;
  try {
    cfg = load_config();
  } catch (const Failure& e) {
    _report("config error", e.what());
    return 2;
  }
  std::string token;
  try {
    token = read_token(cfg.bearer_token_file);
  } catch (const Failure& e) {
    _report("failed to read bearer token", e.what());
    return 2;
  }
  // A token that reads as empty is refused, because the listener would have no credential to
  // compare against.
  if (token.empty()) {
    log_event(Level::error, "bearer token is empty");
    return 2;
  }
  LoadedProfiles loaded;
  try {
    loaded = load_profiles(cfg.profiles_yaml);
  } catch (const ProfileLoadError& e) {
    _report_profiles_failure(e);
    return 2;
  } catch (const Failure& e) {
    log_event(
        Level::error, "failed to load profiles",
        {{"error", Value::text(cut_with_ellipsis(e.what(), MAX_ERROR_CHARS))},
         {"profiles_yaml", Value::text(cfg.profiles_yaml)}});
    return 2;
  }
  const EndpointMap endpoints_by_path = build_endpoint_map(loaded);
  // These INFO events are written only after every start-up duty has succeeded.
  log_event(Level::info, "listening", {{"listen", Value::text(cfg.listen)}});
  log_event(Level::info, "profiles loaded",
            {{"endpoints", Value::integer(static_cast<std::int64_t>(
                               endpoints_by_path.size()))},
             {"profiles_yaml", Value::text(cfg.profiles_yaml)}});
  // Before the first thread: a closed peer must not kill the process, and
  // libcurl's global state is set up once.
  std::signal(SIGPIPE, SIG_IGN);
  // Unlike the duties above, this failure is thrown rather than reported, so it leaves run_gateway
  // as an exception instead of returning 2.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    throw Failure("cannot initialise libcurl");
  }
  // serve is entered only after SIGPIPE is ignored and libcurl is set up. run_gateway returns 0
  // only when serve returns.
  serve({.cfg = cfg,
         .bearer_token = token,
         .endpoints_by_path = endpoints_by_path});
  return 0;
}

}  // namespace orvik_ops_gateway
