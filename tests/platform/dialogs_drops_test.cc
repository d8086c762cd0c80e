// The window's dialogs and file drops under Xvfb, driven as a user would:
// the file choosers (GTK's own dialog, portals off) and message boxes are
// answered through their widgets and the page's promises get the answers;
// another program's drag reaches the page as "lumidra://file-drop" events
// with decoded paths, a drag inside the page stays the page's, and no drop
// navigates the page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <unistd.h>

#include "json/value.h"
#include "lib/dispatcher.h"
#include "platform/app_process.h"
#include "platform/test_page.h"
#include "platform/window.h"
#include "platform/xdnd_source.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::platform {
namespace {
namespace fs = std::filesystem;
using namespace lib::args;
using namespace std::chrono_literals;

// The layout fixes the coordinates used below: with no body margin, `src` covers y 0 to 120 and
// `zone` y 120 to 520. A drop at (100, 150) therefore lands on `zone`, and a drag at (50, 60) is
// over `src`.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title>
<style nonce="__LUMIDRA_STYLE_NONCE__">
body { margin: 0; font: 16px sans-serif; }
#src { height: 120px; background: #cde; }
#zone { height: 400px; background: #edc; }
</style>
<script type="module" src="/assets/test.js"></script></head>
<body><div id="src" draggable="true">拖我</div><div id="zone">放这里</div></body></html>)";

// Two logs keep the two routes apart: `events` holds what the host sends, `html5` what the page's
// own drag handlers see. `marker` lives only in memory, so any navigation or reload loses it.
// `call` turns each promise into {ok} or {err}, so a rejection shows up as a result. `runDialogs`
// waits for each dialog before asking for the next, which fixes the order in which the test must
// answer. `ready` is set only after the show command has answered.
const char* kScript = R"(
window.log = { events: [], html5: [] };
window.marker = "still-here";
window.__lumidraHost = {
  channel() {}, channelEnd() {},
  event: (name, payload) => window.log.events.push({ name, payload }),
};
const bridge = window.__lumidraBridge;
const call = (c, a) => bridge.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
const src = document.getElementById("src"), zone = document.getElementById("zone");
src.addEventListener("dragstart", (e) => {
  e.dataTransfer.setData("text/uri-list", "file:///etc/hostname");
  window.log.html5.push("dragstart");
});
zone.addEventListener("dragover", (e) => {
  e.preventDefault();
  if (!window.log.html5.includes("dragover")) window.log.html5.push("dragover");
});
zone.addEventListener("drop", (e) => {
  e.preventDefault();
  window.log.html5.push("drop");
});
window.runDialogs = async (dir) => {
  const r = {};
  r.open = await call("plugin:dialog|open", { options: { title: "选择图片", defaultPath: dir,
    filters: [{ name: "图片", extensions: ["png", "JPG"] }] } });
  r.openMany = await call("plugin:dialog|open", { options: { multiple: true, defaultPath: dir + "/many" } });
  r.cancelled = await call("plugin:dialog|open", { options: { defaultPath: dir } });
  r.closed = await call("plugin:dialog|open", { options: {} });
  r.save = await call("plugin:dialog|save", { options: { defaultPath: dir + "/导出 1.json" } });
  r.folder = await call("plugin:dialog|open", { options: { directory: true, defaultPath: dir } });
  r.info = await call("plugin:dialog|message", { message: "已保存", title: "提示", kind: "info" });
  r.askOk = await call("plugin:dialog|message", { message: "确定删除？", kind: "warning",
    buttons: "OkCancel", okLabel: "删除", cancelLabel: "保留" });
  r.askCancel = await call("plugin:dialog|message", { message: "再问一次", kind: "error", buttons: "OkCancel" });
  await bridge.invoke("report", { results: r });
};
bridge.invoke("plugin:window|show", {}).then(() => { window.ready = true; });
)";

// What the test saw of one dialog before answering it.
struct Seen {
  // The labels and the text are filled in for message boxes only, the filters for file choosers
  // only; otherwise they stay empty.
  std::string type, title, text, ok_label, cancel_label;
  std::vector<std::string> filters;
  bool transient_for_main = false, modal = false;
};

class DialogsDropsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
    // The page calls this once all its dialogs are answered. `results` turning into an object is
    // the signal the dialog test waits for.
    commands.add({"report", lib::Mode::sync},
                 [this](json::Value r) -> Status {
                   results = std::move(r);
                   return {};
                 },
                 arg<json::Value>("results"));
    WindowConfig wc = test::window_config(page.table(), scope, dispatcher, dir.path());
    auto w = ShellWindow::create(std::move(wc));
    ASSERT_TRUE(w.ok()) << w.message();
    window = std::move(*w);
    // The page sets `ready` after a command has come back, so this also shows that the script runs
    // and the bridge answers.
    ASSERT_TRUE(wait([&] { return test::evaluate(view(), "String(window.ready === true)") == "true"; }, 30s))
        << "the page never became ready";
    GtkWidget* top = GTK_WIDGET(window->gtk_window());
    // GTK marks the widget as mapped before the X server need have put the window up. Drags and
    // pointer events go through X, so both must hold.
    ASSERT_TRUE(wait([&] { return gtk_widget_get_mapped(top) && x_viewable(); }, 10s));
  }
  void TearDown() override {
    // A dialog left open by a failed step would hold the next test's input.
    GList* all = gtk_window_list_toplevels();
    // Dialogs are hidden, not destroyed, so the remaining entries of the list stay valid during
    // the walk. The list is ours to free, the windows are not.
    for (GList* i = all; i; i = i->next) {
      if (GTK_IS_DIALOG(i->data)) gtk_widget_hide(GTK_WIDGET(i->data));
    }
    g_list_free(all);
    // The window goes first, while the dispatcher and the runtime it was given still work.
    window.reset();
    runtime.stop();
  }

  WebKitWebView* view() const { return window->web_view(); }
  bool x_viewable() {
    // There is no GdkWindow before the widget is realized; that counts as not viewable.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
    return gw && gdk_window_is_viewable(gw);
  }
  // Runs the main loop until `fn` holds, for at most `limit`.
  template <class Fn>
  bool wait(Fn&& fn, std::chrono::milliseconds limit) {
    // The condition is tested before the clock, so one that already holds passes even with a limit
    // of zero. The limit is turned into microseconds to match the monotonic clock.
    gint64 end = g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    while (!fn()) {
      if (g_get_monotonic_time() > end) return false;
      test::pump_for(10);
    }
    return true;
  }
  json::Value page_value(const std::string& expr) {
    // The value travels as JSON text. If it cannot be parsed the result is a default value, so a
    // caller inside `wait` simply asks again.
    auto v = json::parse_bytes(test::evaluate(view(), "JSON.stringify(" + expr + ")"));
    return v.ok() ? std::move(v).value() : json::Value();
  }

  test::TempDir dir;
  test::TestPage page{kPage, kScript};
  // The order of the members matters: the scope is built from `dir`, the dispatcher from
  // `commands` and `runtime`, and destruction runs in reverse.
  lib::AssetScope scope{dir / "assets"};
  lib::CommandTable commands;
  lib::TaskRuntime runtime{2, 2};
  lib::Dispatcher dispatcher{commands, runtime};
  std::unique_ptr<ShellWindow> window;
  json::Value results;
};

// Looks among all top-level windows and returns null when no dialog is up. The pointer is
// borrowed. If two are visible, the later one in the list wins.
GtkWidget* visible_dialog() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* i = all; i; i = i->next) {
    if (GTK_IS_DIALOG(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data))) found = GTK_WIDGET(i->data);
  }
  g_list_free(all);
  return found;
}

// A response without a button gives an empty string, which is how the test sees that a box has no
// cancel button.
std::string label_of(GtkWidget* dialog, int response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return b && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : "";
}

Seen look_at(GtkWidget* d, GtkWindow* main) {
  Seen s;
  s.type = G_OBJECT_TYPE_NAME(d);
  const char* title = gtk_window_get_title(GTK_WINDOW(d));
  s.title = title ? title : "";
  // Compares the window itself, so a dialog attached to some other window does not pass.
  s.transient_for_main = gtk_window_get_transient_for(GTK_WINDOW(d)) == main;
  s.modal = gtk_window_get_modal(GTK_WINDOW(d));
  if (GTK_IS_MESSAGE_DIALOG(d)) {
    gchar* text = nullptr;
    // Reading a string property gives a copy that must be freed.
    g_object_get(d, "text", &text, nullptr);
    s.text = text ? text : "";
    g_free(text);
    s.ok_label = label_of(d, GTK_RESPONSE_OK);
    s.cancel_label = label_of(d, GTK_RESPONSE_CANCEL);
  }
  if (GTK_IS_FILE_CHOOSER(d)) {
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(d));
    for (GSList* f = filters; f; f = f->next) s.filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    // Only the list belongs to the caller; the filters stay with the chooser.
    g_slist_free(filters);
  }
  return s;
}

// Both the names and the list are ours to free. The result is sorted because GTK promises no
// order, and the callers compare whole vectors.
std::vector<std::string> chosen(GtkWidget* d) {
  std::vector<std::string> out;
  GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
  for (GSList* f = files; f; f = f->next) {
    out.emplace_back(static_cast<char*>(f->data));
    g_free(f->data);
  }
  g_slist_free(files);
  std::sort(out.begin(), out.end());
  return out;
}

// Answers a file chooser once it shows `want` chosen, after selecting
// `select` (the folder loads in the background, so asked again until it
// shows).
std::function<bool(GtkWidget*)> choose(std::string select, std::vector<std::string> want) {
  // Sorted like the result of `chosen`, or the comparison might never succeed.
  std::sort(want.begin(), want.end());
  return [select, want, ticks = 0](GtkWidget* d) mutable {
    if (chosen(d) != want) {
      // The request goes out on calls 1, 21, 41 and so on, since asking on every turn could keep
      // disturbing a folder that is still loading. With an empty `select` nothing is asked: the
      // chooser must come to show `want` by itself, as a save dialog does with its suggested name.
      if (!select.empty() && ticks++ % 20 == 0) gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), select.c_str());
      return false;
    }
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    return true;
  };
}

// Searches depth first and returns the first tree view, or null when the dialog holds none. Only
// the list of children is freed, as the widgets belong to their container.
GtkTreeView* file_list(GtkWidget* w) {
  if (GTK_IS_TREE_VIEW(w)) return GTK_TREE_VIEW(w);
  GtkTreeView* found = nullptr;
  if (GTK_IS_CONTAINER(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c && !found; c = c->next) found = file_list(GTK_WIDGET(c->data));
    g_list_free(children);
  }
  return found;
}

// Selecting one file replaces the selection, so several are chosen as a user
// does: the first file, then "select all" in the list (Ctrl+A).
std::function<bool(GtkWidget*)> choose_all(std::string first, std::vector<std::string> want) {
  std::sort(want.begin(), want.end());
  // Moves on by what the dialog shows, one step a call. Nothing chosen: ask for the first file.
  // Just the first file chosen: select all. Exactly `want` chosen: accept. With "1.png" and "2
  // 二.txt" that takes at least three calls, and a step that has not taken effect yet is simply
  // repeated.
  return [first, want, ticks = 0](GtkWidget* d) mutable {
    std::vector<std::string> now = chosen(d);
    if (now == want) {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
      return true;
    }
    if (now.size() == 1 && now[0] == first) {
      if (GtkTreeView* list = file_list(d)) gtk_tree_selection_select_all(gtk_tree_view_get_selection(list));
    } else if (ticks++ % 20 == 0) {
      gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), first.c_str());
    }
    return false;
  };
}

// Needs nothing to load, so it answers on the first call.
std::function<bool(GtkWidget*)> respond(int response) {
  return [response](GtkWidget* d) {
    gtk_dialog_response(GTK_DIALOG(d), response);
    return true;
  };
}

TEST_F(DialogsDropsTest, DialogsAnswerThePagesPromises) {
  const fs::path a = dir / "files/a.png", b = dir / "files/b.JPG", c = dir / "files/c.txt", sub = dir / "files/sub";
  const fs::path m1 = dir / "files/many/1.png", m2 = dir / "files/many/2 二.txt";
  // The files must exist before a chooser opens on their folder, since the choosers can select
  // only what is there.
  for (const auto& f : {a, b, c, m1, m2}) test::write_file(f, "x");
  fs::create_directories(sub);
  const std::string folder = (dir / "files").string();

  // One answer for each dialog, in the order `runDialogs` opens them: six choosers, then three
  // message boxes. A dialog added to the script needs its answer at the same place here.
  std::deque<std::function<bool(GtkWidget*)>> answers = {
      choose(a.string(), {a.string()}),
      choose_all(m1.string(), {m1.string(), m2.string()}),
      respond(GTK_RESPONSE_CANCEL),
      [](GtkWidget* d) {
        gtk_window_close(GTK_WINDOW(d));  // the title bar's close button
        return true;
      },
      choose("", {(dir / "files/导出 1.json").string()}),
      choose(sub.string(), {sub.string()}),
      respond(GTK_RESPONSE_OK),
      respond(GTK_RESPONSE_OK),
      respond(GTK_RESPONSE_CANCEL),
  };
  std::vector<Seen> seen;
  GtkWidget* current = nullptr;
  // The dialog just answered may stay up until the next turn of the loop
  // (closing goes through an idle); it must not take the next answer. Weak:
  // the next dialog may come at the same address.
  gpointer answered = nullptr;
  GtkWindow* main = window->gtk_window();
  // The script ends in 'started', so the evaluation returns at once instead of waiting for the
  // promise. The dialogs need this same thread to answer them.
  test::evaluate(view(), "runDialogs(" + json::to_compact(json::Value(folder)) + "); 'started'");
  bool reported = wait(
      [&] {
        if (results.is_object()) return true;
        GtkWidget* d = visible_dialog();
        // Nothing to do while no dialog is up, no answer is left, or the visible one has already
        // been answered and is still closing.
        if (!d || answers.empty() || d == answered) return false;
        // The condition runs many times for one dialog, but the dialog is recorded once, before it
        // is answered.
        if (d != current) {
          current = d;
          seen.push_back(look_at(d, main));
        }
        // An answer that returns false is still working on its dialog, so it stays at the front
        // and is called again next turn.
        if (answers.front()(d)) {
          answers.pop_front();
          // Cleared so that the next dialog is recorded even if it is created at the same address.
          current = nullptr;
          // The weak pointer on the previous dialog goes before the variable is reused; otherwise
          // that dialog's end would clear the note about the new one.
          if (answered) g_object_remove_weak_pointer(G_OBJECT(answered), &answered);
          answered = d;
          g_object_add_weak_pointer(G_OBJECT(d), &answered);
        }
        return false;
      },
      60s);
  // `answered` is a local variable. A dialog that outlived this function would otherwise write
  // null into a dead stack slot.
  if (answered) g_object_remove_weak_pointer(G_OBJECT(answered), &answered);
  ASSERT_TRUE(reported) << "the page never reported; dialogs left: " << answers.size();
  SCOPED_TRACE(json::to_indented(results));

  EXPECT_EQ(json::to_compact(results["open"]), json::to_compact(json::Value::object({{"ok", a.string()}})));
  json::Value many = json::Value::array();
  // The first file sorts before the second, and the page must get them in this order.
  many.push_back(m1.string());
  many.push_back(m2.string());
  EXPECT_EQ(json::to_compact(results["openMany"]), json::to_compact(json::Value::object({{"ok", many}})));
  // Cancelling and closing both resolve the promise with null; neither rejects it, which would
  // show as "err".
  EXPECT_EQ(json::to_compact(results["cancelled"]), R"({"ok":null})");
  EXPECT_EQ(json::to_compact(results["closed"]), R"({"ok":null})");
  EXPECT_EQ(json::to_compact(results["save"]),
            json::to_compact(json::Value::object({{"ok", (dir / "files/导出 1.json").string()}})));
  EXPECT_EQ(json::to_compact(results["folder"]), json::to_compact(json::Value::object({{"ok", sub.string()}})));
  EXPECT_EQ(json::to_compact(results["info"]), R"({"ok":true})");
  EXPECT_EQ(json::to_compact(results["askOk"]), R"({"ok":true})");
  EXPECT_EQ(json::to_compact(results["askCancel"]), R"({"ok":false})");
  EXPECT_FALSE(fs::exists(dir / "files/导出 1.json"));  // choosing a name writes nothing

  // Six choosers and three message boxes, so 0 to 5 are choosers and 6 to 8 are boxes.
  ASSERT_EQ(seen.size(), 9u);
  for (const auto& s : seen) {
    EXPECT_TRUE(s.transient_for_main) << s.type << " " << s.title;
    EXPECT_TRUE(s.modal) << s.type << " " << s.title;
  }
  EXPECT_EQ(seen[0].type, "GtkFileChooserDialog");
  EXPECT_EQ(seen[0].title, "选择图片");
  EXPECT_EQ(seen[0].filters, std::vector<std::string>{"图片"});
  EXPECT_EQ(seen[6].type, "GtkMessageDialog");
  EXPECT_EQ(seen[6].title, "提示");
  EXPECT_EQ(seen[6].text, "已保存");
  EXPECT_EQ(seen[6].ok_label, "确定");
  // An info box without a `buttons` option has only the OK button.
  EXPECT_EQ(seen[6].cancel_label, "");
  // This box was given no title, so the application's name stands in. The last box gave no labels
  // and gets the default ones.
  EXPECT_EQ(seen[7].title, "绘枢 · Lumidra");
  EXPECT_EQ(seen[7].ok_label, "删除");
  EXPECT_EQ(seen[7].cancel_label, "保留");
  EXPECT_EQ(seen[8].ok_label, "确定");
  EXPECT_EQ(seen[8].cancel_label, "取消");
}

TEST_F(DialogsDropsTest, DropsFromOtherProgramsReachThePageAndNeverNavigate) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
  test::XProbe x;
  ASSERT_TRUE(x.ok());
  const unsigned long xid = x.find_window(getpid(), "main");
  ASSERT_NE(xid, 0u);
  int ox = 0, oy = 0;
  // The drag source works in screen coordinates and the page in its own. Adding the origin here
  // means (ox + 100, oy + 150) must arrive as (100, 150).
  gdk_window_get_origin(gw, &ox, &oy);
  // The space, the Chinese characters and the "#" are all escaped in a URI, so the paths match
  // only if they are decoded properly.
  const fs::path one = dir / "拖入/你好 a.png", two = dir / "拖入/b#1.txt";
  test::write_file(one, "x");
  test::write_file(two, "y");
  auto uri = [](const fs::path& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string s = u;
    g_free(u);
    return s;
  };
  // Entries end in CR LF. The web address is no local file and must be missing from the paths the
  // page gets.
  const std::string list = uri(one) + "\r\n" + uri(two) + "\r\nhttps://example.invalid/c.png\r\n";

  auto events = [&] { return page_value("window.log.events.filter((e) => e.name === 'lumidra://file-drop')"); };
  // The log is never cleared, so the string grows through the blocks below: after the first it is
  // "enter over drop ", and the next one adds to it.
  auto types = [&] {
    std::string out;
    json::Value all = events();
    for (const auto& e : all.items()) out += std::string(e["payload"]["type"].as_string()) + " ";
    return out;
  };
  // Both ends of the drag run on this thread, so the source must handle its own X events on every
  // turn or the exchange would stall.
  auto run_until = [&](test::XdndSource& s, auto&& fn) { return wait([&] { return s.pump(), fn(); }, 10s); };

  {
    SCOPED_TRACE("drop");
    test::XdndSource src({{"text/uri-list", list}, {"text/plain", list}});
    ASSERT_TRUE(src.ok());
    src.enter(xid);
    src.position(ox + 100, oy + 150);
    // A real source waits for the target's status before it sends another position, and so does
    // this one.
    ASSERT_TRUE(run_until(src, [&] { return src.status_seen(); }));
    EXPECT_TRUE(src.accepted());
    ASSERT_TRUE(run_until(src, [&] { return types() == "enter "; })) << types() << " requested " << src.requested().size() << json::to_compact(page_value("window.log.events"));
    src.position(ox + 130, oy + 170);
    ASSERT_TRUE(run_until(src, [&] { return src.status_seen() && types() == "enter over "; }));
    src.drop();
    ASSERT_TRUE(run_until(src, [&] { return src.finished() && types() == "enter over drop "; })) << types();
    // The list was fetched twice, and the plain text offered beside it was never asked for.
    EXPECT_EQ(src.requested(), (std::vector<std::string>{"text/uri-list", "text/uri-list"}));

    json::Value e = events();
    json::Value paths = json::Value::array();
    paths.push_back(one.string());
    paths.push_back(two.string());
    EXPECT_EQ(json::to_compact(e.items()[0]["payload"]),
              json::to_compact(json::Value::object(
                  {{"type", "enter"}, {"paths", paths}, {"position", json::Value::object({{"x", 100}, {"y", 150}})}})));
    // A move carries only the position; the paths come with "enter" and "drop".
    EXPECT_EQ(json::to_compact(e.items()[1]["payload"]),
              json::to_compact(json::Value::object(
                  {{"type", "over"}, {"position", json::Value::object({{"x", 130}, {"y", 170}})}})));
    EXPECT_EQ(json::to_compact(e.items()[2]["payload"]),
              json::to_compact(json::Value::object(
                  {{"type", "drop"}, {"paths", paths}, {"position", json::Value::object({{"x", 130}, {"y", 170}})}})));
  }
  {
    SCOPED_TRACE("leave");
    test::XdndSource src({{std::string("text/uri-list"), uri(one) + "\r\n"}});
    src.enter(xid);
    src.position(ox + 50, oy + 60);
    ASSERT_TRUE(run_until(src, [&] { return types() == "enter over drop enter "; })) << types();
    src.leave();
    ASSERT_TRUE(run_until(src, [&] { return types() == "enter over drop enter leave "; })) << types();
  }
  {
    // A link (not a file list) is left to the web view, whose default would
    // open it: the page stays.
    SCOPED_TRACE("link");
    test::XdndSource src({{std::string("_NETSCAPE_URL"), std::string("https://example.invalid/page\nx")}});
    src.enter(xid);
    src.position(ox + 200, oy + 300);
    // The outcome is not checked, because the web view may refuse the link. The waits only give
    // the exchange time to finish.
    run_until(src, [&] { return src.status_seen(); });
    src.drop();
    run_until(src, [&] { return src.finished(); });
    // A navigation would start late, so the page gets time to leave before the checks.
    test::pump_for(500);
  }
  // The link added no event: the string is the same as after the leave.
  EXPECT_EQ(types(), "enter over drop enter leave ");
  // The address alone would not reveal a reload of the same page; the marker would be gone then.
  EXPECT_EQ(test::evaluate(view(), "location.href + ' ' + window.marker"), "lumidra://localhost/index.html still-here");
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "lumidra://localhost/index.html");
}

TEST_F(DialogsDropsTest, ADragInsideThePageStaysThePages) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
  int ox = 0, oy = 0;
  gdk_window_get_origin(gw, &ox, &oy);
  json::Value from = page_value("document.getElementById('src').getBoundingClientRect()");
  json::Value to = page_value("document.getElementById('zone').getBoundingClientRect()");
  // Aims at points well inside the elements. With the page's layout that is (40, 40) on `src` and
  // (200, 320) on `zone`, counted from the window's origin.
  int x0 = ox + static_cast<int>(from["x"].get_f64().value_or(0) + 40), y0 = oy + static_cast<int>(from["y"].get_f64().value_or(0) + 40);
  int x1 = ox + static_cast<int>(to["x"].get_f64().value_or(0) + 200), y1 = oy + static_cast<int>(to["y"].get_f64().value_or(0) + 200);

  test::XProbe x;
  ASSERT_TRUE(x.ok());
  x.pointer_to(x0, y0);
  test::pump_for(100);
  x.button(true);
  test::pump_for(100);
  // GTK takes a press for a drag only after the pointer has moved some way, so it goes in 20 small
  // steps. From (40, 40) to (200, 320) each is 8 across and 14 down. Multiplying before dividing
  // makes the last step land exactly on the target.
  for (int i = 1; i <= 20; ++i) {
    x.pointer_to(x0 + (x1 - x0) * i / 20, y0 + (y1 - y0) * i / 20);
    test::pump_for(40);
  }
  // The button is held until the page has seen both the start and a move over `zone`; letting go
  // earlier could end the drag before there is a place to drop.
  ASSERT_TRUE(wait([&] { return page_value("window.log.html5").size() >= 2; }, 10s))
      << json::to_compact(page_value("window.log.html5"));
  x.button(false);
  EXPECT_TRUE(wait([&] { return page_value("window.log.html5").size() >= 3; }, 10s));
  EXPECT_EQ(json::to_compact(page_value("window.log.html5")), R"(["dragstart","dragover","drop"])");
  // The page's drag carries a file address as text/uri-list too, so the type alone does not make
  // it a file drop from outside.
  EXPECT_EQ(json::to_compact(page_value("window.log.events.filter((e) => e.name === 'lumidra://file-drop')")), "[]");
  EXPECT_EQ(test::evaluate(view(), "location.href + ' ' + window.marker"), "lumidra://localhost/index.html still-here");
}

}  // namespace
}  // namespace lumidra::platform
