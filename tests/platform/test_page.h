#pragma once
// A page of a test's own in the real window: one HTML page ("/index.html")
// and the module it loads ("/assets/test.js"), served as the embedded assets
// under the window's policy; and JavaScript run in the page from the test.

#include <filesystem>
#include <string>

#include "json/value.h"
#include "lib/command_table.h"
#include "lib/embedded_assets.h"
#include "platform/window.h"

typedef struct _WebKitWebView WebKitWebView;

namespace lumidra::test {

class TestPage {
 public:
  // The page should load "/assets/test.js" as a module.
  TestPage(std::string html, std::string script);
  TestPage(const TestPage&) = delete;
  TestPage& operator=(const TestPage&) = delete;
  const lib::AssetTable& table() const { return table_; }

 private:
  std::string html_, script_, packed_html_, packed_script_;
  lib::EmbeddedAsset assets_[2];
  lib::AssetTable table_;
};

// The page's answer to `script` as text (JSON.stringify it for values); the
// main loop runs meanwhile.
std::string evaluate(WebKitWebView* view, const std::string& script);

// The window of a test: these assets, scope and dispatcher, a fixed key, site
// data under `dir`, the page's console on standard output.
platform::WindowConfig window_config(const lib::AssetTable& assets, lib::AssetScope& scope,
                                     lib::Dispatcher& dispatcher, const std::filesystem::path& dir);

// Registers "report" (argument `results`): the page's findings go into
// `results` and the main loop stops, so a test's gtk_main() returns.
void add_report_command(lib::CommandTable& commands, json::Value& results);

// Runs the main loop until "report" stops it, or `limit_s` seconds at most.
void run_until_reported(int limit_s = 60);

// Runs the main loop for `ms` milliseconds.
void pump_for(int ms);

// Runs the main loop until the page's `condition` (a JavaScript expression)
// holds, for `seconds` at most; whether it came to hold.
bool wait_for(WebKitWebView* view, const std::string& condition, int seconds);

// Writes what the view shows as a PNG (an artifact for people, not an assertion).
void save_snapshot(WebKitWebView* view, const std::string& png_path);

}  // namespace lumidra::test
