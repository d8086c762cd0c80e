#pragma once
// What commands need of the desktop, as plain functions and interfaces, so the
// app passes GTK/GIO implementations and the test host and unit tests pass
// recording or in-memory ones.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "lib/task_runtime.h"

namespace lumidra::lib {

// The file manager: open a folder, open a file in its default program, show a
// file selected. Paths are absolute; the error is the system's text.
struct DesktopOpener {
  std::function<Status(const std::filesystem::path& folder)> open_folder;
  std::function<Status(const std::filesystem::path& file)> open_file;
  std::function<Status(const std::filesystem::path& file)> reveal_file;
};

// The clipboard's image, as encoded bytes (PNG), or nullopt when it holds none;
// and the local files copied in a file manager, as absolute paths (none when
// it holds no file list).
class ClipboardSource {
 public:
  virtual ~ClipboardSource() = default;
  virtual Result<std::optional<std::string>> image_png() = 0;
  virtual Result<std::vector<std::string>> file_paths() { return std::vector<std::string>{}; }
  // The same for coroutine bodies: a clipboard answered by another thread is
  // waited for without holding one. By default the plain reads, at once.
  virtual Async<Result<std::optional<std::string>>> image_png_async() { co_return image_png(); }
  virtual Async<Result<std::vector<std::string>>> file_paths_async() { co_return file_paths(); }
};

// The test host's clipboard: whatever the test put there.
class MemoryClipboard final : public ClipboardSource {
 public:
  Result<std::optional<std::string>> image_png() override {
    std::lock_guard l(mu_);
    return png_;
  }
  void set_image_png(std::optional<std::string> png) {
    std::lock_guard l(mu_);
    png_ = std::move(png);
  }
  Result<std::vector<std::string>> file_paths() override {
    std::lock_guard l(mu_);
    return files_;
  }
  void set_file_paths(std::vector<std::string> files) {
    std::lock_guard l(mu_);
    files_ = std::move(files);
  }

 private:
  std::mutex mu_;
  std::optional<std::string> png_;
  std::vector<std::string> files_;
};

}  // namespace lumidra::lib
