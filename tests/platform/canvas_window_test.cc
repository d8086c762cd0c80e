// The canvas once in the real window: a project made on the projects page
// opens on the canvas drawn by WebKitGTK, a text node is added from the
// canvas's own menu and written, and leaving the canvas saves it into
// "project.json". A screenshot of the canvas is kept as an artifact.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_gateway/fake_gateway.h"
#include "platform/test_app.h"
#include "support/temp_dir.h"

namespace lumidra::platform {
namespace {

using test::evaluate;
using test::wait_for;

// Presses the enabled button or menu item whose text or label is `label`; "1" when there was one.
std::string press(WebKitWebView* view, const std::string& label) {
  return evaluate(view, "(() => { const b = [...document.querySelectorAll('button, [role=menuitem]')].find((x) => (x.textContent.trim() === '" + label +
                            "' || x.getAttribute('aria-label') === '" + label + "') && !x.disabled); if (!b) return '0'; b.click(); return '1'; })()");
}

// Types into the field matching `selector` the way React hears it.
void type_into(WebKitWebView* view, const std::string& selector, const std::string& text) {
  evaluate(view, "(() => { const t = document.querySelector('" + selector + "'); const proto = t instanceof HTMLTextAreaElement ? HTMLTextAreaElement : HTMLInputElement;"
                 " Object.getOwnPropertyDescriptor(proto.prototype, 'value').set.call(t, '" + text + "');"
                 " t.dispatchEvent(new Event('input', { bubbles: true })); return '1'; })()");
}

std::string saved_canvases(const std::filesystem::path& projects) {
  std::string all;
  if (!std::filesystem::exists(projects)) return all;
  for (const auto& dir : std::filesystem::directory_iterator(projects)) {
    std::ifstream in(dir.path() / "project.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

TEST(CanvasWindow, AProjectOpensOnTheCanvasAndANodeIsAddedAndSaved) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  const char* home_env = std::getenv("HOME");
  ASSERT_NE(home_env, nullptr);
  const std::filesystem::path home(home_env);
  std::filesystem::create_directories(home / ".lumidra");

  test::TempDir dir;
  // No gateway routes: the catalogue stays unavailable, the local canvas works without it.
  test::FakeGateway fake;
  test::TestApp app(assembly::assets_dir());
  app.services.network = fake.environment();
  ASSERT_EQ(app.open(dir.path()), "");
  WebKitWebView* view = app.view();

  ASSERT_TRUE(app.show_page("projects")) << "the frame did not show";
  ASSERT_TRUE(wait_for(view, "[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === '新建项目')", 10));
  ASSERT_EQ(press(view, "新建项目"), "1");
  ASSERT_TRUE(wait_for(view, "document.querySelector('input[aria-label=\"项目名称\"]')", 10));
  type_into(view, "input[aria-label=\"项目名称\"]", "窗口画布");
  ASSERT_EQ(press(view, "创建并打开"), "1");
  ASSERT_TRUE(wait_for(view, "document.querySelector('.react-flow__pane') && document.querySelector('.project-canvas-name')?.textContent === '窗口画布'", 20))
      << "the canvas did not open";

  // A double click on the empty pane opens the create menu at the pointer.
  evaluate(view, "(() => { const r = document.querySelector('.react-flow__pane').getBoundingClientRect();"
                 " document.querySelector('.react-flow__pane').dispatchEvent(new MouseEvent('dblclick', { bubbles: true, clientX: r.left + 300, clientY: r.top + 200 }));"
                 " return '1'; })()");
  ASSERT_TRUE(wait_for(view, "document.querySelector('[role=menu][aria-label=\"新建节点\"]')", 10)) << "no create menu";
  ASSERT_EQ(press(view, "文本"), "1");
  ASSERT_TRUE(wait_for(view, "document.querySelector('.react-flow__node .canvas-node--text textarea')", 10)) << "no text node drawn";
  type_into(view, ".canvas-node--text textarea", "窗口里写下的文字");
  ASSERT_TRUE(wait_for(view, "document.querySelector('.canvas-node--text textarea').value === '窗口里写下的文字'", 5));
  std::filesystem::create_directories(LUMIDRA_ARTIFACTS_DIR);
  test::save_snapshot(view, LUMIDRA_ARTIFACTS_DIR "/canvas-window.png");

  // Leaving the canvas saves it; the list shows again.
  ASSERT_EQ(press(view, "返回项目列表"), "1");
  ASSERT_TRUE(wait_for(view, "document.querySelector('.project-row') && !document.querySelector('.react-flow__pane')", 20))
      << "the projects page did not come back";
  const std::string stored = saved_canvases(home / ".lumidra/projects");
  EXPECT_NE(stored.find("窗口里写下的文字"), std::string::npos) << stored;
}

}  // namespace
}  // namespace lumidra::platform
