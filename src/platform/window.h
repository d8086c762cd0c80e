#pragma once
// The one window "main": a GTK window holding the web view, the page's own
// scheme (embedded assets under their security policy), the asset scheme for
// local images (video and audio come from the loopback media endpoint, whose
// address the bridge hands to the page), the command channel (script messages
// with reply), channel messages and events, the built-in window and dialog
// operations, and file drops. Main thread only, except where noted.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "lib/asset_scope.h"
#include "lib/dispatcher.h"
#include "lib/embedded_assets.h"
#include "platform/launch_trace.h"
#include "platform/main_thread.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace lumidra::platform {

struct WindowConfig {
  const lib::AssetTable* assets = nullptr;
  lib::AssetScope* scope = nullptr;
  lib::Dispatcher* dispatcher = nullptr;
  std::string invoke_key;
  // The loopback media endpoint's base address, handed to the page's bridge
  // ("" when there is none: videos then fail to load, images still show).
  std::string media_base;
  std::filesystem::path web_data_dir;   // local storage and other site data (kept between runs)
  std::filesystem::path web_cache_dir;
  // Runs work off the main thread (decompressing large assets).
  std::function<void(std::function<void()>)> background;
  bool console_to_stdout = false;  // the page's console on standard output (tests)
  bool developer_extras = false;
  LaunchTrace* trace = nullptr;  // start-up timings for the launch benchmark, usually none
};

class ShellWindow {
 public:
  // Creates the window hidden and starts loading the page. Needs gtk_init.
  static Result<std::unique_ptr<ShellWindow>> create(WindowConfig config);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  void show();             // make visible (no focus)
  void show_and_focus();   // a second launch: show, then take the keyboard focus
  bool destroyed() const;
  // Called once when the window is gone (the app quits its loop).
  void on_destroyed(std::function<void()> fn);

  // A named event to the page ("app-update-progress", ...). Thread-safe.
  void emit(std::string_view event, std::string payload_json);
  // The peer that commands' channels and events reach this page through. Thread-safe.
  MainThreadQueue& queue();

  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;

  struct Impl;

 private:
  explicit ShellWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumidra::platform
