// The 3D viewer once in the real window: a white model on this computer opens
// from the history page's "3D 白模" records and WebKitGTK draws it with
// WebGL (software GL under Xvfb); added to a project's canvas, its node shows
// the preview the viewer made inside it. Screenshots are kept as artifacts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>

#include "assembly/assembly.h"
#include "fake_gateway/fake_gateway.h"
#include "model3d_assets/asset_commands.h"
#include "platform/test_app.h"
#include "support/temp_dir.h"

namespace lumidra::platform {
namespace {

using test::evaluate;
using test::pump_for;
using test::wait_for;

// Clicks the first button in `scope` whose text or label is `label`; "1" when there was one.
std::string click(WebKitWebView* view, const std::string& scope, const std::string& label) {
  return evaluate(view, "(() => { const root = document.querySelector('" + scope + "'); if (!root) return '0';"
                        " const b = [...root.querySelectorAll('button, [role=radio]')].find((x) => x.textContent.trim() === '" + label +
                        "' || x.getAttribute('aria-label') === '" + label + "'); if (!b || b.disabled) return '0'; b.click(); return '1'; })()");
}

// How many of 64 x 64 samples of the stage differ from its background colour.
constexpr const char* kDrawnSamples =
    "(() => { const gl = document.querySelector('.model3d-stage canvas'); if (!gl) return '-1';"
    " const c = document.createElement('canvas'); c.width = 64; c.height = 64; const ctx = c.getContext('2d');"
    " ctx.drawImage(gl, 0, 0, 64, 64); const d = ctx.getImageData(0, 0, 64, 64).data; let n = 0;"
    " for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - 0xf2) + Math.abs(d[i + 1] - 0xf4) + Math.abs(d[i + 2] - 0xf5) >= 12) n++;"
    " return String(n); })()";

// A window on a home that holds the box as a white model of this computer.
// No gateway routes: the record list says it cannot read jobs, the local list still works.
class Model3dWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
    const char* home_env = std::getenv("HOME");
    ASSERT_NE(home_env, nullptr);
    const std::filesystem::path home(home_env);
    std::filesystem::create_directories(home / ".lumidra");
    auto imported = model3d::import_model3d_asset_task(home / ".lumidra/assets", LUMIDRA_PLATFORM_FIXTURES "/box.glb");
    ASSERT_TRUE(imported.ok()) << imported.message();
    app.services.network = fake.environment();
    ASSERT_EQ(app.open(dir.path()), "");
    view = app.view();
  }

  // The history page's "3D 白模" records on the local white models.
  void open_local_records() {
    ASSERT_TRUE(app.show_page("history")) << "the frame did not show";
    ASSERT_TRUE(wait_for(view, "document.querySelector('.history-page')", 10));
    ASSERT_EQ(click(view, ".history-page", "3D 白模"), "1");
    ASSERT_TRUE(wait_for(view, "document.querySelector('.model3d-library-dialog')", 20)) << "the record dialog did not open";
    ASSERT_EQ(click(view, ".model3d-library-dialog", "本地白模"), "1");
    ASSERT_TRUE(wait_for(view, "document.querySelector('.model3d-record')", 10)) << "the local model is not listed";
  }

  test::FakeGateway fake;
  test::TempDir dir;
  test::TestApp app{assembly::assets_dir()};
  WebKitWebView* view = nullptr;
};

TEST_F(Model3dWindow, ALocalWhiteModelRendersInTheViewer) {
  ASSERT_NO_FATAL_FAILURE(open_local_records());
  ASSERT_EQ(click(view, ".model3d-record", "查看"), "1");

  const bool settled = wait_for(view, "document.querySelector('.model3d-stage[data-state=\"ready\"], .model3d-stage[data-state=\"error\"]')", 40);
  ASSERT_TRUE(settled) << "the viewer neither drew nor failed";
  ASSERT_EQ(evaluate(view, "document.querySelector('.model3d-stage').dataset.state"), "ready")
      << evaluate(view, "document.querySelector('.model3d-stage').textContent");
  // Drawing follows the first frame: wait until the stage shows more than its background.
  bool drawn = false;
  gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!drawn && g_get_monotonic_time() < end) {
    drawn = std::atoi(evaluate(view, kDrawnSamples).c_str()) > 64 * 64 / 50;
    if (!drawn) pump_for(200);
  }
  EXPECT_TRUE(drawn) << "samples off the background: " << evaluate(view, kDrawnSamples);
  std::filesystem::create_directories(LUMIDRA_ARTIFACTS_DIR);
  test::save_snapshot(view, LUMIDRA_ARTIFACTS_DIR "/model3d-window.png");
}

// "ok" when the 3D node's own actions lie inside it and its preview picture
// fits its area; else what is out of place.
constexpr const char* kNodeLayout =
    "(() => { const el = document.querySelector('.canvas-node--model3d'); const box = el.getBoundingClientRect();"
    " const out = [...el.querySelectorAll('.model3d-node-body > button, .model3d-node-body > details > summary, .model3d-node-header button')]"
    "   .filter((c) => { const r = c.getBoundingClientRect(); return r.left < box.left - 1 || r.right > box.right + 1 || r.top < box.top - 1 || r.bottom > box.bottom + 1; })"
    "   .map((c) => c.textContent.trim());"
    " const img = el.querySelector('.model3d-node-preview img'); const area = el.querySelector('.model3d-node-preview').getBoundingClientRect();"
    " const r = img.getBoundingClientRect(); const k = Math.min(r.width / img.naturalWidth, r.height / img.naturalHeight);"
    " if (img.naturalWidth * k > area.width + 1 || img.naturalHeight * k > area.height + 1 || r.bottom > area.bottom + 1) out.push('picture ' + Math.round(r.width) + 'x' + Math.round(r.height) + ' in ' + Math.round(area.width) + 'x' + Math.round(area.height));"
    " return out.length ? out.join(', ') : 'ok'; })()";

TEST_F(Model3dWindow, AWhiteModelOnTheCanvasShowsItsPreviewInsideItsNode) {
  ASSERT_TRUE(app.open_new_project("窗口白模")) << "the canvas did not open";
  ASSERT_NO_FATAL_FAILURE(open_local_records());
  ASSERT_EQ(click(view, ".model3d-record", "加入画布"), "1");
  ASSERT_TRUE(wait_for(view, "document.querySelector('.canvas-node--model3d')", 20)) << "no 3D node on the canvas";

  // Opening it makes the large preview; closed again, the node shows it.
  ASSERT_EQ(click(view, ".canvas-node--model3d", "打开构图"), "1");
  ASSERT_TRUE(wait_for(view, "document.querySelector('.model3d-stage[data-state=\"ready\"], .model3d-stage[data-state=\"error\"]')", 40)) << "the viewer neither drew nor failed";
  ASSERT_EQ(evaluate(view, "document.querySelector('.model3d-stage').dataset.state"), "ready");
  ASSERT_TRUE(wait_for(view, "[...document.querySelectorAll('.model3d-dialog button')].some((b) => b.getAttribute('aria-label') === '关闭三维查看器')", 10));
  ASSERT_TRUE(wait_for(view, "(() => { const img = document.querySelector('.canvas-node--model3d .model3d-node-preview img'); return !!img && img.complete && img.naturalWidth >= 1600; })()", 40))
      << "the node shows no large preview";
  ASSERT_EQ(click(view, ".model3d-dialog", "关闭三维查看器"), "1");
  ASSERT_TRUE(wait_for(view, "!document.querySelector('.model3d-dialog')", 10));
  EXPECT_EQ(evaluate(view, kNodeLayout), "ok");
  std::filesystem::create_directories(LUMIDRA_ARTIFACTS_DIR);
  test::save_snapshot(view, LUMIDRA_ARTIFACTS_DIR "/model3d-window-node.png");
}

}  // namespace
}  // namespace lumidra::platform
