// The clipboard source on the real GTK clipboard under Xvfb: an image put
// there in this process reads back as PNG from a worker thread (and inline on
// the main thread); text or nothing reads as no image; a main thread that
// never answers gives the bounded failure.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "platform/clipboard.h"

namespace lumidra::platform {
namespace {
using namespace std::chrono_literals;

// At least 4 x 3: one pixel at (3, 2) differs.
GdkPixbuf* image(int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(pb, 0x204060ff);
  guchar* p = gdk_pixbuf_get_pixels(pb) + 2 * gdk_pixbuf_get_rowstride(pb) + 3 * 4;  // (3, 2)
  p[0] = 0xd0, p[1] = 0x40, p[2] = 0x30, p[3] = 0xff;
  return pb;
}

GdkPixbuf* decode(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pb) g_object_ref(pb);
  g_object_unref(loader);
  return pb;
}

std::string pixel(GdkPixbuf* pb, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
  char out[16];
  std::snprintf(out, sizeof out, "%02x%02x%02x", p[0], p[1], p[2]);
  return out;
}

// Reads on another thread while this (the main) thread runs the loop.
Result<std::optional<std::string>> read_from_worker(GtkClipboardSource& source) {
  std::atomic<bool> done = false;
  Result<std::optional<std::string>> out = make_error("not run");
  std::thread t([&] {
    out = source.image_png();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  t.join();
  return out;
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
    board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  }
  GtkClipboard* board = nullptr;
};

TEST_F(ClipboardTest, AnImageReadsBackAsPngFromAWorkerAndInline) {
  GtkClipboardSource source;
  GdkPixbuf* put = image(7, 5);
  gtk_clipboard_set_image(board, put);
  g_object_unref(put);

  for (bool inline_call : {false, true}) {
    SCOPED_TRACE(inline_call ? "main thread" : "worker");
    auto got = inline_call ? source.image_png() : read_from_worker(source);
    ASSERT_TRUE(got.ok()) << got.message();
    ASSERT_TRUE(got->has_value());
    ASSERT_TRUE((*got)->starts_with("\x89PNG\r\n\x1a\n"));
    GdkPixbuf* back = decode(**got);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(back), 7);
    EXPECT_EQ(gdk_pixbuf_get_height(back), 5);
    EXPECT_EQ(pixel(back, 3, 2), "d04030");
    EXPECT_EQ(pixel(back, 0, 0), "204060");
    g_object_unref(back);
  }
}

TEST_F(ClipboardTest, TextOrNothingIsNoImage) {
  GtkClipboardSource source;
  struct Case {
    const char* name;
    std::function<void()> put;
  } cases[] = {
      {"text", [&] { gtk_clipboard_set_text(board, "不是图片", -1); }},
      {"cleared", [&] {
         GdkPixbuf* pb = image(7, 5);
         gtk_clipboard_set_image(board, pb);
         g_object_unref(pb);
         gtk_clipboard_clear(board);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.put();
    auto got = read_from_worker(source);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_FALSE(got->has_value());
  }
}

TEST_F(ClipboardTest, AMainThreadThatNeverAnswersGivesTheBoundedFailure) {
  GtkClipboardSource source(1s);
  Result<std::optional<std::string>> got = make_error("not run");
  std::thread t([&] { got = source.image_png(); });  // this thread runs no loop meanwhile
  t.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "读取剪贴板截图失败：剪贴板在 1 秒内没有应答");
  // The late read finds nobody waiting and goes quietly.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace lumidra::platform
