/*
 * Builds the application window around one WebKit view and connects the page with the host. Script
 * messages from the page go either to the built-in window and dialog operations or to the command
 * dispatcher, and answers, channel messages and events travel back as scripts evaluated in the
 * page. Two URI schemes serve the app's own assets and local files. The signal handlers share one
 * Impl, passed as their user data; other threads reach the page by posting to its queue. The
 * destructor closes that queue before the Impl goes away.
 */
#include "platform/window.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "json/value.h"
#include "lib/bridge_script.h"
#include "lib/command_table.h"
#include "lib/http_answer.h"
#include "lib/manifest.h"
#include "lib/z85.h"
#include "platform/js_values.h"

namespace lumidra::platform {
namespace fs = std::filesystem;
namespace manifest = lib::manifest;

namespace {

// RAII for GObject references.
template <class T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* x) : p(x) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
};

// Builds a guarded call such as "window.__lumidraHost && window.__lumidraHost.channel(3,0,null);",
// which does nothing in a page where the host object is not defined. The arguments are pasted in
// as they are, so callers must pass valid JavaScript text.
std::string js_call(std::string_view fn, std::string_view args) {
  return "window.__lumidraHost && window.__lumidraHost." + std::string(fn) + "(" + std::string(args) + ");";
}

// Quotes and escapes a plain string as a JSON literal, so that it can stand inside a script or an
// envelope.
std::string json_text(std::string_view s) { return json::to_compact(json::Value(s)); }

// Reads what follows "scheme://localhost/" in a request URI, without query or fragment.
std::string uri_rest(const char* uri, std::string_view scheme) {
  std::string_view u = uri ? uri : "";
  std::string prefix = std::string(scheme) + "://localhost";
  if (!u.starts_with(prefix)) return {};
  u.remove_prefix(prefix.size());
  if (auto q = u.find_first_of("?#"); q != std::string_view::npos) u = u.substr(0, q);
  return std::string(u);
}

// Picks the body from three sources in turn: a mapped file, static bytes, or the answer's own
// string. A null stream means that no source has matched yet, and the last one takes whatever
// remains, including head-only answers, which get an empty body but keep their status and headers.
void finish_with_answer(WebKitURISchemeRequest* request, lib::HttpAnswer answer) {
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (answer.file && !answer.head_only) {
    GError* err = nullptr;
    GMappedFile* mapped = g_mapped_file_new(answer.file->path.c_str(), FALSE, &err);
    if (!mapped) {
      g_clear_error(&err);
      // Replaces the whole answer, so status and headers below come from the 404 too. The stream
      // stays null and the later branches supply its body.
      answer = lib::status_answer(404);
    } else {
      GBytes* all = g_mapped_file_get_bytes(mapped);
      g_mapped_file_unref(mapped);
      // Sends just the requested slice: offset 100 and length 50 give bytes 100 to 149 and a
      // stream length of 50. A zero length gets its own empty bytes instead of a slice. The slice
      // holds a reference to the mapping, so the handles can be released here.
      GBytes* part = answer.file->length == 0 ? g_bytes_new(nullptr, 0)
                                              : g_bytes_new_from_bytes(all, answer.file->offset, answer.file->length);
      g_bytes_unref(all);
      length = static_cast<gint64>(g_bytes_get_size(part));
      stream = g_memory_input_stream_new_from_bytes(part);
      g_bytes_unref(part);
    }
  }
  // The test is for a null data pointer, not for size, so a present but empty static body still
  // counts. The bytes are not copied and must outlive the response.
  if (!stream && answer.static_body.data() != nullptr && !answer.head_only) {
    GBytes* bytes = g_bytes_new_static(answer.static_body.data(), answer.static_body.size());
    length = static_cast<gint64>(answer.static_body.size());
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  if (!stream) {
    // The string moves to the heap because WebKit reads the stream after this function returns.
    // The GBytes points into its buffer, and the free function deletes the string with the last
    // reference.
    std::string* body = new std::string(answer.head_only ? std::string() : std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    length = static_cast<gint64>(g_bytes_get_size(bytes));
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), lib::status_reason(answer.status));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : answer.headers) {
    soup_message_headers_append(headers, k.c_str(), v.c_str());
    // WebKit holds the content type apart from the header list, so it is set in both places. The
    // match is on this exact spelling of the name.
    if (k == "Content-Type") webkit_uri_scheme_response_set_content_type(response, v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

// The state behind a ShellWindow, at a fixed heap address because signal handlers, scheme
// callbacks and queued closures hold raw pointers to it. Apart from the queue and the config, its
// fields are used on the main thread without a lock.
struct ShellWindow::Impl {
  WindowConfig config;
  MainThreadQueue queue;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  // Set once by on_destroy, when GTK destroys the window; view and window turn null at the same
  // moment. Code that may run later checks this first.
  bool gone = false;
  std::vector<std::function<void()>> on_destroyed;
  // The last button press on the view, for moving and resizing the window.
  guint press_button = 0;
  gint press_x_root = 0, press_y_root = 0;
  guint32 press_time = 0;
  // A close request waits for the page's answer.
  std::optional<std::uint64_t> pending_close;
  // Gives each close question its own number, so a late answer to an earlier question can be told
  // from the current one.
  std::uint64_t next_close_id = 1;
  // Set at the first crash reload and not cleared again, which limits a window to one automatic
  // reload.
  bool reloaded_after_crash = false;
  // External drags in progress.
  bool drag_inside = false;
  std::vector<std::string> drag_paths;
  // True between the drop signal and the arrival of its data. It tells on_drag_data whether the
  // data belongs to a drop or to a drag that has just entered.
  bool drop_pending = false;
  gint drop_x = 0, drop_y = 0;

  // Runs on the main thread: true while the page is the app's own.
  bool on_app_page() const {
    // The URI is null until something loads, and the view is null after destruction; both count as
    // not being the app's page.
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && std::string_view(uri).starts_with(manifest::kAppOrigin);
  }

  // Must run on the main thread. Scripts for a destroyed window are dropped silently, and with no
  // callback given, script results and errors are not reported either.
  void eval(const std::string& script) {
    if (gone || !view) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Sends an event at once, without the queue, so it can overtake messages already posted there.
  // Main thread only; payload_json must already be JSON text.
  void emit_now(std::string_view event, const std::string& payload_json) {
    eval(js_call("event", json_text(event) + "," + payload_json));
  }

  // gtk_widget_destroy runs on_destroy before it returns, which sets gone and clears window. A
  // second call therefore finds nothing to do.
  void destroy() {
    if (gone || !window) return;
    gtk_widget_destroy(window);
  }

  // Asks the page before closing. The first request sends id 1 and leaves the window open; the
  // page's answer comes back through run_builtin. A further request before that answer destroys
  // the window, so a page that hangs cannot keep it open.
  void request_close() {
    if (pending_close || !on_app_page()) {
      // A second request while the page still decides, or no page to ask.
      destroy();
      return;
    }
    pending_close = next_close_id++;
    emit_now("lumidra://close-requested", "{\"id\":" + std::to_string(*pending_close) + "}");
  }

  void begin_move() {
    // Button 0 means no press has been recorded yet. The window manager needs the button, root
    // position and time of the real press to take over the drag, which is why on_button_press
    // stores them.
    if (!window || press_button == 0) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(press_button), press_x_root, press_y_root,
                               press_time);
  }

  void toggle_maximize() {
    if (gtk_window_is_maximized(GTK_WINDOW(window))) {
      gtk_window_unmaximize(GTK_WINDOW(window));
    } else {
      gtk_window_maximize(GTK_WINDOW(window));
    }
  }

  // A built-in operation of the page; replies through `done` (maybe later).
  void run_builtin(std::string_view name, const std::string& args_text, std::function<void(lib::CallOutcome)> done);
  void open_dialog(const json::Value& options, bool save, std::function<void(lib::CallOutcome)> done);
  void message_dialog(const json::Value& args, std::function<void(lib::CallOutcome)> done);
};

namespace {

// One call's channels and events: every message goes to the page through the
// main-thread queue, in the order sent; the index lets the page reorder.
class WindowPeer final : public lib::CallPeer {
 public:
  explicit WindowPeer(ShellWindow::Impl* w) : w_(w) {}
  // Callable from any thread. The index is taken and the script posted under one lock, so queue
  // order matches index order. Two messages on channel 7 become channel(7,0,...) and
  // channel(7,1,...).
  void channel_send(std::uint32_t id, std::string text) override {
    std::lock_guard l(mu_);
    std::uint64_t index = counts_[id]++;
    std::string script = js_call("channel", std::to_string(id) + "," + std::to_string(index) + "," + text);
    // Captures the raw Impl pointer, not the peer. eval ignores the script once the window is
    // gone, and the queue is closed before the Impl is freed.
    w_->queue.post([w = w_, script] { w->eval(script); });
  }
  void emit(std::string_view event, std::string text) override {
    std::string script = js_call("event", json_text(event) + "," + text);
    w_->queue.post([w = w_, script] { w->eval(script); });
  }
  // The end notices of the call's channels, queued behind their messages.
  void end_channels() {
    // The count sent equals the number of messages: after indexes 0 and 1 on channel 7 the page
    // gets channelEnd(7,2) and can tell whether any are still to come. A channel that sent nothing
    // has no entry and gets no notice.
    std::lock_guard l(mu_);
    for (const auto& [id, n] : counts_) {
      std::string script = js_call("channelEnd", std::to_string(id) + "," + std::to_string(n));
      w_->queue.post([w = w_, script] { w->eval(script); });
    }
  }

 private:
  ShellWindow::Impl* w_;
  std::mutex mu_;
  std::map<std::uint32_t, std::uint64_t> counts_;
};

// Keeps the script message's reply handle until the command answers, then
// answers on the main thread with {"ok":..,"value"|"error":..}.
struct PendingReply {
  // Both references are taken in the constructor because the script message handler usually
  // returns before the answer exists. The context is needed later to create the JavaScript string.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void send(const lib::CallOutcome& o) {
    // A successful text is pasted in as JSON, so it must be valid JSON; an error is plain text and
    // gets quoted. {true, "null"} gives {"ok":true,"value":null}, and {false, "window destroyed"}
    // gives {"ok":false,"error":"window destroyed"}.
    std::string envelope = o.ok ? "{\"ok\":true,\"value\":" + o.text + "}"
                                : "{\"ok\":false,\"error\":" + json_text(o.text) + "}";
    // The envelope reaches the page as one JavaScript string, not as an object.
    JSCValue* v = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

// Answers a dispatched command from whichever thread it finishes on. It shares the peer with the
// invocation, so it knows how many messages each channel has sent.
class WindowReplier final : public lib::Replier {
 public:
  WindowReplier(ShellWindow::Impl* w, std::shared_ptr<PendingReply> p, std::shared_ptr<WindowPeer> peer)
      : w_(w), p_(std::move(p)), peer_(std::move(peer)) {}
  void reply(lib::CallOutcome o) override {
    // Posted ahead of the answer, so the page hears that the channels have ended before the call
    // itself completes. The reply handle moves out below, which allows one reply per replier.
    peer_->end_channels();
    // The handle is released on the main thread, with the answer.
    w_->queue.post([p = std::move(p_), o = std::move(o)] { p->send(o); });
  }

 private:
  ShellWindow::Impl* w_;
  std::shared_ptr<PendingReply> p_;
  std::shared_ptr<WindowPeer> peer_;
};

// Entry point for calls from the page. The pending reply is created first so that each path,
// refusals included, can answer. Names with the plugin prefix run here as built-ins; the others go
// to the dispatcher with a replier and a peer. Returning TRUE tells WebKit that the reply is being
// handled, even if it comes later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<ShellWindow::Impl*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Only the app's own page, with this run's key, reaches the commands.
  if (!w->on_app_page() || !jsc_value_is_object(value) ||
      !lib::keys_equal(js_string_property(value, "key"), w->config.invoke_key)) {
    pending->send({false, "invoke key rejected"});
    return TRUE;
  }
  std::string cmd = js_string_property(value, "cmd");
  std::string args = js_string_property(value, "args");
  if (w->config.trace) w->config.trace->mark("command " + cmd);
  if (cmd.starts_with(lib::kPluginPrefix)) {
    // The lambda shares ownership of the pending reply, which keeps the handle alive while a
    // dialog is open.
    w->run_builtin(cmd, args, [pending](lib::CallOutcome o) { pending->send(o); });
    return TRUE;
  }
  auto peer = std::make_shared<WindowPeer>(w);
  lib::Invocation inv{cmd, std::move(args), false, std::make_unique<WindowReplier>(w, pending, peer), peer};
  w->config.dispatcher->dispatch(std::move(inv));
  if (w->config.trace) w->config.trace->mark("dispatched " + cmd);
  return TRUE;
}

// Serves the app's own pages. Assets stored ready to send are answered inside the callback; for
// others the answer is built by the background runner, if one is configured, and delivered through
// the queue, since WebKit objects belong to the main thread.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<ShellWindow::Impl*>(data);
  std::string path = uri_rest(webkit_uri_scheme_request_get_uri(request), "lumidra");
  if (w->config.trace) w->config.trace->mark("request " + path);
  // An asset kept as it is needs no work: answered at once.
  const lib::EmbeddedAsset* asset = lib::find_asset(*w->config.assets, path);
  if (asset != nullptr && lib::served_as_stored(*asset)) {
    finish_with_answer(request, lib::answer_app_asset(*w->config.assets, path, lib::random_nonce));
    return;
  }
  // Keeps the request alive after this callback returns. The matching unref is in the posted
  // closure, right after the answer is delivered.
  g_object_ref(request);
  auto work = [w, request, path] {
    lib::HttpAnswer answer = lib::answer_app_asset(*w->config.assets, path, lib::random_nonce);
    w->queue.post([request, a = std::move(answer)]() mutable {
      finish_with_answer(request, std::move(a));
      g_object_unref(request);
    });
  };
  if (w->config.background) {
    w->config.background(std::move(work));
  } else {
    // Without a background runner the answer is built here, but it still goes out through the
    // queue, after this callback has returned.
    work();
  }
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<ShellWindow::Impl*>(data);
  std::string rest = uri_rest(webkit_uri_scheme_request_get_uri(request), "asset");
  std::string path;
  lib::HttpAnswer answer;
  // The path is percent-encoded behind one slash: "/%2Fhome%2Fa.png" loses its first character and
  // decodes to "/home/a.png". An empty path, a lone slash or a failed decode is answered with 403.
  if (rest.size() < 2 || !lib::percent_decode(std::string_view(rest).substr(1), path)) {
    answer = lib::status_answer(403);
  } else {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = h ? soup_message_headers_get_one(h, "Range") : nullptr;
    // The Range header is passed on so that media can be fetched in parts. A missing method counts
    // as GET and a missing header as an empty range.
    answer = lib::answer_local_file(*w->config.scope, path, method ? method : "GET", range ? range : "");
  }
  // Pages and assets have different schemes and so different origins; without this header the
  // page's cross-origin reads would be blocked. It is set on refusals as well.
  answer.set_header("Access-Control-Allow-Origin", std::string(manifest::kPageOrigin));
  finish_with_answer(request, std::move(answer));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // The window only ever shows the app's own pages: dropped files, links
    // and scripts cannot navigate it elsewhere.
    if (uri && std::string_view(uri).starts_with(manifest::kAppOrigin)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Requests for a new window are refused whatever their address, so links and scripts cannot
    // open a second one.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decisions, such as those on responses, are left to WebKit's default handling.
  return FALSE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Returning TRUE marks the dialog as handled, so WebKit shows no alert, confirm or prompt window
// of its own.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  // TRUE suppresses the menu, so outside editable fields a right click shows nothing from WebKit.
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  // In text fields only the editing items stay.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  // Walks a copy of the list, because removing an item changes the menu's own list during the
  // loop. Separators and unlisted actions fall to the default case and are removed.
  for (GList* i = items; i; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* w = static_cast<ShellWindow::Impl*>(data);
  // Everything lasting is on disk: one reload brings the interface back.
  if (!w->reloaded_after_crash) {
    w->reloaded_after_crash = true;
    webkit_web_view_load_uri(view, std::string(manifest::kStartUri).c_str());
  }
}

// Resize edges of the undecorated window: a press within this many pixels of
// an edge resizes instead of reaching the page.
constexpr int kEdge = 6;

// Records each press on the view and starts a resize when a left press lands near an edge. FALSE
// passes the press on to the page; TRUE keeps it from the page.
gboolean on_button_press(GtkWidget* widget, GdkEventButton* e, gpointer data) {
  auto* w = static_cast<ShellWindow::Impl*>(data);
  // Stored before any filtering, because begin_move may need a press that this handler passes on
  // to the page.
  w->press_button = e->button;
  w->press_x_root = static_cast<gint>(e->x_root);
  w->press_y_root = static_cast<gint>(e->y_root);
  w->press_time = e->time;
  // Double and triple clicks arrive as other event types and do not start a resize, nor does a
  // press in a maximized window.
  if (e->type != GDK_BUTTON_PRESS || e->button != 1 || gtk_window_is_maximized(GTK_WINDOW(w->window))) return FALSE;
  int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  // In a view 800 pixels wide, x from 0 up to but not including 6 is the left edge and x from 794
  // on is the right edge.
  bool left = e->x < kEdge, right = e->x >= width - kEdge, top = e->y < kEdge, bottom = e->y >= height - kEdge;
  if (!(left || right || top || bottom)) return FALSE;
  // Top and bottom are tested first and then combined with left or right, so x = 2, y = 3 gives
  // the north-west corner, not a plain side.
  GdkWindowEdge edge = top ? (left ? GDK_WINDOW_EDGE_NORTH_WEST : right ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH)
                       : bottom ? (left ? GDK_WINDOW_EDGE_SOUTH_WEST
                                        : right ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH)
                       : left   ? GDK_WINDOW_EDGE_WEST
                                : GDK_WINDOW_EDGE_EAST;
  gtk_window_begin_resize_drag(GTK_WINDOW(w->window), edge, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                               static_cast<gint>(e->y_root), e->time);
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<ShellWindow::Impl*>(data)->request_close();
  return TRUE;  // the page decides; the window goes through destroy
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow::Impl*>(data);
  // The state changes before the callbacks run, so a callback that asks destroyed() gets true and
  // one that evaluates a script does no harm. The destructor disconnects this handler first, so
  // there the callbacks do not run.
  w->gone = true;
  w->view = nullptr;
  w->window = nullptr;
  for (auto& fn : w->on_destroyed) fn();
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow::Impl*>(data);
  // configure-event also fires when the window moves, so this event may arrive without a change of
  // size. The payload is an empty object.
  w->emit_now("lumidra://resized", "{}");
  return FALSE;
}

// --- file drops from other programs -------------------------------------------

bool external_uri_drag(GdkDragContext* ctx) {
  // A source widget is known when the drag began in this application; a drag from another program
  // gives null here.
  if (gtk_drag_get_source_widget(ctx) != nullptr) return false;  // a drag inside the page
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    bool uri = std::strcmp(name, "text/uri-list") == 0;
    g_free(name);
    if (uri) return true;
  }
  return false;
}

std::string position_json(ShellWindow::Impl* w, gint x, gint y) {
  // GTK reports logical pixels while the page is sent device pixels: x = 100 at scale factor 2
  // becomes 200.
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
  return "{\"x\":" + std::to_string(x * scale) + ",\"y\":" + std::to_string(y * scale) + "}";
}

std::string paths_json(const std::vector<std::string>& paths) {
  json::Value list = json::Value::array();
  for (const auto& p : paths) list.push_back(p);
  return json::to_compact(list);
}

// The first motion of a drag asks for its data, and on_drag_data then sends "enter" with the
// paths. Later motions send "over" with the position alone. Returning TRUE accepts this spot as a
// drop target.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<ShellWindow::Impl*>(data);
  if (!external_uri_drag(ctx)) return FALSE;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  if (!w->drag_inside) {
    w->drag_inside = true;
    w->drop_x = x;
    w->drop_y = y;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  } else {
    w->emit_now("lumidra://file-drop", "{\"type\":\"over\",\"position\":" + position_json(w, x, y) + "}");
  }
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<ShellWindow::Impl*>(data);
  if (!external_uri_drag(ctx)) return FALSE;
  // Set before the data is requested, since on_drag_data reads it to tell a drop from an enter.
  // That handler also finishes the drag.
  w->drop_pending = true;
  w->drop_x = x;
  w->drop_y = y;
  gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                  gpointer data) {
  auto* w = static_cast<ShellWindow::Impl*>(data);
  if (!external_uri_drag(ctx)) return;
  // Stops the signal before WebKit's own handler sees it, so the page gets the files through the
  // event below and not through a drop by the engine.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  // Null when the data holds no URIs; the loop then does nothing and the event carries an empty
  // path list.
  gchar** uris = gtk_selection_data_get_uris(sel);
  for (gchar** u = uris; u && *u; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);  // only local files have a path
    if (file) paths.emplace_back(file);
    g_free(file);
  }
  g_strfreev(uris);
  w->drag_paths = paths;
  std::string pos = position_json(w, w->drop_x, w->drop_y);
  if (w->drop_pending) {
    w->drop_pending = false;
    w->drag_inside = false;
    w->emit_now("lumidra://file-drop", "{\"type\":\"drop\",\"paths\":" + paths_json(paths) + ",\"position\":" + pos + "}");
    // Ends the drag with the source program: success, and no request to delete the original. The
    // enter branch must not do this, because the drag is still going on.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
  } else {
    w->emit_now("lumidra://file-drop", "{\"type\":\"enter\",\"paths\":" + paths_json(paths) + ",\"position\":" + pos + "}");
  }
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
  auto* w = static_cast<ShellWindow::Impl*>(data);
  if (!external_uri_drag(ctx)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends leave before drop too; only a real leave is told.
  if (w->drag_inside && !w->drop_pending) {
    // Cleared at once, so the next motion counts as a new entry.
    w->drag_inside = false;
    // Sending "leave" is put off to the queue because the drop signal follows this one. If
    // on_drag_drop has set drop_pending by then, or a new motion has set drag_inside, the notice
    // is skipped.
    w->queue.post([w] {
      if (!w->drop_pending && !w->drag_inside) w->emit_now("lumidra://file-drop", "{\"type\":\"leave\"}");
    });
  }
}

GdkPixbuf* make_icon() {
  // 32 x 32 RGBA: the product mark, a graphite tile with a light square.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Rows are found through the stride, since a pixbuf may pad them beyond 32 * 4 = 128 bytes.
      // The light square covers columns and rows 10 to 21, which makes it 12 by 12.
      guchar* p = px + y * stride + x * 4;
      bool inner = x >= 10 && x < 22 && y >= 10 && y < 22;
      p[0] = inner ? 0xee : 0x2f;
      p[1] = inner ? 0xf0 : 0x3a;
      p[2] = inner ? 0xef : 0x36;
      p[3] = 0xff;
    }
  }
  return pb;
}

// The page's own timings (navigation, marks, resources, paints), read when
// the window is first mapped, as wall-clock milliseconds.
constexpr const char* kPageTimings = R"JS((() => {
  const p = performance, o = p.timeOrigin, out = [];
  const add = (k, t) => { if (t > 0) out.push([k, o + t]); };
  const n = p.getEntriesByType('navigation')[0];
  if (n) {
    add('page fetch start', n.fetchStart);
    add('page response end', n.responseEnd);
    add('page dom interactive', n.domInteractive);
    add('page dom content loaded', n.domContentLoadedEventEnd);
    add('page load end', n.loadEventEnd);
  }
  for (const m of p.getEntriesByType('mark')) add('page mark ' + m.name, m.startTime);
  for (const e of p.getEntriesByType('paint')) add('page ' + e.name, e.startTime);
  for (const r of p.getEntriesByType('resource')) {
    add('resource start ' + r.name, r.startTime);
    add('resource end ' + r.name, r.responseEnd);
  }
  return JSON.stringify(out);
})())JS";

// Runs the timing script in the page and writes its results from the callback. The trace pointer
// is handed over without ownership, so the trace must outlive the evaluation.
void trace_page_timings(WebKitWebView* view, LaunchTrace* trace) {
  webkit_web_view_evaluate_javascript(
      view, kPageTimings, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* t = static_cast<LaunchTrace*>(data);
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // Null when the script failed or the evaluation was cancelled; the timings are then left
        // out.
        if (!v) return;
        char* text = jsc_value_to_string(v);
        g_object_unref(v);
        auto parsed = json::parse_bytes(text ? text : "");
        g_free(text);
        if (!parsed.ok()) return;
        std::int64_t offset = LaunchTrace::wall_offset_ns();
        for (const auto& item : parsed.value().items()) {
          auto ms = item.items().size() == 2 ? item.items()[1].get_f64() : std::nullopt;
          // Converts wall-clock milliseconds to the monotonic nanoseconds used by the other marks:
          // 5000.5 ms is 5,000,500,000 ns, and with an offset of 5,000,000,000 the mark is
          // 500,000. Items that are not a pair with a number in second place are skipped.
          if (ms) t->mark_at(item.items()[0].as_string(), static_cast<std::int64_t>(*ms * 1e6) - offset);
        }
      },
      trace);
}

// Must be called with a trace set and before the first load, so that the "load started" signal is
// not missed. The handlers keep the raw trace pointer.
void trace_start_up(ShellWindow::Impl* w) {
  g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                     const char* step = e == WEBKIT_LOAD_STARTED     ? "load started"
                                        : e == WEBKIT_LOAD_COMMITTED ? "load committed"
                                        : e == WEBKIT_LOAD_FINISHED  ? "load finished"
                                                                     : "load redirected";
                     static_cast<LaunchTrace*>(data)->mark(step);
                   }),
                   w->config.trace);
  g_signal_connect(w->window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* impl = static_cast<ShellWindow::Impl*>(data);
                     impl->config.trace->mark("window mapped");
                     if (impl->view) trace_page_timings(impl->view, impl->config.trace);
                     return FALSE;
                   }),
                   w);
}

}  // namespace

// Runs on the main thread and calls done once on each path. Dialogs call it when the user
// responds; the other operations call it before returning.
void ShellWindow::Impl::run_builtin(std::string_view name, const std::string& args_text,
                                    std::function<void(lib::CallOutcome)> done) {
  auto op = lib::parse_builtin(name);
  if (!op) return done({false, lib::builtin_not_allowed_message(name)});
  auto parsed = json::parse_bytes(args_text);
  // Arguments that do not parse are treated as an empty object, so operations that take none still
  // run.
  json::Value args = parsed.ok() ? std::move(parsed).value() : json::Value::object();
  // Checked before window is used, because it is null once the window has been destroyed.
  if (gone) return done({false, "window destroyed"});
  GtkWindow* win = GTK_WINDOW(window);
  switch (*op) {
    case lib::BuiltinOp::window_minimize:
      gtk_window_iconify(win);
      break;
    case lib::BuiltinOp::window_toggle_maximize:
      toggle_maximize();
      break;
    case lib::BuiltinOp::window_is_maximized:
      return done({true, gtk_window_is_maximized(win) ? "true" : "false"});
    case lib::BuiltinOp::window_close:
      // The answer goes out before the close starts, because closing can destroy the page that is
      // waiting for it. The destroy case keeps the same order.
      done({true, "null"});
      return request_close();
    case lib::BuiltinOp::window_destroy:
      done({true, "null"});
      return destroy();
    case lib::BuiltinOp::window_show:
      if (config.trace) config.trace->mark("show call (page)");
      gtk_widget_show(window);
      // The map request leaves now, not after the commands queued behind it.
      gdk_display_flush(gtk_widget_get_display(window));
      break;
    case lib::BuiltinOp::window_start_dragging:
      begin_move();
      break;
    case lib::BuiltinOp::window_close_requested_answer: {
      auto id = args["id"].get_u64();
      bool prevent = args["prevent"].as_bool();
      // An answer without an id matches whichever question is open; one with an id must match it.
      // With question 2 pending, an answer for id 1 changes nothing and still gets a null reply.
      if (pending_close && (!id || *id == *pending_close)) {
        // Cleared even when the page prevents the close, so the next request asks again under a
        // new id instead of destroying the window.
        pending_close.reset();
        if (!prevent) {
          done({true, "null"});
          return destroy();
        }
      }
      break;
    }
    case lib::BuiltinOp::dialog_open:
    case lib::BuiltinOp::dialog_save:
      return open_dialog(args["options"], *op == lib::BuiltinOp::dialog_save, std::move(done));
    case lib::BuiltinOp::dialog_message:
      return message_dialog(args, std::move(done));
    // Nothing to register on this side: events are sent to the page whether or not it listens.
    case lib::BuiltinOp::event_listen:
    case lib::BuiltinOp::event_unlisten:
      break;
  }
  done({true, "null"});
}

namespace {

// Case-insensitive glob for an extension: "png" -> "*.[pP][nN][gG]".
std::string extension_glob(std::string_view ext) {
  // Characters that are not letters stay single, so "mp3" gives "*.[mM][pP]3". Glob signs are put
  // in brackets to match themselves.
  std::string out = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += g_ascii_tolower(c);
      out += g_ascii_toupper(c);
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Carries the reply function through the user data of a dialog's signal. It is allocated when the
// dialog opens and freed by the response handler.
struct DialogCall {
  std::function<void(lib::CallOutcome)> done;
  bool multiple = false;
};

}  // namespace

// Shows a native file dialog and returns at once; the reply comes from the response handler. It is
// a JSON array of paths when several may be chosen, one JSON string for a single choice, and null
// when the user cancels.
void ShellWindow::Impl::open_dialog(const json::Value& options, bool save, std::function<void(lib::CallOutcome)> done) {
  bool directory = options["directory"].as_bool();
  std::string title(options["title"].as_string());
  // Saving wins over the directory option, so a request with both set opens a save dialog.
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), GTK_WINDOW(window), action, save ? "保存" : "打开", "取消");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  // Applies to open dialogs alone. It is kept in the DialogCall too, because it decides the shape
  // of the reply: with it on, even one chosen file comes back inside an array.
  bool multiple = !save && options["multiple"].as_bool();
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (!directory) {
    for (const auto& f : options["filters"].items()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, std::string(f["name"].as_string()).c_str());
      for (const auto& e : f["extensions"].items()) {
        std::string ext(e.as_string());
        // A lone star stays a star. Passed through extension_glob it would become "*.[*]", which
        // matches just names ending in a literal star.
        gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : extension_glob(ext).c_str());
      }
      gtk_file_chooser_add_filter(fc, filter);  // takes the filter
    }
  }
  std::string def(options["defaultPath"].as_string());
  if (!def.empty()) {
    std::error_code ec;
    // The error_code form returns false for a path that cannot be examined, where the other form
    // would throw.
    if (fs::is_directory(def, ec)) {
      gtk_file_chooser_set_current_folder(fc, def.c_str());
    } else if (save) {
      fs::path p(def);
      // When saving, the default need not exist yet. "/home/a/x.txt" opens the folder "/home/a",
      // if it is there, and proposes the name "x.txt".
      if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      }
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(fc, def.c_str());
    }
  }
  auto* call = new DialogCall{std::move(done), multiple};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     // Takes ownership back from the signal data, so the call is freed however
                     // this handler ends.
                     std::unique_ptr<DialogCall> c(static_cast<DialogCall*>(data));
                     std::string reply = "null";
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       json::Value list = json::Value::array();
                       for (GSList* f = files; f; f = f->next) {
                         list.push_back(static_cast<const char*>(f->data));
                         // GTK hands over both the list and its strings, so each name is freed
                         // here and the list nodes after the loop.
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       if (c->multiple) {
                         reply = json::to_compact(list);
                       } else if (!list.empty()) {
                         reply = json::to_compact(list.items()[0]);
                       }
                     }
                     c->done({true, reply});
                     // Drops the reference held since the dialog was created. A native dialog is
                     // not a widget, so it is released by unref and not by gtk_widget_destroy.
                     g_object_unref(d);
                   }),
                   call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Shows a modal message and replies later with true for the OK button and false for any other
// response, closing the dialog included. An unknown kind is shown as information.
void ShellWindow::Impl::message_dialog(const json::Value& args, std::function<void(lib::CallOutcome)> done) {
  std::string_view kind = args["kind"].as_string();
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  bool ok_cancel = args["buttons"].as_string() == "OkCancel";
  std::string text(args["message"].as_string());
  // The message is passed through "%s" because this parameter is a printf format; a percent sign
  // in the text would otherwise be read as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", text.c_str());
  std::string title(args["title"].as_string());
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? std::string(manifest::kWindowTitle).c_str() : title.c_str());
  std::string ok(args["okLabel"].as_string()), cancel(args["cancelLabel"].as_string());
  if (ok_cancel) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.empty() ? "取消" : cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.empty() ? "确定" : ok.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* call = new DialogCall{std::move(done), false};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<DialogCall> c(static_cast<DialogCall*>(data));
                     c->done({true, response == GTK_RESPONSE_OK ? "true" : "false"});
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   call);
  gtk_widget_show_all(dialog);
}

ShellWindow::ShellWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ShellWindow::~ShellWindow() {
  // Closed first, so no queued closure can run against an Impl that is being torn down.
  // Disconnecting the window's handlers next keeps on_destroy from running during the destroy
  // call. The content manager and context are released after the view that uses them.
  impl_->queue.close();
  if (impl_->window) {
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    gtk_widget_destroy(impl_->window);
  }
  if (impl_->ucm) g_object_unref(impl_->ucm);
  if (impl_->context) g_object_unref(impl_->context);
}

// Builds everything in dependency order: context and schemes, then the bridge script and message
// handler, then the view, then the window, and the first load at the end. The window is left
// hidden; show or the page's own show call reveals it.
Result<std::unique_ptr<ShellWindow>> ShellWindow::create(WindowConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  // Stays valid after the unique_ptr moves into the ShellWindow, since the Impl itself does not
  // move.
  Impl* w = impl.get();

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", w->config.web_data_dir.c_str(), "base-cache-directory", w->config.web_cache_dir.c_str(),
      nullptr);
  w->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(w->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(w->context, "lumidra", on_app_scheme, w, nullptr);
  webkit_web_context_register_uri_scheme(w->context, "asset", on_asset_scheme, w, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(w->context);
  for (const char* scheme : {"lumidra", "asset"}) {
    // Marked secure, the schemes are not treated as insecure content. CORS support lets the page
    // request assets across the two origins.
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme);
  }

  w->ucm = webkit_user_content_manager_new();
  const char* allow[] = {"lumidra://localhost/*", nullptr};
  std::string script = lib::bridge_script(w->config.invoke_key, w->config.media_base);
  // Injected at document start, so the bridge is there before the page's own scripts run. The
  // allow list and the top-frame limit keep the script, and the key passed into it, out of other
  // pages and subframes.
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->ucm, us);
  webkit_user_script_unref(us);
  // Connected before the handler is registered, so no message can arrive unheard. The part after
  // "::" must equal the registered name.
  g_signal_connect(w->ucm, "script-message-with-reply-received::lumidra", G_CALLBACK(on_script_message), w);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "lumidra", nullptr)) {
    return make_error("cannot register the command channel");
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, w->config.developer_extras);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, w->config.console_to_stdout);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // Context, content manager and policies can be set only while the view is being constructed,
  // hence g_object_new with properties.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w->context, "user-content-manager",
                                         w->ucm, "settings", settings, "website-policies", policies, nullptr));
  g_object_unref(settings);
  g_object_unref(policies);
  // Scales 0 to 255 down to the 0 to 1 that GDK expects: 51 becomes 0.2. This colour shows until
  // the page paints.
  GdkRGBA bg{manifest::kBackground[0] / 255.0, manifest::kBackground[1] / 255.0, manifest::kBackground[2] / 255.0, 1.0};
  webkit_web_view_set_background_color(w->view, &bg);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission), w);
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), w);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, std::string(manifest::kWindowTitle).c_str());
  gtk_window_set_role(win, std::string(manifest::kWindowLabel).c_str());
  gtk_window_set_default_size(win, manifest::kWidth, manifest::kHeight);
  GdkGeometry hints{};
  hints.min_width = manifest::kMinWidth;
  hints.min_height = manifest::kMinHeight;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(win, manifest::kCenter ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_decorated(win, manifest::kDecorations);
  gtk_window_set_resizable(win, manifest::kResizable);
  GdkPixbuf* icon = make_icon();
  gtk_window_set_icon(win, icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  // Creates the underlying GDK window without showing it.
  gtk_widget_realize(w->window);
  gtk_widget_show(GTK_WIDGET(w->view));  // the window itself stays hidden until shown
  if (w->config.trace) {
    w->config.trace->mark("view created");
    trace_start_up(w);
  }

  webkit_web_view_load_uri(w->view, std::string(manifest::kStartUri).c_str());
  return std::unique_ptr<ShellWindow>(new ShellWindow(std::move(impl)));
}

void ShellWindow::show() {
  // Once the window has been destroyed the pointer is null, so the call does nothing.
  if (!impl_->gone) gtk_widget_show(impl_->window);
}

void ShellWindow::show_and_focus() {
  if (impl_->gone) return;
  gtk_widget_show(impl_->window);
  GdkWindow* gw = gtk_widget_get_window(impl_->window);
  // The GDK window exists once the widget is realized; the check covers the case where it does
  // not.
  if (gw) gdk_window_focus(gw, GDK_CURRENT_TIME);
}

bool ShellWindow::destroyed() const { return impl_->gone; }

// Callbacks run on the main thread in the order they were added. One added after the destruction
// is not called.
void ShellWindow::on_destroyed(std::function<void()> fn) { impl_->on_destroyed.push_back(std::move(fn)); }

// The queued counterpart of emit_now: the script is built on the calling thread and evaluated on
// the main thread, in order with other posted work. payload_json must be JSON text.
void ShellWindow::emit(std::string_view event, std::string payload_json) {
  std::string script = js_call("event", json_text(event) + "," + payload_json);
  Impl* w = impl_.get();
  impl_->queue.post([w, script] { w->eval(script); });
}

MainThreadQueue& ShellWindow::queue() { return impl_->queue; }

// Null after the window has been destroyed, as is web_view, so callers must check before use.
GtkWindow* ShellWindow::gtk_window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }

WebKitWebView* ShellWindow::web_view() const { return impl_->view; }

}  // namespace lumidra::platform
