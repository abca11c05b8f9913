/*
 * Expands "${...}" placeholders in sink templates. render_template scans for each placeholder,
 * strips an optional json_escape: or urlenc: filter and passes the reference to _resolve_ref,
 * which reads a context key, a request-body path or a file below the allowed prefixes. File access
 * goes through _file_text, which trims, normalises without touching the file system and checks the
 * prefixes, and then _read_first_value_file, which reads in chunks and hands them to
 * _take_value_line. Every failure becomes a RenderFailure, and file_ref_used records whether any
 * file went into the text.
 */
#include "orvik_ops_gateway/sinks/templates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "orvik_ops_gateway/fd.h"
#include "orvik_ops_gateway/startup/config.h"
#include "orvik_ops_gateway/startup/json_writer.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {
namespace {

constexpr std::string_view OPEN = "${";
constexpr std::string_view FILTER_JSON_ESCAPE = "json_escape:";
constexpr std::string_view FILTER_URLENC = "urlenc:";
constexpr std::string_view DEFAULT_PREFIX = "/run/secrets/";
constexpr std::size_t READ_CHUNK = 4096;

// The text of a context value: empty when it counts as false.
std::string _ctx_text(const Mapping& ctx, std::string_view key) {
  const Value* v = ctx.find_text(key);
  // Missing keys and values that count as false, such as exit code 0 or an empty dedup key in the
  // tests, render empty; exit code 2 renders "2".
  if (v == nullptr || counts_as_false(*v)) return "";
  return _to_str(*v);
}

// The text of an input path: lists and mappings as JSON text.
std::string _input_text(const Value& inp, std::string_view path) {
  const Value* v = nullptr;
  try {
    v = &_get_by_path(inp, path);
  } catch (const EvaluationFailure& e) {
    // A malformed path is a render failure with the path's own message.
    throw RenderFailure(e.what());
  }
  // Lists and mappings become JSON text, e.g. {"team": "db"}; scalars go through _to_str, which
  // the tests show gives "0", "True" and empty text for null.
  if (v->is_list() || v->is_mapping()) {
    try {
      return to_json_text(*v);
    } catch (const Failure& e) {
      // A request body holds no dates; this guards a foreign caller.
      throw RenderFailure(e.what());
    }
  }
  return _to_str(*v);
}

// "('/a/',)" or "('/a/', '/b/')": the prefixes as a tuple of quoted texts.
std::string _prefix_tuple(const std::vector<std::string>& prefixes) {
  std::string out = "(";
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(prefixes[i]);
  }
  // A single prefix gets a trailing comma, as in ('/run/secrets/',); two are joined by ", "
  // without one.
  if (prefixes.size() == 1) out += ",";
  out += ")";
  return out;
}

std::string _file_text(std::string_view written) {
  const std::string_view path = trim(written);
  // The check uses the normalised path, so "/run/secrets/../../etc/passwd" becomes "/etc/passwd"
  // and is refused, yet the error quotes the trimmed path as written. Each prefix ends with "/",
  // so "/run/secretsX/a" and "/run/secrets" itself do not match, and a relative path never does
  // because every prefix starts with "/".
  const std::string normal = _normalise_path(path);
  const std::vector<std::string> prefixes = _file_allow_prefixes();
  bool allowed = false;
  for (const std::string& p : prefixes) {
    if (normal.starts_with(p)) allowed = true;
  }
  if (!allowed) {
    throw RenderFailure("file ref forbidden (allowed prefixes: " +
                        _prefix_tuple(prefixes) + "): " + debug_text(path));
  }
  // The normalised path, not the written one, is opened.
  return _read_first_value_file(normal);
}

// Takes the first value line out of `lines` (complete lines only, each
// ended by CR or LF) into `value`; removes what it has looked at.
bool _take_value_line(std::string& lines, bool at_end, std::string& value) {
  // start marks the first byte not yet looked at; lines before a value line are consumed, and
  // without at_end an unterminated tail waits for the next chunk.
  std::size_t start = 0;
  while (true) {
    std::size_t end = lines.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      // Before end of file, a partial line waits for more bytes; at end of file it counts as the
      // last line, e.g. "no line end".
      if (!at_end) break;
      end = lines.size();
    }
    // A CR LF pair gives an extra empty line, which is skipped like any
    // other blank line.
    const std::string line =
        decode_utf8(std::string_view(lines).substr(start, end - start));
    const std::string_view t = trim(line);
    start = end + 1;
    if (!t.empty() && t.front() != '#') {
      value = std::string(t);
      return true;
    }
    // When end was set to lines.size(), start is one past it, and this also ends the loop.
    if (start >= lines.size()) break;
  }
  // Only whole lines already looked at are dropped. A partial tail stays, so a line longer than
  // one chunk, like the 10000-character comment in the tests, is built up across reads.
  lines.erase(0, std::min(start, lines.size()));
  return false;
}

}  // namespace

std::vector<std::string> _file_allow_prefixes() {
  const std::string raw =
      _get(ENV_TEMPLATE_FILE_ALLOW_PREFIXES, "/run/secrets");
  std::vector<std::string> out;
  std::size_t start = 0;
  // The <= lets the text after the last comma form one last item; an empty raw string gives one
  // empty item, which is skipped.
  while (start <= raw.size()) {
    std::size_t end = raw.find(',', start);
    if (end == std::string::npos) end = raw.size();
    std::string item(trim(std::string_view(raw).substr(start, end - start)));
    start = end + 1;
    // Relative and empty items are dropped. Trailing slashes are stripped and one is put back, so
    // "/srv/keys///" becomes "/srv/keys/" and "/" stays "/".
    if (item.empty() || item.front() != '/') continue;
    while (!item.empty() && item.back() == '/') item.pop_back();
    out.push_back(item + "/");
  }
  // When every item was dropped, e.g. " , ,", the default is used, so the list is never empty.
  if (out.empty()) out.emplace_back(DEFAULT_PREFIX);
  return out;
}

std::string _normalise_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    // Empty parts come from repeated, leading or trailing slashes.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." above the root has nothing to remove, so "/../../etc/passwd" becomes "/etc/passwd".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  // A relative path stays relative ("rel/../x" gives "x"); "/" alone gives "/" because kept is
  // empty.
  const bool absolute = !path.empty() && path.front() == '/';
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

std::string _read_first_value_file(const std::string& path) {
  int raw = -1;
  do {
    // The open is retried after a signal interruption; O_CLOEXEC keeps the descriptor out of
    // started children.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    throw RenderFailure(_errno_text("cannot open " + debug_text(path), errno));
  }
  const Fd fd(raw);
  std::string lines;
  std::string value;
  char buf[READ_CHUNK];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw RenderFailure(
          _errno_text("cannot read " + debug_text(path), errno));
    }
    lines.append(buf, static_cast<std::size_t>(n));
    // n == 0 marks end of file and lets an unterminated last line count. The loop returns as soon
    // as a value line is found, so the rest of the file is never read; an empty or comment-only
    // file gives empty text.
    if (_take_value_line(lines, n == 0, value) || n == 0) return value;
  }
}

std::string _json_escape_string_fragment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_json_string_body(out, text);
  return out;
}

std::string _urlenc(std::string_view text) {
  if (has_surrogate(text)) {
    throw RenderFailure(
        "urlenc: the value holds a lone surrogate, which has no UTF-8 form");
  }
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The unreserved set. Every other byte, including each byte of a multibyte sequence, becomes
    // %XX in upper-case hex: a space gives %20, "/" gives %2F, and the bytes C3 A9 give %C3%A9.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                       c == '-' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::string _preview(std::optional<std::string_view> text, std::size_t n) {
  // The cut counts code points, not bytes, so no sequence is split. The byte-wise CR and LF
  // replacement cannot touch a multibyte sequence, since its bytes are all above 0x7F.
  const std::string_view cut = cut_code_points(text.value_or(""), n);
  std::string out(cut);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

Rendered _resolve_ref(std::string_view ref, const Mapping& ctx,
                      const Value& inp) {
  const std::string_view r = trim(ref);
  // The colon forms are refused outright, also inside a filter, instead of rendering empty.
  if (r.starts_with("ctx:") || r.starts_with("in:") || r.starts_with("file:")) {
    throw RenderFailure(
        "legacy template ref notation is not supported; use "
        "ctx./in./file.: " +
        debug_text(r));
  }
  if (r.starts_with("ctx.")) return {_ctx_text(ctx, r.substr(4)), false};
  if (r.starts_with("in.")) return {_input_text(inp, r.substr(3)), false};
  if (r.starts_with("file.")) return {_file_text(r.substr(5)), true};
  // Any other reference, such as "CTX.use_case", "foo.bar" or an empty one, renders empty without
  // failing; so does a filter written with a space, like "json_escape :in.msg".
  return {};
}

Rendered render_template(std::optional<std::string_view> tmpl,
                         const Mapping& ctx, const Value& inp) {
  Rendered out;
  if (!tmpl) return out;
  const std::string_view t = *tmpl;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t open = t.find(OPEN, pos);
    if (open == std::string_view::npos) break;
    out.text.append(t.substr(pos, open - pos));
    // The first "}" closes the placeholder, so in "x${a ${ctx.use_case}y" the inner text is "a
    // ${ctx.use_case}", an unknown reference, and the result is "xy".
    const std::size_t close = t.find('}', open + OPEN.size());
    if (close == std::string_view::npos) {
      // An unclosed "${" and everything after it stay literal, e.g. "end ${".
      pos = open;
      break;
    }
    const std::string_view inner =
        trim(t.substr(open + OPEN.size(), close - open - OPEN.size()));
    pos = close + 1;
    Rendered part;
    // Only one filter is stripped: "urlenc:json_escape:in.msg" urlencodes the empty result of an
    // unknown reference.
    if (inner.starts_with(FILTER_JSON_ESCAPE)) {
      part = _resolve_ref(inner.substr(FILTER_JSON_ESCAPE.size()), ctx, inp);
      append_json_string_body(out.text, part.text);
    } else if (inner.starts_with(FILTER_URLENC)) {
      part = _resolve_ref(inner.substr(FILTER_URLENC.size()), ctx, inp);
      out.text += _urlenc(part.text);
    } else {
      part = _resolve_ref(inner, ctx, inp);
      // Inserted text is never scanned again, so a value holding "${ctx.profile}" stays literal.
      out.text += part.text;
    }
    // One file reference anywhere marks the whole rendering.
    out.file_ref_used = out.file_ref_used || part.file_ref_used;
  }
  if (pos < t.size()) out.text.append(t.substr(pos));
  return out;
}

}  // namespace orvik_ops_gateway
