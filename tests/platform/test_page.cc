/*
 * Packs a test's page and script with Brotli into an asset table, fills in the window settings,
 * and drives the GLib main loop while the page works. Results come back in two ways: the page
 * invokes "report", whose handler stores the value and quits the loop that run_until_reported
 * started, or evaluate asks the page and turns the loop itself until the answer arrives. wait_for
 * builds on evaluate and pump_for. Everything here runs on the default main context.
 */
#include "platform/test_page.h"

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace lumidra::test {

namespace {

std::string pack(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  // In and out: the encoder reads the buffer's capacity from n and writes back the compressed
  // length, which the resize below trims to.
  std::size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const std::uint8_t*>(in.data()), &n, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

}  // namespace

// Members initialise in declaration order, so the strings are in place before they are packed. The
// underscored names matter, since the parameters have already been moved from.
TestPage::TestPage(std::string html, std::string script)
    : html_(std::move(html)),
      script_(std::move(script)),
      packed_html_(pack(html_)),
      packed_script_(pack(script_)),
      assets_{{"/assets/test.js", "text/javascript; charset=utf-8", script_.size(), packed_script_},
              {"/index.html", "text/html; charset=utf-8", html_.size(), packed_html_}},
      table_{assets_, {}} {}

std::string evaluate(WebKitWebView* view, const std::string& script) {
  // The callback writes to this local through a raw pointer, so the function must not return
  // before done is set.
  struct Probe {
    std::string text;
    bool done = false;
  } p;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* probe = static_cast<Probe*>(data);
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        // A script that throws gives no value: the text stays empty, just as for a script that
        // returns "".
        if (v) {
          char* s = jsc_value_to_string(v);
          probe->text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        probe->done = true;
      },
      &p);
  while (!p.done) g_main_context_iteration(nullptr, TRUE);
  return p.text;
}

platform::WindowConfig window_config(const lib::AssetTable& assets, lib::AssetScope& scope,
                                     lib::Dispatcher& dispatcher, const std::filesystem::path& dir) {
  platform::WindowConfig wc;
  // Only addresses are stored, so the caller keeps the table, scope and dispatcher alive as long
  // as the window uses them.
  wc.assets = &assets;
  wc.scope = &scope;
  wc.dispatcher = &dispatcher;
  wc.invoke_key = "0123456789abcdefghij";
  wc.web_data_dir = dir / "web-data";
  wc.web_cache_dir = dir / "web-cache";
  wc.console_to_stdout = true;
  return wc;
}

void add_report_command(lib::CommandTable& commands, json::Value& results) {
  commands.add({"report", lib::Mode::sync},
               [&results](json::Value r) -> Status {
                 results = std::move(r);
                 gtk_main_quit();
                 return {};
               },
               lib::args::arg<json::Value>("results"));
}

void run_until_reported(int limit_s) {
  // On a timeout the caller's results stay as they were, which is how a test notices that the page
  // never reported.
  guint timeout = g_timeout_add_seconds(limit_s, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  // Removing a source that already fired would warn; it fired only if it quit the loop.
  GSource* source = g_main_context_find_source_by_id(nullptr, timeout);
  if (source) g_source_destroy(source);
}

void pump_for(int ms) {
  gint64 end = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < end) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
}

bool wait_for(WebKitWebView* view, const std::string& condition, int seconds) {
  gint64 end = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < end) {
    // The double negation makes an element count as "true" and null as "false"; a condition that
    // throws yields "" and is tried again.
    if (evaluate(view, "String(!!(" + condition + "))") == "true") return true;
    pump_for(200);
  }
  return false;
}

void save_snapshot(WebKitWebView* view, const std::string& png_path) {
  struct Shot {
    std::string path;
    bool done = false;
  } shot{png_path};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (surface) {
          cairo_surface_write_to_png(surface, s->path.c_str());
          cairo_surface_destroy(surface);
        }
        s->done = true;
      },
      &shot);
  while (!shot.done) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace lumidra::test
