// The embedded interface in the real window: it renders, reveals the window
// and a screenshot is kept as an artifact.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/test_app.h"
#include "support/temp_dir.h"

namespace lumidra::platform {
namespace {

using test::evaluate;
using test::pump_for;

TEST(AppPage, TheEmbeddedInterfaceRendersAndRevealsTheWindow) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  test::TempDir dir;
  test::TestApp app(dir / "assets");
  ASSERT_EQ(app.open(dir.path()), "");
  const auto& window = app.window;
  GtkWidget* w = GTK_WIDGET(window->gtk_window());
  // The page shows the window itself once it has rendered (no fallback timer here).
  gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!gtk_widget_get_visible(w) && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(gtk_widget_get_visible(w)) << "the page did not reveal the window";
  pump_for(1500);
  EXPECT_NE(evaluate(window->web_view(), "String(document.getElementById('root').childElementCount)"), "0");
  // The embedded faces reach the web view as the executable's own bytes and
  // load as fonts (weight 600 is one face of its own).
  evaluate(window->web_view(),
           "document.fonts.load('600 14px \"Lumidra Sans\"', '绘枢').then("
           "(f) => { window.__faces = f.filter((x) => x.status === 'loaded').length; },"
           " () => { window.__faces = -1; }); 'started'");
  std::string faces;
  for (int i = 0; i < 300 && (faces = evaluate(window->web_view(), "String(window.__faces ?? '')")).empty(); ++i)
    pump_for(50);
  EXPECT_EQ(faces, "1") << "the embedded weight-600 face did not load";
  std::filesystem::create_directories(LUMIDRA_ARTIFACTS_DIR);
  test::save_snapshot(window->web_view(), LUMIDRA_ARTIFACTS_DIR "/app-window.png");
}

}  // namespace
}  // namespace lumidra::platform
