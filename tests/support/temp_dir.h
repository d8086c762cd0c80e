#pragma once
// A fresh folder under /tmp for one test, removed with everything in it when
// the object goes away.

#include <filesystem>
#include <string_view>

namespace lumidra::test {

class TempDir {
 public:
  TempDir();  // aborts the test program if /tmp cannot give a folder
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

}  // namespace lumidra::test
