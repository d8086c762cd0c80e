/*
 * Checks what a paste takes from the clipboard: a list of copied files first, otherwise an image,
 * which is stored as a PNG under the home folder. Most tests fill an in-memory clipboard and call
 * the paste function directly. The last one goes through the command dispatcher with a clipboard
 * that withholds its answer, to show that waiting pastes occupy no thread.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "config/scoped_env.h"
#include "imaging/image.h"
#include "lib/dispatcher.h"
#include "media/clipboard_paste.h"
#include "media/commands.h"
#include "media/media_images.h"
#include "support/dispatch.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::media {
namespace {
namespace fs = std::filesystem;
using lumidra::test::read_file;
using lumidra::test::TempDir;
using lumidra::test::write_file;

class PasteTest : public ::testing::Test {
 protected:
  TempDir home_;
  TempDir files_;
  // Uses home_, so it must be declared after it. With HOME redirected, stored images land in the
  // temporary folder and not in the real user's data.
  lumidra::test::ScopedEnv env_{"HOME", home_.path().string()};
  lib::MemoryClipboard clipboard_;
  std::string put(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(write_file(files_ / name, bytes));
    return (files_ / name).string();
  }
};

TEST_F(PasteTest, NothingUsableIsAnEmptyList) {
  auto r = paste_clipboard_references(&clipboard_, false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(paste_clipboard_references(nullptr, true)->empty());
  // An empty paste leaves no trace: not even the data folder is created.
  EXPECT_FALSE(fs::exists(home_.path() / ".lumidra"));
}

TEST_F(PasteTest, AFileListWinsAndKeepsOnlyImagesOrVideos) {
  const std::string png = test::png_of(test::noise_image(6, 6));
  // The length 4 is given explicitly because the literal starts with zero bytes, which would
  // otherwise end the string at once.
  const std::string mp4 = std::string("\0\0\0\x18", 4) + "ftypmp42" + std::string(20, '\0');
  clipboard_.set_file_paths({put("a.png", png), put("doc.pdf", "%PDF"), put("b.PNG", png), put("v.mp4", mp4)});
  clipboard_.set_image_png(png);
  auto refs = paste_clipboard_references(&clipboard_, false);
  ASSERT_TRUE(refs.ok()) << refs.message();
  // The two PNGs count, one of them with a capital extension. The canvas call below passes true
  // and gets the video as well, hence three; the PDF is dropped both times.
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].source, "clipboard");
  auto canvas = paste_clipboard_references(&clipboard_, true);
  ASSERT_TRUE(canvas.ok()) << canvas.message();
  EXPECT_EQ(canvas->size(), 3u);

  std::vector<std::string> thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back(put(std::to_string(i) + ".png", png));
  clipboard_.set_file_paths(thirteen);
  // One file over the limit refuses the whole paste; the list is not cut to twelve.
  EXPECT_EQ(paste_clipboard_references(&clipboard_, false).message(), "一次最多导入 12 张参考图。");
}

TEST_F(PasteTest, AnImageIsStoredAsAnRgbPngNamedClipboard) {
  // The file list holds nothing usable, so the paste falls through to the image.
  clipboard_.set_file_paths({put("only.pdf", "%PDF")});
  // Four channels go in; the checks below expect three channels of 8 bits in the stored file.
  clipboard_.set_image_png(test::png_of(test::noise_image(30, 20, 4)));
  auto r = paste_clipboard_references(&clipboard_, false);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, "clipboard.png");
  EXPECT_EQ(fs::path((*r)[0].local_path).filename().string(), (*r)[0].imported_at + "_clipboard.png");
  auto stored = imaging::decode_image_bounded(*read_file((*r)[0].local_path));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->channels, 3);
  EXPECT_EQ(stored->bit_depth, 8);
}

TEST_F(PasteTest, TheBitmapFormDecidesTheSizeLimit) {
  // 3840×2160 at four bytes a pixel fits 40 MiB; 5120×2880 does not.
  imaging::Image small;
  small.width = 3840;
  small.height = 2160;
  small.channels = 3;
  // A single flat value compresses well, so it is the unpacked size that reaches the limit: 3840 x
  // 2160 x 4 is 33177600 bytes, below 41943040, while 5120 x 2880 x 4 is 58982400.
  small.pixels.assign(std::size_t{3840} * 2160 * 3, 90);
  clipboard_.set_image_png(test::png_of(small));
  EXPECT_TRUE(paste_clipboard_references(&clipboard_, false).ok());
  imaging::Image big = small;
  big.width = 5120;
  big.height = 2880;
  big.pixels.assign(std::size_t{5120} * 2880 * 3, 90);
  clipboard_.set_image_png(test::png_of(big));
  EXPECT_EQ(paste_clipboard_references(&clipboard_, false).message(), "单张参考图不能超过 40 MB。");
}

// A clipboard whose owner answers only when the test says so, as a busy or
// hung program does.
class HeldClipboard final : public lib::ClipboardSource {
 public:
  // Offers no image, so a paste whose file list comes back empty ends as an empty list.
  Result<std::optional<std::string>> image_png() override { return std::optional<std::string>(); }
  lib::Async<Result<std::vector<std::string>>> file_paths_async() override {
    auto start = [this](std::function<void(Result<std::vector<std::string>>)> answer) {
      std::unique_lock l(mu_);
      // Tested and queued under one lock, so release cannot slip in between and leave this answer
      // waiting for good.
      if (!released_) return waiting_.push_back(std::move(answer));
      // Unlocked before answering, since the answer may run the waiting code onward, and that code
      // could call back into this clipboard while the mutex is held.
      l.unlock();
      answer(std::vector<std::string>{});
    };
    auto got = co_await lib::await_answer<Result<std::vector<std::string>>>(start);
    // No limit is passed, so an empty result means that the answer function was destroyed without
    // being called.
    co_return got ? std::move(*got) : make_error("dropped");
  }
  std::size_t waiting() {
    std::lock_guard l(mu_);
    return waiting_.size();
  }
  void release() {
    std::vector<std::function<void(Result<std::vector<std::string>>)>> all;
    {
      std::lock_guard l(mu_);
      released_ = true;
      // The waiting answers are moved out under the lock and called after it is let go. Later
      // requests see released_ and are answered at once, and a second release finds nothing left
      // to do.
      all.swap(waiting_);
    }
    for (auto& a : all) a(std::vector<std::string>{});
  }

 private:
  std::mutex mu_;
  bool released_ = false;
  std::vector<std::function<void(Result<std::vector<std::string>>)>> waiting_;
};

// Pastes waiting for the clipboard's answer hold no thread: more of them than
// the runtime has threads wait while a local command still runs.
TEST_F(PasteTest, WaitingForTheClipboardLeavesThePoolFree) {
  HeldClipboard clipboard;
  lib::CommandTable table;
  register_commands(table, MediaServices{&clipboard});
  table.add({"local_read", lib::Mode::worker}, [](lib::CallContext& ctx) -> Result<std::string> {
    return ctx.blocking([] { return Result<std::string>(std::string("here")); });
  });
  // With 2 and 4 threads there are six in all, against 16 pastes. If a waiting paste held a
  // thread, local_read below would find none free.
  lib::TaskRuntime runtime(2, 4);
  lib::Dispatcher dispatcher(table, runtime);
  // Answered before the runtime stops, whatever the test found.
  struct Release {
    HeldClipboard& clipboard;
    // Declared after the runtime and the dispatcher, so it is destroyed before them, also when an
    // ASSERT returns early.
    ~Release() { clipboard.release(); }
  } release_at_end{clipboard};
  constexpr std::size_t kPastes = 16;
  std::vector<std::future<lib::CallOutcome>> pastes;
  for (std::size_t i = 0; i < kPastes; ++i)
    pastes.push_back(lumidra::test::dispatch_call(
        dispatcher, i % 2 ? "paste_reference_from_clipboard" : "paste_canvas_media_from_clipboard"));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a broken build only
  while (clipboard.waiting() < kPastes && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(clipboard.waiting(), kPastes);
  // Must finish while the pastes are still held, hence before the release. The text is JSON, so
  // the string keeps its quotes.
  EXPECT_EQ(lumidra::test::dispatch_call(dispatcher, "local_read").get().text, "\"here\"");
  clipboard.release();
  for (auto& p : pastes) EXPECT_EQ(p.get().text, "[]");
}

}  // namespace
}  // namespace lumidra::media
