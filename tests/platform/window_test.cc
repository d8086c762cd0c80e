// The real window under Xvfb: the page loads from the embedded assets under
// its policy, commands round-trip (also late replies from workers), channel
// messages arrive in order, built-in operations are allow-listed, and a
// screenshot is kept as an artifact.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

#include "json/value.h"
#include "lib/dispatcher.h"
#include "platform/test_page.h"
#include "platform/window.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::platform {
namespace {
using namespace lib::args;

// The module script is deferred by the browser until the document is parsed, so it can look up the
// two empty images by id. The classic inline script has no nonce and should leave inlineRan unset.
// The style does carry one: #eef0ef comes back as rgb(238, 240, 239) if the browser accepted it.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title>
<style nonce="__LUMIDRA_STYLE_NONCE__">body { background: #eef0ef; font: 20px sans-serif; }</style>
<script>window.inlineRan = true;</script>
<script type="module" src="/assets/test.js"></script></head>
<body><h1>窗口测试</h1><p id="s">…</p><img id="local"><img id="outside"></body></html>)";

// Gathers every outcome in one object and hands it over with a single report at the end, so all
// judging happens on the C++ side. `call` turns a rejection into a plain value, since an unhandled
// one would end run() before the report. `slow` is started but not awaited until an echo has
// answered, which keeps two calls open at once. IMAGE and OUTSIDE are not declared here: the test
// puts them in front of this text.
const char* kScript = R"(
const results = { violations: [], channel: [], events: [] };
document.addEventListener("securitypolicyviolation", (e) => results.violations.push(e.effectiveDirective));
window.__lumidraHost = {
  channel: (id, index, message) => results.channel.push([index, message]),
  channelEnd: (id, n) => { results.channelEnd = n; },
  event: (name, payload) => results.events.push(name),
};
const bridge = window.__lumidraBridge;
const call = (c, a) => bridge.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ err: e, type: typeof e }));
const loaded = (img, src) => new Promise((r) => { img.onload = () => r(true); img.onerror = () => r(false); img.src = src; });
async function run() {
  results.inlineRan = window.inlineRan === true;
  results.hasBridge = typeof bridge === "object";
  results.styleApplied = getComputedStyle(document.body).backgroundColor;
  results.echo = await call("echo", { text: "你好" });
  results.echoJson = await bridge.invokeJson("echo", JSON.stringify({ text: "你好" })).then((v) => ({ ok: v }), (e) => ({ err: e }));
  results.missing = await call("echo", {});
  results.unknown = await call("nope", {});
  const slow = call("slow", {});
  results.fastWhileSlow = await call("echo", { text: "fast" });
  results.slow = await slow;
  results.worker = await call("broken", {});
  results.chat = await call("chat", { onEvent: "__CHANNEL__:7" });
  results.hide = await call("plugin:window|hide", {});
  results.confirm = await call("plugin:dialog|confirm", { message: "x" });
  results.maximized = await call("plugin:window|is_maximized", {});
  try { eval("1"); results.evalRan = true; } catch (e) { results.evalRan = false; }
  results.localImage = await loaded(document.getElementById("local"), "asset://localhost/" + encodeURIComponent(IMAGE));
  results.outsideImage = await loaded(document.getElementById("outside"), "asset://localhost/" + encodeURIComponent(OUTSIDE));
  try { await fetch("http://127.0.0.1:9/"); results.fetchForeign = true; } catch (e) { results.fetchForeign = false; }
  await call("plugin:window|show", {});
  document.getElementById("s").textContent = "就绪";
  await new Promise((r) => setTimeout(r, 300));
  await bridge.invoke("report", { results });
}
run();
)";

// Saves a 4 by 4 picture in one colour. The fill value is read as RGBA: red d0, green 40, blue 30,
// alpha ff for opaque. The parent folder is made first because the save does not create it.
void write_png(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4, 4);
  gdk_pixbuf_fill(pb, 0xd04030ff);
  gdk_pixbuf_save(pb, p.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

class WindowTest : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display by its return value, where gtk_init would end the
  // whole test program. A fatal failure here also keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)"; }
  test::TempDir dir;
};

TEST_F(WindowTest, PageCommandsPolicyAndScreenshot) {
  // Both pictures have the same content, so a difference in loading can only come from where they
  // lie: one inside the scope's folder, one beside it.
  write_png(dir / "assets/a.png");
  write_png(dir / "out.png");
  // Writing the paths as JSON gives valid, escaped script strings. The two constants must come
  // before kScript, because its last line calls run() and a const cannot be read before its
  // declaration has been executed.
  std::string script = std::string("const IMAGE = ") + json::to_compact(json::Value((dir / "assets/a.png").string())) +
                       ";\nconst OUTSIDE = " + json::to_compact(json::Value((dir / "out.png").string())) + ";\n" + kScript;
  test::TestPage page(kPage, script);
  lib::AssetScope scope(dir / "assets");

  // Locals are destroyed in reverse order, so the table and the results outlive the runtime, the
  // dispatcher and the window declared further down.
  lib::CommandTable commands;
  json::Value results;
  commands.add({"echo", lib::Mode::sync}, [](std::string t) -> Result<std::string> { return t; }, arg<std::string>("text"));
  // Takes 400 ms on the blocking path, so its reply is still outstanding while the page sends the
  // next echo.
  commands.add({"slow", lib::Mode::worker}, [](lib::CallContext& ctx) -> Result<std::string> {
    return ctx.blocking([]() -> Result<std::string> {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return std::string("late");
    });
  });
  // The text given at registration is what the page should receive when the work throws; "boom"
  // must not reach it.
  commands.add({"broken", lib::Mode::worker, "生图参考图处理异常。"}, [](lib::CallContext& ctx) -> Status {
    return ctx.blocking([]() -> Status { throw std::runtime_error("boom"); });
  });
  // Sends n = 0 to 19 and then returns. The page files each message with its delivery index, so
  // the checks can compare index and content separately.
  commands.add({"chat", lib::Mode::worker},
               [](lib::Channel ch) -> Result<std::string> {
                 for (int i = 0; i < 20; ++i) ch.send(json::Value::object({{"n", i}}));
                 return std::string("done");
               },
               channel("onEvent"));
  test::add_report_command(commands, results);
  lib::TaskRuntime runtime(2, 2);
  lib::Dispatcher dispatcher(commands, runtime);

  WindowConfig wc = test::window_config(page.table(), scope, dispatcher, dir.path());
  auto window = ShellWindow::create(std::move(wc));
  ASSERT_TRUE(window.ok()) << window.message();
  // `results` becomes an object once the report command has stored the page's findings. The
  // assertion after this stops the test before the lookups below would run on an empty value.
  test::run_until_reported();
  ASSERT_TRUE(results.is_object()) << "the page never reported";
  // Prints the whole report with any later failure, as a single wrong field seldom tells why the
  // page behaved so.
  SCOPED_TRACE(json::to_indented(results));

  EXPECT_FALSE(results["inlineRan"].as_bool());  // an inline script without its hash is refused
  EXPECT_TRUE(results["hasBridge"].as_bool());
  EXPECT_EQ(results["styleApplied"].as_string(), "rgb(238, 240, 239)");  // the nonce'd inline style applies
  EXPECT_FALSE(results["evalRan"].as_bool());
  EXPECT_FALSE(results["fetchForeign"].as_bool());
  bool saw_script_violation = false;
  // A prefix is compared because browsers may name the more specific script-src-elem for a refused
  // script element and plain script-src for eval.
  for (const auto& v : results["violations"].items()) saw_script_violation |= v.as_string().starts_with("script-src");
  EXPECT_TRUE(saw_script_violation);

  EXPECT_EQ(json::to_compact(results["echo"]), R"({"ok":"你好"})");
  EXPECT_EQ(json::to_compact(results["echoJson"]), R"({"ok":"你好"})");
  // The `type` entry shows that the promise is rejected with a plain string and not with an Error
  // object.
  EXPECT_EQ(json::to_compact(results["missing"]),
            R"({"err":"invalid args `text` for command `echo`: command echo missing required key text","type":"string"})");
  EXPECT_EQ(json::to_compact(results["unknown"]), R"({"err":"command nope not found","type":"string"})");
  EXPECT_EQ(json::to_compact(results["fastWhileSlow"]), R"({"ok":"fast"})");
  EXPECT_EQ(json::to_compact(results["slow"]), R"({"ok":"late"})");
  EXPECT_EQ(json::to_compact(results["worker"]), R"({"err":"生图参考图处理异常。","type":"string"})");
  EXPECT_EQ(json::to_compact(results["chat"]), R"({"ok":"done"})");
  // Fatal on purpose: the loop indexes 20 items and would read past the end of a shorter list.
  ASSERT_EQ(results["channel"].size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(results["channel"].items()[i].items()[0].as_u64(), i);
    EXPECT_EQ(results["channel"].items()[i].items()[1]["n"].as_u64(), i);
  }
  EXPECT_EQ(results["channelEnd"].as_u64(), 20u);
  EXPECT_EQ(json::to_compact(results["hide"]), R"({"err":"plugin:window|hide not allowed","type":"string"})");
  EXPECT_EQ(json::to_compact(results["confirm"]), R"({"err":"plugin:dialog|confirm not allowed","type":"string"})");
  // An operation that is allowed answers through the same route on which the two above are
  // refused, so the refusals are not just a missing plugin handler.
  EXPECT_EQ(json::to_compact(results["maximized"]), R"({"ok":false})");
  EXPECT_TRUE(results["localImage"].as_bool());
  EXPECT_FALSE(results["outsideImage"].as_bool());
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET((*window)->gtk_window())));

  // The screenshot is an artifact for people, not an assertion.
  struct Shot {
    bool done = false;
  } shot;
  std::filesystem::create_directories(LUMIDRA_ARTIFACTS_DIR);
  // The snapshot is asynchronous: its callback runs from the main loop, so gtk_main() below blocks
  // until the callback quits it. That also keeps `shot`, which lives on this stack, valid for as
  // long as the callback needs it.
  webkit_web_view_get_snapshot(
      (*window)->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        // A failed snapshot yields no surface and so no picture, but the callback still sets the
        // flag and quits the loop; otherwise the test would hang.
        if (s) {
          cairo_surface_write_to_png(s, LUMIDRA_ARTIFACTS_DIR "/window-test.png");
          cairo_surface_destroy(s);
        }
        static_cast<Shot*>(data)->done = true;
        gtk_main_quit();
      },
      &shot);
  gtk_main();
  EXPECT_TRUE(shot.done);
  runtime.stop();
}

}  // namespace
}  // namespace lumidra::platform
