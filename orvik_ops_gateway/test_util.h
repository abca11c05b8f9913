#pragma once
// test_util: helpers shared by the unit tests.
#include <string>
#include <string_view>

namespace orvik_ops_gateway {

// `s` repeated `n` times.
std::string repeat(std::string_view s, std::size_t n);

// Sets (or, with nullptr, unsets) an environment variable for the life of
// the object and restores the earlier state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A fresh temporary directory, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `content` to `name` below the directory; returns the full path.
  std::string write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace orvik_ops_gateway
