// Video in the real window under Xvfb: a clip in the data folder's "assets"
// plays through the loopback media endpoint (the address comes from the
// injected bridge, under the page's configured policy), its frames can be
// drawn on a canvas, and a clip outside the scope does not load. What the
// asset scheme does with the same clip is only recorded: this WebKit refuses
// media from custom schemes, a later one may not.
//
// fixtures/clip-64.webm (1 s, 64 x 64, VP8) was made once with
//   gst-launch-1.0 videotestsrc num-buffers=24 pattern=smpte ! video/x-raw,width=64,height=64,framerate=24/1 !
//     vp8enc deadline=1 target-bitrate=64000 ! webmmux ! filesink location=clip-64.webm
// (Debian gstreamer1.0-tools); the tests only read it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <iostream>

#include "json/value.h"
#include "lib/dispatcher.h"
#include "lib/media_endpoint.h"
#include "platform/test_page.h"
#include "platform/window.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::platform {
namespace {
using namespace lib::args;
namespace fs = std::filesystem;

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>media</title>
<script type="module" src="/assets/test.js"></script></head><body></body></html>)";

// Loads one address into a muted video and tells how it ended.
const char* kPlay = R"(
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective + " " + e.blockedURI));
const bridge = window.__lumidraBridge;
function play(src, crossOrigin) {
  return new Promise((resolve) => {
    const v = document.createElement("video");
    v.muted = true;
    v.preload = "auto";
    if (crossOrigin) v.crossOrigin = "anonymous";
    const timer = setTimeout(() => resolve({ outcome: "timeout" }), 15000);
    v.addEventListener("loadeddata", () => {
      clearTimeout(timer);
      const r = { outcome: "loadeddata", width: v.videoWidth, height: v.videoHeight };
      try {
        const c = document.createElement("canvas");
        c.width = v.videoWidth;
        c.height = v.videoHeight;
        const g = c.getContext("2d");
        g.drawImage(v, 0, 0);
        r.pixel = Array.from(g.getImageData(2, 2, 1, 1).data);
      } catch (e) {
        r.frameError = String(e);
      }
      // A seek inside the clip completes.
      const seekTimer = setTimeout(() => resolve(r), 5000);
      v.addEventListener("seeked", () => {
        clearTimeout(seekTimer);
        r.seeked = v.currentTime;
        resolve(r);
      }, { once: true });
      v.currentTime = 0.5;
    });
    v.addEventListener("error", () => {
      clearTimeout(timer);
      resolve({ outcome: "error", code: v.error ? v.error.code : null });
    });
    document.body.appendChild(v);
    v.src = src;
  });
}
const report = (results) => bridge.invoke("report", { results: { ...results, violations } });
)";

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
    auto clip = test::read_file(fs::path(LUMIDRA_PLATFORM_FIXTURES) / "clip-64.webm");
    ASSERT_TRUE(clip) << "fixture missing";
    ASSERT_TRUE(test::write_file(dir / "assets/clips/片段 1.webm", *clip));
    ASSERT_TRUE(test::write_file(dir / "outside.webm", *clip));
  }

  // Runs `body` (after kPlay, with CLIP and OUTSIDE defined) in the real
  // window and returns what it reported.
  json::Value run_page(std::string_view body) {
    std::string script = "const CLIP = " + json::to_compact(json::Value((dir / "assets/clips/片段 1.webm").string())) +
                         ";\nconst OUTSIDE = " + json::to_compact(json::Value((dir / "outside.webm").string())) + ";\n" +
                         kPlay + std::string(body);
    test::TestPage page(kPage, script);
    lib::CommandTable commands;
    json::Value results;
    test::add_report_command(commands, results);
    lib::TaskRuntime runtime(1, 1);
    lib::Dispatcher dispatcher(commands, runtime);
    auto media = lib::MediaEndpoint::start(scope);
    EXPECT_TRUE(media.ok()) << media.message();
    if (!media.ok()) return results;

    WindowConfig wc = test::window_config(page.table(), scope, dispatcher, dir.path());
    wc.media_base = (*media)->base_url();
    auto window = ShellWindow::create(std::move(wc));
    EXPECT_TRUE(window.ok()) << window.message();
    if (!window.ok()) return results;
    test::run_until_reported();
    runtime.stop();
    return results;
  }

  test::TempDir dir;
  lib::AssetScope scope{dir / "assets"};
};

TEST_F(MediaTest, AssetSchemeVideoOutcomeIsRecorded) {
  json::Value r = run_page(R"(
play("asset://localhost/" + encodeURIComponent(CLIP), false).then((scheme) => report({ scheme }));
)");
  ASSERT_TRUE(r.is_object()) << "the page never reported";
  // Not asserted: WebKitGTK 2.50 answers with error code 4 (its media player
  // takes no custom scheme); a WebKit that plays it must not fail this build.
  std::string outcome = json::to_compact(r["scheme"]);
  std::cout << "video from the asset scheme: " << outcome << "\n";
  RecordProperty("asset_scheme_video", outcome);
}

TEST_F(MediaTest, LoopbackVideoReachesLoadedDataInTheWindow) {
  json::Value r = run_page(R"(
(async () => {
  const base = bridge.mediaBase;
  const inside = await play(base + encodeURIComponent(CLIP), true);
  const outside = await play(base + encodeURIComponent(OUTSIDE), true);
  const forged = await play(base.replace(/\/[0-9a-f]+\/$/, "/" + "0".repeat(32) + "/") + encodeURIComponent(CLIP), true);
  report({ base, inside, outside, forged });
})();
)");
  ASSERT_TRUE(r.is_object()) << "the page never reported";
  SCOPED_TRACE(json::to_indented(r));
  EXPECT_TRUE(r["base"].as_string().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(r["inside"]["outcome"].as_string(), "loadeddata");
  EXPECT_EQ(r["inside"]["width"].as_u64(), 64u);
  EXPECT_EQ(r["inside"]["height"].as_u64(), 64u);
  // crossOrigin="anonymous" with the endpoint's allowed origin: frames can be read.
  EXPECT_TRUE(r["inside"]["frameError"].is_null());
  EXPECT_EQ(r["inside"]["pixel"].size(), 4u);
  EXPECT_GT(r["inside"]["seeked"].as_f64(), 0.0);
  EXPECT_EQ(r["outside"]["outcome"].as_string(), "error");
  EXPECT_EQ(r["forged"]["outcome"].as_string(), "error");
  EXPECT_EQ(r["violations"].size(), 0u);
}

}  // namespace
}  // namespace lumidra::platform
