#pragma once
// A temporary directory that is removed with everything in it when the
// object goes away.

#include <string>
#include <string_view>

#include <drel/error.h>

namespace drel::test {

class TempDir {
 public:
  // mkdtemp under /tmp, with mode 0700.
  static Result<TempDir> create(std::string_view prefix);
  TempDir() = default;
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  void remove();
  std::string path_;
};

// Writes data to path with the given mode (replacing the file).
Error writeFile(const std::string& path, std::string_view data, unsigned mode = 0600);
// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace drel::test
