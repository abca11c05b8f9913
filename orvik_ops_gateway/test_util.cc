/*
 * Test helpers: a string repeater, an environment variable override that the destructor undoes by
 * restoring the saved value or unsetting it, and a mkdtemp-made temporary directory that is
 * removed recursively on destruction, with files written beneath it.
 */
#include "orvik_ops_gateway/test_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvik_ops_gateway {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    // The value is copied because the pointer from getenv may not stay valid after setenv or
    // unsetenv.
    old_ = old;
  }
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempDir::TempDir() {
  std::string templ =
      (std::filesystem::temp_directory_path() / "oog-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX suffix in place, so it needs templ's writable buffer.
  path_ = ::mkdtemp(templ.data());
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, std::string_view content) const {
  const std::string full = path_ + "/" + name;
  // A nested name such as "conf/a.yaml" first gets path_/conf created.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream out(full, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return full;
}

}  // namespace orvik_ops_gateway
