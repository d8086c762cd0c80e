// Command round trip through the real window: the page's invoke of an echo
// command (1 KB and 1 MB texts) through the bridge, the script message with
// reply and the real dispatcher, against a bare WebKitGTK echo handler
// (script message with reply; the text read and sent back) on the
// same view, in the same run. The page makes the calls one after another in
// blocks of one variant, the blocks of the variants alternating so drift hits
// them alike. One round trip is the time between two consecutive arrivals of
// a block's calls on the native side (reply, the page's promise, the next
// call), timed there with the monotonic clock: the page's own clock only
// counts whole milliseconds.
//
//   xvfb-run -a -s "-screen 0 1400x900x24" build/release/bench/shell/roundtrip_bench [calls_1kb] [calls_1mb]
//
// Prints median and p95 per variant and payload, each as a ratio to the bare
// handler.

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/value.h"
#include "lib/dispatcher.h"
#include "platform/test_page.h"
#include "platform/js_values.h"
#include "platform/window.h"
#include "shell/quantile.h"
#include "support/temp_dir.h"

namespace {
using namespace lumidra;
using lumidra::bench::quantile;
using namespace lumidra::lib::args;
using Clock = std::chrono::steady_clock;

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>bench</title>
<script type="module" src="/assets/test.js"></script></head><body>bench</body></html>)";

const char* kScript = R"(
window.__lumidraHost = { channel() {}, channelEnd() {}, event() {} };
const bridge = window.__lumidraBridge;
const bare = (cmd, args) => window.webkit.messageHandlers.bare
  .postMessage({ key: "k", cmd, args: JSON.stringify(args) })
  .then((reply) => { const a = JSON.parse(reply); if (a.ok) return a.value; throw String(a.error); });
const variants = {
  bare: (a) => bare("echo", a),
  sync: (a) => bridge.invoke("echo", a),
  worker: (a) => bridge.invoke("echo_worker", a),
};
window.runBench = async (blocks, perBlock, bytes) => {
  const text = "x".repeat(bytes);
  let block = 0;
  for (let b = 0; b < blocks; ++b) {
    for (const f of Object.values(variants)) {
      ++block;
      for (let i = 0; i < perBlock; ++i) {
        const back = await f({ text, block });
        if (back.length !== text.length) throw "echo lost bytes";
      }
    }
  }
  await bridge.invoke("report", {});
};
window.ready = true;
)";

using Arrivals = std::map<std::uint64_t, std::vector<Clock::time_point>>;  // by block

// Arrival times of the calls, by variant and block.
struct Stamps {
  std::mutex mu;
  std::map<std::string, Arrivals> by_variant;
  void add(const std::string& variant, std::uint64_t block) {
    auto now = Clock::now();
    std::lock_guard l(mu);
    by_variant[variant][block].push_back(now);
  }
  std::map<std::string, Arrivals> take() {
    std::lock_guard l(mu);
    return std::exchange(by_variant, {});
  }
};

// Milliseconds between consecutive calls of a block; the first round trip of
// each block is a warm-up.
std::vector<double> round_trips(const Arrivals& blocks) {
  std::vector<double> out;
  for (const auto& [block, times] : blocks) {
    for (std::size_t i = 2; i < times.size(); ++i) {
      out.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
  }
  return out;
}

// The bare handler: the text read from the arguments, sent back in the same
// envelope, with no dispatcher, table or argument readers.
gboolean on_bare(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  std::string args = platform::js_string_property(value, "args");
  auto parsed = json::parse_bytes(args);
  if (parsed.ok()) static_cast<Stamps*>(data)->add("bare", (*parsed)["block"].as_u64());
  std::string text = parsed.ok() ? json::to_compact((*parsed)["text"]) : "null";
  std::string envelope = "{\"ok\":true,\"value\":" + text + "}";
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), envelope.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  int calls_1kb = argc > 1 ? std::atoi(argv[1]) : 1500;
  int calls_1mb = argc > 2 ? std::atoi(argv[2]) : 90;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "needs a display: run under xvfb-run -a\n");
    return 1;
  }
  test::TempDir dir;
  test::TestPage page(kPage, kScript);
  lib::AssetScope scope(dir / "assets");
  lib::CommandTable commands;
  Stamps stamps;
  bool reported = false;
  commands.add({"echo", lib::Mode::sync},
               [&stamps](std::string t, std::optional<std::uint64_t> block) -> Result<std::string> {
                 stamps.add("sync", block.value_or(0));
                 return t;
               },
               arg<std::string>("text"), opt<std::uint64_t>("block"));
  commands.add({"echo_worker", lib::Mode::worker},
               [&stamps](lib::CallContext& ctx, std::string t, std::optional<std::uint64_t> block) -> Result<std::string> {
                 stamps.add("worker", block.value_or(0));
                 return ctx.blocking([&]() -> Result<std::string> { return std::move(t); });
               },
               arg<std::string>("text"), opt<std::uint64_t>("block"));
  commands.add({"report", lib::Mode::sync}, [&reported]() -> Status {
    reported = true;
    return {};
  });
  lib::TaskRuntime runtime;
  lib::Dispatcher dispatcher(commands, runtime);
  platform::WindowConfig wc = test::window_config(page.table(), scope, dispatcher, dir.path());
  wc.console_to_stdout = false;
  auto window = platform::ShellWindow::create(std::move(wc));
  if (!window.ok()) {
    std::fprintf(stderr, "%s\n", window.message().c_str());
    return 1;
  }
  WebKitWebView* view = (*window)->web_view();
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_bare), &stamps);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
  (*window)->show();
  while (test::evaluate(view, "String(window.ready === true)") != "true") test::pump_for(20);

  std::printf("%-6s %-8s %6s %11s %11s %9s %9s\n", "size", "variant", "trips", "median_ms", "p95_ms", "median_x",
              "p95_x");
  struct Size {
    const char* label;
    int bytes, calls;
  };
  for (Size size : {Size{"1 KB", 1024, calls_1kb}, Size{"1 MB", 1 << 20, calls_1mb}}) {
    int per_block = 30, blocks = std::max(1, size.calls / per_block);
    reported = false;
    test::evaluate(view, "runBench(" + std::to_string(blocks) + "," + std::to_string(per_block) + "," +
                             std::to_string(size.bytes) + "); 'started'");
    while (!reported) g_main_context_iteration(nullptr, TRUE);
    std::map<std::string, std::vector<double>> trips;
    for (const auto& [variant, blocks_of] : stamps.take()) trips[variant] = round_trips(blocks_of);
    double base_med = quantile(trips["bare"], 0.5), base_p95 = quantile(trips["bare"], 0.95);
    for (const char* variant : {"bare", "sync", "worker"}) {
      const auto& v = trips[variant];
      double med = quantile(v, 0.5), p95 = quantile(v, 0.95);
      std::printf("%-6s %-8s %6zu %11.3f %11.3f %9.2f %9.2f\n", size.label, variant, v.size(), med, p95,
                  base_med > 0 ? med / base_med : 0, base_p95 > 0 ? p95 / base_p95 : 0);
    }
  }
  window->reset();
  runtime.stop();
  return 0;
}
