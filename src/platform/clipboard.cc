/*
 * Reads images and copied file lists from the GTK clipboard for callers on any thread. On the main
 * thread the synchronous methods ask GTK directly. Elsewhere a ticket is posted to the main
 * thread, its callback fills a shared request, and the waiting coroutine resumes or gives up at
 * the limit. The request is shared by the waiter, the ticket and the GTK callback, so an answer
 * after the limit still finds a live object.
 */
#include "platform/clipboard.h"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <mutex>

#include "lib/async.h"

namespace lumidra::platform {

namespace {

// What the main thread hands back: the pixbuf (a reference) or none.
// `answered` tells the waiting read, once.
struct Request {
  // Guards the fields below, which the main thread writes and the waiting side reads.
  std::mutex mu;
  std::function<void()> answered;
  bool done = false;
  GdkPixbuf* image = nullptr;
  std::string failure;

  ~Request() {
    if (image) g_object_unref(image);
  }
  // Only the first call counts. The callback is moved out under the lock but called after it is
  // released, because the resumed waiter may lock mu itself.
  void finish(GdkPixbuf* pb, std::string why = {}) {
    std::function<void()> tell;
    {
      std::lock_guard l(mu);
      if (done) return;
      done = true;
      // Takes a reference of its own, since GTK's pixbuf is only lent for the duration of the
      // callback.
      image = pb ? GDK_PIXBUF(g_object_ref(pb)) : nullptr;
      failure = std::move(why);
      tell = std::move(answered);
    }
    if (tell) tell();
  }
};

// Posted to the main thread; if the queue drops it unrun (at shutdown), the
// waiting caller is told at once instead of at the bound.
struct Ticket {
  std::shared_ptr<Request> req;
  bool started = false;
  ~Ticket() {
    if (req && !started) req->finish(nullptr, "读取剪贴板截图失败：程序正在退出");
  }
  void run() {
    started = true;
    // GTK carries a single raw pointer, so a heap-held shared_ptr keeps the request alive until
    // the callback, where the unique_ptr deletes it.
    auto* held = new std::shared_ptr<Request>(req);
    gtk_clipboard_request_image(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, GdkPixbuf* pb, gpointer data) {
          std::unique_ptr<std::shared_ptr<Request>> r(static_cast<std::shared_ptr<Request>*>(data));
          (*r)->finish(pb);
        },
        held);
  }
};

Result<std::optional<std::string>> encode_png(GdkPixbuf* image) {
  gchar* buf = nullptr;
  gsize size = 0;
  GError* err = nullptr;
  if (!gdk_pixbuf_save_to_buffer(image, &buf, &size, "png", &err, nullptr)) {
    // err->message is copied before g_clear_error() frees it.
    std::string why = err ? err->message : "unknown error";
    g_clear_error(&err);
    return make_error("转换剪贴板截图失败：" + why);
  }
  std::string out(buf, size);
  g_free(buf);
  return std::optional<std::string>(std::move(out));
}

// The copied file list, taken on the main thread.
struct UriRequest {
  std::mutex mu;
  std::function<void()> answered;
  bool done = false;
  std::vector<std::string> paths;

  void finish(gchar** uris) {
    std::function<void()> tell;
    {
      std::lock_guard l(mu);
      if (done) return;
      done = true;
      // A null list leaves paths empty. g_filename_from_uri() gives null for a URI that is no
      // local file, and that entry is skipped. The list itself stays with the caller.
      for (gchar** u = uris; u && *u; ++u) {
        if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(file);
          g_free(file);
        }
      }
      tell = std::move(answered);
    }
    if (tell) tell();
  }
};

struct UriTicket {
  std::shared_ptr<UriRequest> req;
  bool started = false;
  ~UriTicket() {
    if (req && !started) req->finish(nullptr);
  }
  void run() {
    started = true;
    auto* held = new std::shared_ptr<UriRequest>(req);
    gtk_clipboard_request_uris(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, gchar** uris, gpointer data) {
          std::unique_ptr<std::shared_ptr<UriRequest>> r(static_cast<std::shared_ptr<UriRequest>*>(data));
          (*r)->finish(uris);
        },
        held);
  }
};

// Posts a ticket that starts the request on the main thread and waits,
// within `limit` and without holding a thread, for its answer: false when
// the limit passed first.
template <class TicketT, class Req>
lib::Async<bool> post_and_await(MainThreadQueue& queue, const std::shared_ptr<Req>& req,
                                std::chrono::milliseconds limit) {
  auto start = [&queue, &req](std::function<void(bool)> answer) {
    {
      std::lock_guard l(req->mu);
      // Set before posting, or the main thread could finish the request while there is still
      // nobody to tell.
      req->answered = [answer] { answer(true); };
    }
    // The closure holds the ticket by shared_ptr, so copies of the closure share one ticket and
    // its destructor runs once, after the last copy is gone.
    auto ticket = std::make_shared<TicketT>();
    ticket->req = req;
    queue.post([ticket] { ticket->run(); });
  };
  std::optional<bool> answered = co_await lib::await_answer<bool>(start, limit);
  co_return answered.has_value();
}

// The second test covers a thread that currently runs the default main loop without being the one
// that built the source.
bool on_main_thread(std::thread::id main_thread) {
  return std::this_thread::get_id() == main_thread || g_main_context_is_owner(g_main_context_default());
}

std::string no_answer(std::string_view prefix, std::chrono::milliseconds limit) {
  // Whole seconds, rounded down: 5000 ms prints 5 and 1500 ms prints 1.
  return std::string(prefix) + "剪贴板在 " + std::to_string(limit.count() / 1000) + " 秒内没有应答";
}

}  // namespace

Result<std::vector<std::string>> GtkClipboardSource::file_paths() {
  // The synchronous and asynchronous forms call each other. Both make this same test, so the main
  // thread ends in the inline branch and other threads in the posted one.
  if (on_main_thread(main_thread_)) {
    UriRequest inline_req;
    gchar** uris = gtk_clipboard_wait_for_uris(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    inline_req.finish(uris);
    g_strfreev(uris);
    return std::move(inline_req.paths);
  }
  return lib::run_here(file_paths_async());
}

lib::Async<Result<std::vector<std::string>>> GtkClipboardSource::file_paths_async() {
  if (on_main_thread(main_thread_)) co_return file_paths();
  auto req = std::make_shared<UriRequest>();
  if (!co_await post_and_await<UriTicket>(queue_, req, limit_))
    co_return make_error(no_answer("读取剪贴板文件失败：", limit_));
  // The request is finished by now, so later answers are ignored and the list can be moved out.
  std::lock_guard l(req->mu);
  co_return std::move(req->paths);
}

GtkClipboardSource::GtkClipboardSource(std::chrono::milliseconds limit)
    : limit_(limit), main_thread_(std::this_thread::get_id()) {}

Result<std::optional<std::string>> GtkClipboardSource::image_png() {
  if (on_main_thread(main_thread_)) {
    // Waiting for the main thread from the main thread would never end.
    GdkPixbuf* pb = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!pb) return std::optional<std::string>();
    auto png = encode_png(pb);
    // gtk_clipboard_wait_for_image() hands over a reference, released only after encoding.
    g_object_unref(pb);
    return png;
  }
  return lib::run_here(image_png_async());
}

lib::Async<Result<std::optional<std::string>>> GtkClipboardSource::image_png_async() {
  if (on_main_thread(main_thread_)) co_return image_png();
  auto req = std::make_shared<Request>();
  if (!co_await post_and_await<Ticket>(queue_, req, limit_))
    co_return make_error(no_answer("读取剪贴板截图失败：", limit_));
  GdkPixbuf* image = nullptr;
  {
    std::lock_guard l(req->mu);
    // Tested before the image, since a failed request has no image either and would pass for an
    // empty clipboard.
    if (!req->failure.empty()) co_return make_error(req->failure);
    if (!req->image) co_return std::optional<std::string>();
    // A separate reference lets the encoding run after the lock is released.
    image = GDK_PIXBUF(g_object_ref(req->image));
  }
  // The encoding is the slow part: off the main thread, on the blocking pool.
  auto png = co_await lib::offload([image] { return encode_png(image); });
  // The worker uses the bare pointer, so the reference is dropped only once the awaited encoding
  // has ended.
  g_object_unref(image);
  if (!png.ok()) co_return make_error("转换剪贴板截图失败：" + png.failure);
  co_return std::move(*png.value);
}

}  // namespace lumidra::platform
