// The canvas once in the real window: a project made on the projects page
// opens on the canvas drawn by WebKitGTK, a text node and an image generation
// node are added from the canvas's own menu, the text node is dragged and
// connected to the other with the X pointer, and leaving the canvas saves all
// of it into "project.json". Its controls are checked for WebKit's own look
// and a screenshot of the canvas is kept as an artifact.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_gateway/fake_gateway.h"
#include "json/value.h"
#include "platform/app_process.h"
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

// The stored canvas of the one project under `projects`, or null.
json::Value saved_canvas(const std::filesystem::path& projects) {
  if (!std::filesystem::exists(projects)) return {};
  for (const auto& dir : std::filesystem::directory_iterator(projects)) {
    std::ifstream in(dir.path() / "project.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = json::parse_text(ss.str());
    if (doc.ok()) return (*doc)["canvas"];
  }
  return {};
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Point {
  int x = 0, y = 0;
};

// The centre of the first element matching `selector`, in the page's coordinates.
Point centre_of(WebKitWebView* view, const std::string& selector) {
  std::istringstream in(evaluate(view, "(() => { const r = document.querySelector('" + selector +
                                           "').getBoundingClientRect(); return Math.round(r.x + r.width / 2) + ' ' + Math.round(r.y + r.height / 2); })()"));
  Point p;
  in >> p.x >> p.y;
  return p;
}

// The flow position of the node holding `selector`, as React Flow places it ("x,y").
std::string shown_position(WebKitWebView* view, const std::string& selector) {
  return evaluate(view, "(() => { const m = /translate\\(([-\\d.]+)px, ?([-\\d.]+)px\\)/.exec(document.querySelector('" + selector +
                            "').closest('.react-flow__node').style.transform); return m ? Number(m[1]) + ',' + Number(m[2]) : ''; })()");
}

// The mouse as a user moves it: real X pointer events (XTEST) at page
// coordinates, each step waiting until the page has seen it.
class Pointer {
 public:
  explicit Pointer(WebKitWebView* view) : view_(view) {
    GtkWidget* widget = GTK_WIDGET(view);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    gtk_widget_translate_coordinates(widget, top, 0, 0, &ox_, &oy_);
    int rx = 0, ry = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &rx, &ry);
    ox_ += rx;
    oy_ += ry;
    evaluate(view, "(() => { window.__pointer = { x: -1, y: -1, down: false };"
                   " const seen = (e) => Object.assign(window.__pointer, { x: e.clientX, y: e.clientY, down: (e.buttons & 1) === 1 });"
                   " for (const t of ['pointermove', 'pointerdown', 'pointerup']) window.addEventListener(t, seen, true); return '1'; })()");
  }
  bool ok() const { return x_.ok(); }

  bool move_to(Point p) {
    x_.pointer_to(ox_ + p.x, oy_ + p.y);
    return wait_for(view_, "window.__pointer.x === " + std::to_string(p.x) + " && window.__pointer.y === " + std::to_string(p.y), 5);
  }
  bool button(bool down) {
    x_.button(down);
    return wait_for(view_, std::string("window.__pointer.down === ") + (down ? "true" : "false"), 5);
  }
  // Presses at `from`, travels to `to` in a few steps and lets go.
  bool drag(Point from, Point to) {
    if (!move_to(from) || !button(true)) return false;
    constexpr int kSteps = 4;
    for (int i = 1; i <= kSteps; ++i) {
      if (!move_to({from.x + (to.x - from.x) * i / kSteps, from.y + (to.y - from.y) * i / kSteps})) return false;
    }
    return button(false);
  }

 private:
  WebKitWebView* view_;
  test::XProbe x_;
  int ox_ = 0, oy_ = 0;
};

// Opens the create menu by a double click on the empty pane at (x, y) and chooses `kind`.
bool create_node(WebKitWebView* view, int x, int y, const std::string& kind) {
  evaluate(view, "(() => { const pane = document.querySelector('.react-flow__pane'); const r = pane.getBoundingClientRect();"
                 " pane.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, clientX: r.left + " + std::to_string(x) +
                     ", clientY: r.top + " + std::to_string(y) + " })); return '1'; })()");
  return wait_for(view, "document.querySelector('[role=menu][aria-label=\"新建节点\"]')", 10) && press(view, kind) == "1";
}

TEST(CanvasWindow, AProjectOpensAndNodesAreDraggedConnectedAndSaved) {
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

  ASSERT_TRUE(app.open_new_project("窗口画布")) << "the canvas did not open";

  ASSERT_TRUE(create_node(view, 300, 200, "文本")) << "no create menu";
  ASSERT_TRUE(wait_for(view, "document.querySelector('.react-flow__node .canvas-node--text textarea')", 10)) << "no text node drawn";
  type_into(view, ".canvas-node--text textarea", "窗口里写下的文字");
  ASSERT_TRUE(wait_for(view, "document.querySelector('.canvas-node--text textarea').value === '窗口里写下的文字'", 5));
  ASSERT_TRUE(create_node(view, 640, 200, "生成图片")) << "no create menu";
  ASSERT_TRUE(wait_for(view, "document.querySelector('.react-flow__node .canvas-node--generate')", 10)) << "no generate node drawn";
  // The new node's composer opens with it; closed so that it covers nothing.
  ASSERT_TRUE(wait_for(view, "document.querySelector('[aria-label=\"关闭创作面板\"]')", 5)) << "no composer";
  ASSERT_EQ(press(view, "关闭创作面板"), "1");
  ASSERT_TRUE(wait_for(view, "!document.querySelector('[aria-label=\"关闭创作面板\"]')", 5));

  Pointer mouse(view);
  ASSERT_TRUE(mouse.ok()) << "no X connection";
  const std::string before = shown_position(view, ".canvas-node--text");
  ASSERT_NE(before, "");
  const Point head = centre_of(view, ".canvas-node--text .canvas-node__head");
  ASSERT_TRUE(mouse.drag(head, {head.x, head.y + 180})) << "the page did not see the drag";
  ASSERT_TRUE(wait_for(view, "!document.querySelector('.react-flow__node.dragging')", 5));
  const std::string dragged = shown_position(view, ".canvas-node--text");
  ASSERT_NE(dragged, before) << "the text node did not move";

  ASSERT_TRUE(mouse.drag(centre_of(view, ".canvas-node--text .react-flow__handle-right"),
                         centre_of(view, ".canvas-node--generate .react-flow__handle-left")))
      << "the page did not see the connection drawn";
  ASSERT_TRUE(wait_for(view, "document.querySelectorAll('.react-flow__edge').length === 1", 5)) << "no edge drawn";
  // What the window draws is the interface's look: no control left in WebKit's own.
  evaluate(view, "document.querySelector('.canvas-presets > summary').click(); '1'");
  ASSERT_TRUE(wait_for(view, "document.querySelector('.canvas-presets[open]')", 5));
  EXPECT_EQ(evaluate(view, "JSON.stringify(" + read_text(LUMIDRA_UNSTYLED_CONTROLS) + ")"), "[]");
  std::filesystem::create_directories(LUMIDRA_ARTIFACTS_DIR);
  test::save_snapshot(view, LUMIDRA_ARTIFACTS_DIR "/canvas-window.png");
  const std::string text_id = evaluate(view, "document.querySelector('.canvas-node--text').closest('.react-flow__node').dataset.id");
  const std::string generate_id = evaluate(view, "document.querySelector('.canvas-node--generate').closest('.react-flow__node').dataset.id");

  // Leaving the canvas saves it; the list shows again (the canvas stays mounted, hidden, while its project is open).
  ASSERT_EQ(press(view, "返回项目列表"), "1");
  ASSERT_TRUE(wait_for(view, "document.querySelector('.project-row') && !document.querySelector('.project-canvas-page:not([hidden]) .react-flow__pane')", 20))
      << "the projects page did not come back";
  const json::Value canvas = saved_canvas(home / ".lumidra/projects");
  ASSERT_EQ(canvas["nodes"].size(), 2u) << json::to_compact(canvas);
  std::string text_at;
  for (const json::Value& node : canvas["nodes"].items()) {
    if (node["id"].as_string() != text_id) continue;
    EXPECT_EQ(node["data"]["text"].as_string(), "窗口里写下的文字");
    text_at = json::to_compact(node["position"]["x"]) + "," + json::to_compact(node["position"]["y"]);
  }
  EXPECT_EQ(text_at, dragged) << json::to_compact(canvas);
  ASSERT_EQ(canvas["edges"].size(), 1u) << json::to_compact(canvas);
  const json::Value& edge = *canvas["edges"].at(0);
  EXPECT_EQ(edge["source"].as_string(), text_id);
  EXPECT_EQ(edge["target"].as_string(), generate_id);
  EXPECT_EQ(edge["data"]["kind"].as_string(), "prompt");
}

}  // namespace
}  // namespace lumidra::platform
