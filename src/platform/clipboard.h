#pragma once
// The desktop clipboard's image for commands, which run on worker threads:
// the read is done on the GTK main thread and the caller waits for it, within
// a bound (the _async forms without holding a thread). Construct on the main
// thread.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/desktop_seams.h"
#include "platform/main_thread.h"

namespace lumidra::platform {

class GtkClipboardSource final : public lib::ClipboardSource {
 public:
  explicit GtkClipboardSource(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // An image as PNG bytes; nullopt when the clipboard holds no image (text,
  // files, nothing). Messages are the page's texts ("读取剪贴板截图失败：…",
  // "转换剪贴板截图失败：…"). Any thread; on the main thread it runs inline.
  Result<std::optional<std::string>> image_png() override;
  // The local files of a copied file list (text/uri-list), in list order;
  // empty when the clipboard holds none. URIs that name no local file are
  // left out. Any thread, like image_png.
  Result<std::vector<std::string>> file_paths() override;
  lib::Async<Result<std::optional<std::string>>> image_png_async() override;
  lib::Async<Result<std::vector<std::string>>> file_paths_async() override;

 private:
  std::chrono::milliseconds limit_;
  std::thread::id main_thread_;
  MainThreadQueue queue_;
};

}  // namespace lumidra::platform
