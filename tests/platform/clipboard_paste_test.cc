// Pasting references through the real GTK clipboard under Xvfb: a file list
// offered as text/uri-list imports its images; a screenshot imports as
// "clipboard.png"; text alone pastes nothing.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "imaging/encode.h"
#include "media/clipboard_paste.h"
#include "platform/clipboard.h"

namespace lumidra::platform {
namespace {
namespace fs = std::filesystem;

// A flat image with every channel at 77, encoded in memory, so the tests need no picture files of
// their own.
std::string png_bytes(std::uint32_t w, std::uint32_t h) {
  imaging::Image im;
  im.width = w;
  im.height = h;
  im.channels = 3;
  im.pixels.assign(std::size_t{w} * h * 3, 77);
  return *imaging::encode_png(im);
}

// Offers `uris` as text/uri-list, as file managers do for copied files.
void offer_uris(GtkClipboard* board, std::vector<std::string>* uris) {
  static GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  // GTK calls the first callback when somebody asks for the data, not here. It keeps only the
  // pointer, so the vector must outlive the offer; the second callback frees nothing because the
  // test owns the vector.
  gtk_clipboard_set_with_data(
      board, &target, 1,
      [](GtkClipboard*, GtkSelectionData* sel, guint, gpointer data) {
        auto* list = static_cast<std::vector<std::string>*>(data);
        std::vector<gchar*> v;
        for (auto& u : *list) v.push_back(u.data());
        // The array handed to GTK must end in a null pointer.
        v.push_back(nullptr);
        gtk_selection_data_set_uris(sel, v.data());
      },
      [](GtkClipboard*, gpointer) {}, uris);
}

// Runs the paste on a worker while this (the main) thread runs the loop.
Result<std::vector<media::ReferenceAsset>> paste_from_worker(GtkClipboardSource& source, bool videos) {
  std::atomic<bool> done = false;
  Result<std::vector<media::ReferenceAsset>> out = make_error("not run");
  std::thread t([&] {
    out = media::paste_clipboard_references(&source, videos);
    done = true;
    // The main loop may be asleep in a blocking iteration with no event due. Waking it after
    // `done` is set makes it look at the flag again; the other order could let it sleep on.
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  // The join comes before `out` is returned, so the worker has finished with everything it
  // captured by reference.
  t.join();
  return out;
}

class ClipboardPasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
    board_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    dir_ = fs::path(std::getenv("HOME")) / "copied";
    fs::create_directories(dir_);
  }
  fs::path put(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return p;
  }
  std::string uri(const fs::path& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string out(u);
    g_free(u);
    return out;
  }
  GtkClipboard* board_ = nullptr;
  fs::path dir_;
};

TEST_F(ClipboardPasteTest, ACopiedFileListImportsItsImages) {
  GtkClipboardSource source;
  // Three files are offered and two should come back: the PDF is left out without failing the
  // paste.
  std::vector<std::string> uris = {uri(put("一 a.png", png_bytes(8, 8))), uri(put("doc.pdf", "%PDF-1.4")),
                                   uri(put("b.jpg", *imaging::encode_jpeg([] {
                                     imaging::Image im;
                                     im.width = im.height = 4;
                                     im.channels = 3;
                                     // 4 x 4 pixels of 3 channels make 48 bytes.
                                     im.pixels.assign(48, 9);
                                     return im;
                                   }(), 80)))};
  offer_uris(board_, &uris);
  auto r = paste_from_worker(source, false);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->size(), 2u);
  // The space in the copied name has become an underscore, while the Chinese character is kept.
  EXPECT_EQ((*r)[0].name, "一_a.png");
  EXPECT_EQ((*r)[1].name, "b.jpg");
  EXPECT_EQ((*r)[0].source, "clipboard");
  EXPECT_TRUE(fs::exists((*r)[1].local_path));
}

TEST_F(ClipboardPasteTest, AScreenshotImportsAsClipboardPngAndTextPastesNothing) {
  GtkClipboardSource source;
  // The picture has an alpha channel but is filled fully opaque (the last byte is ff); the stored
  // file is expected to have three channels.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 40, 30);
  gdk_pixbuf_fill(pb, 0x336699ff);
  gtk_clipboard_set_image(board_, pb);
  g_object_unref(pb);
  auto r = paste_from_worker(source, false);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, "clipboard.png");
  auto stored = imaging::decode_image_bounded(
      [&] {
        FILE* f = std::fopen((*r)[0].local_path.c_str(), "rb");
        // Reads up to 1 MiB, then shrinks the string to the bytes really read.
        std::string s(1 << 20, '\0');
        s.resize(std::fread(s.data(), 1, s.size(), f));
        std::fclose(f);
        return s;
      }());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->channels, 3);
  EXPECT_EQ(stored->width, 40u);

  gtk_clipboard_set_text(board_, "只是文字", -1);
  // Videos are allowed this time, and text must still give an empty list, not an error.
  auto none = paste_from_worker(source, true);
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace lumidra::platform
