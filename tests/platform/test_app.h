// The whole application behind a test's real window: every command
// registered, secrets in memory, openers that open nothing. Set `services`
// (network) and `secrets` first, then `open`.
//
//   test::TestApp app(assembly::assets_dir());
//   app.services.network = fake.environment();
//   ASSERT_EQ(app.open(dir.path()), "");
//   WebKitWebView* view = app.view();
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "assembly/assembly.h"
#include "lib/dispatcher.h"
#include "platform/test_page.h"
#include "platform/window.h"
#include "webassets/webassets.h"

namespace lumidra::test {

struct TestApp {
  lib::AssetScope scope;
  lib::CommandTable table;
  config::MemorySecretStore secrets;
  assembly::Services services;
  lib::TaskRuntime runtime{2, 2};
  std::unique_ptr<lib::Dispatcher> dispatcher;
  std::unique_ptr<platform::ShellWindow> window;

  explicit TestApp(std::filesystem::path assets) : scope(std::move(assets)) {
    services.secrets = &secrets;
    services.asset_scope = &scope;
    services.opener = {[](const std::filesystem::path&) -> Status { return {}; },
                       [](const std::filesystem::path&) -> Status { return {}; },
                       [](const std::filesystem::path&) -> Status { return {}; }};
  }
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;
  ~TestApp() { runtime.stop(); }

  // Registers the commands and opens the window with site data under `dir`; the failure's text, or "".
  std::string open(const std::filesystem::path& dir) {
    assembly::register_all_commands(table, services);
    dispatcher = std::make_unique<lib::Dispatcher>(table, runtime);
    auto made = platform::ShellWindow::create(window_config(webassets::embedded_assets(), scope, *dispatcher, dir));
    if (!made.ok()) return made.message();
    window = std::move(*made);
    return "";
  }

  WebKitWebView* view() const { return window->web_view(); }

  // Waits for the rail and shows its page `page` ("projects", "history", ...); whether the rail came.
  bool show_page(const std::string& page) const {
    const std::string item = "document.querySelector('.sidebar-item[data-page=\"" + page + "\"]')";
    if (!wait_for(view(), item, 20)) return false;
    evaluate(view(), item + ".click(); '1'");
    return true;
  }

  // Makes a project named `name` on the projects page and waits for its canvas; whether it opened.
  bool open_new_project(const std::string& name) const {
    const std::string create = "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '新建项目')";
    const std::string field = "document.querySelector('input[aria-label=\"项目名称\"]')";
    if (!show_page("projects") || !wait_for(view(), create, 10)) return false;
    evaluate(view(), create + ".click(); '1'");
    if (!wait_for(view(), field, 10)) return false;
    evaluate(view(), "(() => { const t = " + field + "; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(t, '" + name +
                         "'); t.dispatchEvent(new Event('input', { bubbles: true })); return '1'; })()");
    evaluate(view(), "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '创建并打开').click(); '1'");
    return wait_for(view(), "document.querySelector('.react-flow__pane') && document.querySelector('.project-canvas-name')?.textContent === '" + name + "'", 20);
  }
};

}  // namespace lumidra::test
