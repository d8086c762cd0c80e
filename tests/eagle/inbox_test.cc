/*
 * Tests the inbox that turns batch files, each a JSON list of image paths, into stored copies in
 * the asset folder. Consuming claims "<id>.json" by giving it the name "<id>.processing.json" and
 * records imports and warnings by path index in "<id>.processing.state". The same batch comes back
 * on later calls until it is acknowledged; then it leaves the inbox, or moves to "failed" if it
 * had warnings. Invalid batches go to "failed" during the consume itself. The fixture gives each
 * test its own home directory, and the tests judge the result by the returned batch and by the
 * files left on disk.
 */
#include "eagle/inbox.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/scoped_env.h"
#include "imaging/test_images.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::eagle {
namespace {

namespace fs = std::filesystem;
using lumidra::test::read_file;
using lumidra::test::write_file;

// A lower-case, hyphenated version 4 UUID, the form a batch id must have;
// BadBatchesAreQuarantinedAtOnce drops variants that break it.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The two callbacks an import needs: one makes a file name fit for storing, the other makes a
// thumbnail. Bytes from 0x80 up are kept, so UTF-8 names survive whole, and the fixed thumbnail
// lets a test compare the state file exactly.
InboxMedia test_media() {
  return {[](std::string_view name) {
            std::string out(name);
            for (char& c : out)
              if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c)) && c != '.' &&
                  c != '-' && c != '_')
                c = '_';
            return out;
          },
          [](const imaging::Image&) { return std::string("data:image/jpeg;base64,AA=="); }};
}

// The width sets the content: png(3) and png(4) differ in bytes, which is how tests tell one
// source or stored copy from another.
std::string png(std::uint32_t w = 2) { return imaging::test::encode_png({.width = w, .height = 1}); }

class Inbox : public ::testing::Test {
 protected:
  lumidra::test::TempDir home;
  // Declared after home, whose path it needs, and so destroyed before it: HOME is dealt with while
  // the directory still exists.
  lumidra::test::ScopedEnv env{"HOME", home.path().string()};
  fs::path data = home / ".lumidra";
  fs::path inbox = data / "eagle-inbox";
  fs::path assets = data / "assets";
  fs::path pics = home / "pics";
  InboxMedia media = test_media();

  fs::path picture(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(write_file(pics / name, bytes));
    return pics / name;
  }
  // Writes a batch file by hand, for two paths {"paths":["a","b"]}. Nothing is escaped, so a path
  // with a quote or a backslash would give broken JSON.
  void drop(const std::string& name, const std::vector<fs::path>& paths) {
    std::string body = R"({"paths":[)";
    for (std::size_t i = 0; i < paths.size(); ++i) body += (i ? ",\"" : "\"") + paths[i].string() + "\"";
    EXPECT_TRUE(write_file(inbox / name, body + "]}"));
  }
  std::string consume() {
    auto r = consume_eagle_inbox_detailed(media);
    return r.ok() ? json::write(*r) : "error: " + r.message();
  }
  // Each call is a real consume that may claim, import and write files; calling it twice in a test
  // means two consumes.
  Result<InboxBatch> batch() { return consume_eagle_inbox_detailed(media); }
  std::size_t assets_count() {
    std::size_t n = 0;
    if (fs::exists(assets))
      for (auto& e : fs::directory_iterator(assets)) n += e.is_regular_file();
    return n;
  }
};

TEST_F(Inbox, EmptyInboxGivesNoBatch) {
  EXPECT_EQ(consume(), R"({"batchId":null,"assets":[],"warnings":[]})");
  auto plain = consume_eagle_inbox(media);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->empty());
  EXPECT_TRUE(fs::is_directory(inbox));
}

TEST_F(Inbox, ABatchWithAGifGivesTheWarningAndTheExactStateFile) {
  fs::path a = picture("a.png", png()), g = picture("beach.gif", "GIF89a...");
  // The index in the path list names everything that follows: a.png is 0 in its asset id, stored
  // name and state key, and the GIF's warning is filed under 1.
  drop(std::string(kId) + ".json", {a, g});
  auto b = batch();
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(b->batch_id, kId);
  ASSERT_EQ(b->assets.size(), 1u);
  EXPECT_EQ(b->warnings, std::vector<std::string>{"beach.gif：不支持 .gif 文件"});
  const auto& asset = b->assets[0];
  std::string stored = (assets / (std::string("eagle-") + kId + "-0_a.png")).string();
  EXPECT_EQ(asset.id, std::string("eagle-") + kId + "-0");
  EXPECT_EQ(asset.local_path, stored);
  EXPECT_EQ(read_file(stored), read_file(a));
  // The import time changes from run to run, so the expected text takes it from the returned
  // asset; the rest is fixed.
  EXPECT_EQ(read_file(inbox / (std::string(kId) + ".processing.state")),
            R"({"assets":{"0":{"id":"eagle-)" + std::string(kId) + R"(-0","name":"a.png","localPath":")" + stored +
                R"(","thumbnail":"data:image/jpeg;base64,AA==","source":"eagle","importedAt":")" + asset.imported_at +
                R"(","analysisStatus":"pending","analysis":""}},"warnings":{"1":"beach.gif：不支持 .gif 文件"}})");
  EXPECT_TRUE(fs::exists(inbox / (std::string(kId) + ".processing.json")));

  // Acknowledging a batch with warnings quarantines it with their record.
  ASSERT_TRUE(acknowledge_inbox_batch(kId).ok());
  EXPECT_EQ(read_file(inbox / "failed" / (std::string(kId) + ".processing.errors.txt")), "beach.gif：不支持 .gif 文件");
  EXPECT_TRUE(fs::exists(inbox / "failed" / (std::string(kId) + ".processing.state")));
  EXPECT_FALSE(fs::exists(inbox / (std::string(kId) + ".processing.json")));
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_TRUE(acknowledge_inbox_batch(kId).ok());  // a second time changes nothing
}

TEST_F(Inbox, ImportChecksKindSizeAndContent) {
  std::string big(kMaxInboxImageBytes + 1, '\0');
  fs::path fifo = pics / "x.png";
  fs::create_directories(pics);
  // Opening a FIFO for reading normally blocks until a writer appears, so an import that opened it
  // without care would hang here instead of giving a warning.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The first case alone is accepted, its upper-case extension included. The empty a.txt is
  // refused for its kind and not for being empty, so kind is checked before size. The name ".png"
  // counts as having no extension, which leaves the bare dot in its message.
  std::vector<std::pair<fs::path, std::string>> cases = {
      {picture("photo.PNG", png()), ""},
      {picture("jpeg-inside.png", "\xff\xd8\xff garbage"), "jpeg-inside.png：参考素材不是有效图片："},
      {picture("clip.mp4", "x"), "clip.mp4：不支持 .mp4 文件"},
      {picture(".png", png()), ".png：不支持 . 文件"},
      {picture("empty.bmp", ""), "empty.bmp：参考素材为空。"},
      {picture("a.txt", ""), "a.txt：不支持 .txt 文件"},
      {picture("big.webp", big), "big.webp：单张参考素材不能超过 40 MB。"},
      {pics / "missing.jpg", "missing.jpg：无法读取文件：No such file or directory (os error 2)"},
      {fifo, "x.png：无法读取文件：不是普通文件"},
  };
  std::vector<fs::path> paths;
  for (auto& c : cases) paths.push_back(c.first);
  drop(std::string(kId) + ".json", paths);
  auto b = batch();
  ASSERT_TRUE(b.ok()) << b.message();
  ASSERT_EQ(b->assets.size(), 1u);
  EXPECT_EQ(b->assets[0].name, "photo.PNG");
  ASSERT_EQ(b->warnings.size(), cases.size() - 1);
  // Since case 0 gives no warning, the warning for case i sits at i - 1.
  for (std::size_t i = 1; i < cases.size(); ++i)
    EXPECT_TRUE(b->warnings[i - 1].starts_with(cases[i].second)) << b->warnings[i - 1];
  EXPECT_EQ(assets_count(), 1u);  // refused images leave nothing in the asset folder
}

// A bomb is a small file whose header promises many pixels: it is refused
// from the header, so the files here hold nothing past it (any decoding would
// fail differently), and the one image taken is decoded once, its thumbnail
// made from that decode.
TEST_F(Inbox, ABatchOfDecompressionBombsIsRefusedFromTheHeaderAlone) {
  std::vector<std::uint32_t> thumbnails;
  media.thumbnail = [&](const imaging::Image& decoded) {
    thumbnails.push_back(decoded.width);
    return std::string("data:image/jpeg;base64,AA==");
  };
  std::vector<fs::path> paths;
  for (int i = 0; i < 9; ++i)
    paths.push_back(picture("bomb" + std::to_string(i) + ".png", imaging::test::png_header_only(8192, 8192)));
  // 6144 x 4096 is 25,165,824 pixels, exactly 24 x 1024 x 1024, and is within the limit; one more
  // row makes 25,171,968 and is refused. So at.png passes the pixel check and fails later, in
  // decoding, because its file ends after the header.
  paths.push_back(picture("over.png", imaging::test::png_header_only(6144, 4097)));
  paths.push_back(picture("at.png", imaging::test::png_header_only(6144, 4096)));
  paths.push_back(picture("real.png", png(3)));
  ASSERT_EQ(paths.size(), kMaxInboxPaths);
  drop(std::string(kId) + ".json", paths);
  auto b = batch();
  ASSERT_TRUE(b.ok()) << b.message();
  ASSERT_EQ(b->assets.size(), 1u);
  EXPECT_EQ(b->assets[0].name, "real.png");
  ASSERT_EQ(b->warnings.size(), 11u);
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(b->warnings[i], "bomb" + std::to_string(i) + ".png：单张参考素材不能超过 2400 万像素。");
  EXPECT_EQ(b->warnings[9], "over.png：单张参考素材不能超过 2400 万像素。");
  EXPECT_TRUE(b->warnings[10].starts_with("at.png：参考素材不是有效图片：解码图片失败：")) << b->warnings[10];
  // One entry of width 3 means that real.png alone reached the thumbnail step, and reached it
  // once.
  EXPECT_EQ(thumbnails, std::vector<std::uint32_t>{3});
  EXPECT_EQ(assets_count(), 1u);
}

TEST_F(Inbox, OrderAndClaiming) {
  fs::path a = picture("a.png", png());
  const std::string id3 = "3b1f8e8a-1d2c-4b3a-9c4d-5e6f7a8b9c0d", id0 = "0a1f8e8a-1d2c-4b3a-9c4d-5e6f7a8b9c0d";
  drop(id3 + ".json", {a});
  drop(id0 + ".json", {a});
  // The batch dropped second comes first: waiting batches are taken in order of file name, not of
  // arrival.
  EXPECT_EQ(batch()->batch_id, id0);
  EXPECT_EQ(batch()->batch_id, id0);  // claimed and unacknowledged: returned again first
  ASSERT_TRUE(acknowledge_inbox_batch(id0).ok());
  EXPECT_FALSE(fs::exists(inbox / (id0 + ".processing.json")));
  EXPECT_FALSE(fs::exists(inbox / (id0 + ".processing.state")));
  // The queue file is taken only when no batch file waits, under a new id.
  ASSERT_TRUE(write_file(data / "eagle-inbox.json", R"({"paths":[]})"));
  EXPECT_EQ(batch()->batch_id, id3);
  ASSERT_TRUE(acknowledge_inbox_batch(id3).ok());
  // With both batch files acknowledged, the queue file gets its turn. Its name holds no id, so the
  // batch receives a fresh valid one.
  auto q = batch();
  ASSERT_TRUE(q.ok() && q->batch_id);
  EXPECT_TRUE(is_valid_batch_id(*q->batch_id));
  EXPECT_FALSE(fs::exists(data / "eagle-inbox.json"));
  EXPECT_FALSE(fs::exists(inbox / (*q->batch_id + ".processing.state")));  // no paths: no progress
  ASSERT_TRUE(acknowledge_inbox_batch(*q->batch_id).ok());
  EXPECT_EQ(consume(), R"({"batchId":null,"assets":[],"warnings":[]})");
}

TEST_F(Inbox, BadBatchesAreQuarantinedAtOnce) {
  std::vector<fs::path> twelve(12, picture("a.png", png())), thirteen(13, pics / "a.png");
  // The text around the padding is 21 characters, 19 before and 2 after, so the file is exactly at
  // the size limit. The same text with one space added is one byte over and is refused.
  std::string padded = R"({"paths":[],"pad":")" + std::string(kMaxInboxBatchBytes - 21, 'x') + "\"}";
  ASSERT_EQ(padded.size(), kMaxInboxBatchBytes);
  // The first four names each fail as an id: not a UUID, upper case, no hyphens, and version digit
  // 1 instead of 4. The rest have valid names and test the content: size, a path that is no
  // string, a repeated key, and 13 paths against 12.
  struct Case {
    std::string name;
    std::string body;
    std::string message;  // "" = accepted
  } cases[] = {
      {"notes.json", "{}", "Eagle 批次编号无效，已隔离；请重新发送。"},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E.json", "{}", "Eagle 批次编号无效，已隔离；请重新发送。"},
      {"0f8fad5bd9cb469fa16570867728950e.json", "{}", "Eagle 批次编号无效，已隔离；请重新发送。"},
      {"0f8fad5b-d9cb-169f-a165-70867728950e.json", "{}", "Eagle 批次编号无效，已隔离；请重新发送。"},
      {"1f8fad5b-d9cb-469f-a165-70867728950e.json", padded + " ", "Eagle 收件队列格式无效，已隔离；请重新发送。"},
      {"2f8fad5b-d9cb-469f-a165-70867728950e.json", padded, ""},
      {"3f8fad5b-d9cb-469f-a165-70867728950e.json", R"({"paths":[1]})", "Eagle 收件队列格式无效，已隔离；请重新发送。"},
      {"4f8fad5b-d9cb-469f-a165-70867728950e.json", R"({"paths":[],"paths":[]})",
       "Eagle 收件队列格式无效，已隔离；请重新发送。"},
      {"5f8fad5b-d9cb-469f-a165-70867728950e.json", "", "Eagle 单次最多发送 12 张参考图，超限批次已隔离。"},
      {"6f8fad5b-d9cb-469f-a165-70867728950e.json", "", ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name.starts_with("5")) {
      drop(c.name, thirteen);
    } else if (c.name.starts_with("6")) {
      drop(c.name, twelve);
    } else {
      ASSERT_TRUE(write_file(inbox / c.name, c.body));
    }
    auto r = batch();
    std::string stem = fs::path(c.name).stem().string();
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.message();
      ASSERT_TRUE(acknowledge_inbox_batch(*r->batch_id).ok());
      // An accepted batch must be acknowledged before the next case, or the next consume would
      // return it again. A refused one needs no such step, as it has already left the inbox.
      continue;
    }
    EXPECT_EQ(r.ok() ? "accepted" : r.message(), c.message);
    EXPECT_EQ(read_file(inbox / "failed" / (stem + ".processing.errors.txt")), c.message);
    EXPECT_TRUE(fs::exists(inbox / "failed" / (stem + ".processing.json")));
    EXPECT_FALSE(fs::exists(inbox / (stem + ".processing.json")));
  }
  EXPECT_EQ(acknowledge_inbox_batch("notes").message(), "Eagle 批次编号无效");
  EXPECT_EQ(acknowledge_inbox_batch("0F8FAD5B-D9CB-469F-A165-70867728950E").message(), "Eagle 批次编号无效");
}

// A batch file whose name leaves no room for the claim's suffix is claimed
// all the same and set aside, and the batches after it come through.
TEST_F(Inbox, ABatchNameTooLongToClaimIsSetAsideNotAWedge) {
  // The name is 245 bytes long and fits the usual limit of 255, but 240 zeros plus
  // ".processing.json" make 256. It also sorts before kId, so a failed claim would block the good
  // batch behind it.
  ASSERT_TRUE(write_file(inbox / (std::string(240, '0') + ".json"), R"({"paths":[]})"));
  drop(std::string(kId) + ".json", {picture("a.png", png())});
  auto first = batch();
  EXPECT_EQ(first.ok() ? "accepted" : first.message(), "Eagle 批次编号无效，已隔离；请重新发送。");
  std::size_t set_aside = 0;
  for (const auto& e : fs::directory_iterator(inbox / "failed"))
    set_aside += e.path().filename().string().ends_with(".processing.json");
  EXPECT_EQ(set_aside, 1u);
  auto next = batch();
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(next->batch_id, std::optional<std::string>(kId));
  EXPECT_EQ(next->assets.size(), 1u);
}

TEST_F(Inbox, ARepeatedConsumeReadsNoSourceAndReimportsOnlyAMissingCopy) {
  fs::path a = picture("a.png", png()), b = picture("b.png", png(3));
  drop(std::string(kId) + ".json", {a, b});
  auto first = batch();
  ASSERT_TRUE(first.ok());
  fs::path progress = inbox / (std::string(kId) + ".processing.state");
  auto saved = read_file(progress);
  // Sources changed: a consume that read them would refuse them.
  ASSERT_TRUE(write_file(a, png(4)));
  ASSERT_TRUE(write_file(b, png(5)));
  auto again = batch();
  ASSERT_TRUE(again.ok());
  // The sources now hold other images, so equal assets can only come from the saved progress and
  // the stored copies.
  EXPECT_EQ(again->assets, first->assets);
  EXPECT_TRUE(again->warnings.empty());
  EXPECT_EQ(read_file(progress), saved);  // nothing written
  // One stored copy gone: that image alone is imported again.
  fs::remove(first->assets[1].local_path);
  auto third = batch();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->assets[0], first->assets[0]);
  // With its copy gone, b.png is read from the source again and takes the content it has now,
  // png(5); a.png keeps its old entry although its source changed too.
  EXPECT_EQ(read_file(third->assets[1].local_path), png(5));
  EXPECT_NE(read_file(progress), saved);
}

// A progress entry is trusted by what its path means: one that climbs out of
// "assets" through ".." is imported again, never handed out.
TEST_F(Inbox, AStoredPathClimbingOutOfAssetsIsNotReused) {
  fs::path a = picture("a.png", png());
  drop(std::string(kId) + ".json", {a});
  auto first = batch();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->assets.size(), 1u);
  ASSERT_TRUE(write_file(home / "secret.txt", "not an image"));
  // Resolves to secret.txt in the home directory, yet the text still begins with the assets path,
  // so comparing prefixes without resolving ".." would accept it.
  const std::string climbing = (assets / ".." / ".." / "secret.txt").string();
  fs::path progress = inbox / (std::string(kId) + ".processing.state");
  auto saved = read_file(progress);
  ASSERT_TRUE(saved);
  const std::string stored = first->assets[0].local_path;
  ASSERT_NE(saved->find(stored), std::string::npos);
  ASSERT_TRUE(write_file(progress, std::string(*saved).replace(saved->find(stored), stored.size(), climbing)));

  auto again = batch();
  ASSERT_TRUE(again.ok()) << again.message();
  ASSERT_EQ(again->assets.size(), 1u);
  EXPECT_EQ(again->assets[0].local_path, stored);
  EXPECT_EQ(read_file(stored), png());
  EXPECT_EQ(read_file(progress)->find(climbing), std::string::npos);
  EXPECT_EQ(read_file(home / "secret.txt"), "not an image");
}

TEST_F(Inbox, ResumesAfterAKillAtEachStepWithoutLosingOrDoublingAnImage) {
  fs::path a = picture("a.png", png()), b = picture("b.png", png(3)), c = picture("c.png", png(4));
  const std::string claimed = std::string(kId) + ".processing.json";
  auto stored = [&](int i, const char* name) { return assets / ("eagle-" + std::string(kId) + "-" + std::to_string(i) + "_" + name); };
  auto reference = [&] {
    drop(std::string(kId) + ".json", {a, b, c});
    auto r = batch();
    EXPECT_TRUE(r.ok());
    auto progress = read_file(inbox / (std::string(kId) + ".processing.state"));
    EXPECT_TRUE(acknowledge_inbox_batch(kId).ok());
    fs::remove_all(assets);
    return progress;
  };
  std::string full = *reference();
  // Each step writes the files that a kill at that point would leave behind, starting from the
  // claimed name; the consume that follows must finish the batch from there.
  struct Interruption {
    const char* name;
    std::function<void()> leave;
  } steps[] = {
      {"after the claim", [&] { drop(claimed, {a, b, c}); }},
      {"while an image was written",
       [&] {
         drop(claimed, {a, b, c});
         fs::create_directories(assets);
         ASSERT_TRUE(write_file(fs::path(stored(0, "a.png")).replace_extension("part"), "half"));
       }},
      {"after an image was stored, before its progress",
       [&] {
         drop(claimed, {a, b, c});
         // The stored copy has the same bytes as the source, so the retry can take it over; the
         // next test covers a copy that differs.
         ASSERT_TRUE(write_file(stored(0, "a.png"), *read_file(a)));
       }},
      {"while the progress was saved",
       [&] {
         drop(claimed, {a, b, c});
         ASSERT_TRUE(write_file(inbox / (std::string(kId) + ".processing.state.tmp"), "{\"assets\":"));
       }},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.leave();
    auto r = batch();
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->assets.size(), 3u);
    EXPECT_TRUE(r->warnings.empty());
    // This counts every regular file in the folder, so a leftover ".part" file would make it four.
    EXPECT_EQ(assets_count(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r->assets[i].id, "eagle-" + std::string(kId) + "-" + std::to_string(i));
    EXPECT_EQ(read_file(stored(1, "b.png")), png(3));
    ASSERT_TRUE(acknowledge_inbox_batch(kId).ok());
    EXPECT_TRUE(lumidra::test::snapshot_dir(inbox).count(claimed) == 0);
    fs::remove_all(assets);
    fs::remove(inbox / (std::string(kId) + ".processing.state.tmp"));
  }
  (void)full;
}

TEST_F(Inbox, AChangedSourceDuringARetryIsRefusedAndTheFirstCopyKept) {
  fs::path a = picture("a.png", png());
  drop(std::string(kId) + ".processing.json", {a});
  fs::create_directories(assets);
  fs::path stored = assets / ("eagle-" + std::string(kId) + "-0_a.png");
  // A copy is stored but no progress names it, and it differs from the source. The import cannot
  // replace it without losing the first version, so it warns and leaves it alone.
  ASSERT_TRUE(write_file(stored, png(7)));
  auto r = batch();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->warnings, std::vector<std::string>{"a.png：Eagle 重试期间原素材已更改，请重新发送。"});
  EXPECT_EQ(read_file(stored), png(7));
}

TEST_F(Inbox, DamagedProgressIsQuarantined) {
  fs::path a = picture("a.png", png());
  drop(std::string(kId) + ".processing.json", {a});
  ASSERT_TRUE(write_file(inbox / (std::string(kId) + ".processing.state"), R"({"assets":{}})"));
  // The state lacks its "warnings" key, so acknowledging fails. It leaves the files where they
  // are: the consume below still finds the damaged state, and that call is the one that moves it
  // to "failed".
  auto ack = acknowledge_inbox_batch(kId);
  ASSERT_FALSE(ack.ok());
  EXPECT_EQ(ack.message().find("Eagle"), std::string::npos);  // the reader's description alone
  auto r = batch();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.message().starts_with("Eagle 接收进度无效，已隔离：")) << r.message();
  EXPECT_TRUE(fs::exists(inbox / "failed" / (std::string(kId) + ".processing.state")));
}

TEST_F(Inbox, ConsumeAndAcknowledgeInOneCall) {
  fs::path g = picture("a.gif", "GIF"), t = picture("b.tif", "II");
  drop(std::string(kId) + ".json", {g, t});
  // This variant acknowledges the batch itself. If no image was imported, the joined warnings
  // become the error; if some were, it returns those, and the warnings are kept only in the errors
  // file under "failed".
  auto all_failed = consume_eagle_inbox(media);
  ASSERT_FALSE(all_failed.ok());
  EXPECT_EQ(all_failed.message(), "a.gif：不支持 .gif 文件；b.tif：不支持 .tif 文件");
  EXPECT_TRUE(fs::exists(inbox / "failed" / (std::string(kId) + ".processing.json")));

  const std::string id2 = "1f8fad5b-d9cb-469f-a165-70867728950e";
  fs::path a = picture("a.png", png());
  drop(id2 + ".json", {a, g});
  auto some = consume_eagle_inbox(media);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->size(), 1u);
  EXPECT_EQ(read_file(inbox / "failed" / (id2 + ".processing.errors.txt")), "a.gif：不支持 .gif 文件");
}

TEST(InboxRecords, CheckpointRoundTripInNumericOrder) {
  Checkpoint c;
  // Key 10 goes in before 2, and sorting the keys as text would also put "10" first, so the
  // expected output holds only for numeric order.
  c.warnings[10] = "x";
  c.warnings[2] = "y";
  std::string text = write_checkpoint(c);
  EXPECT_EQ(text, R"({"assets":{},"warnings":{"2":"y","10":"x"}})");
  EXPECT_EQ(*read_checkpoint(text), c);
  for (const char* bad : {R"({"assets":{}})", R"({"assets":{},"warnings":{"a":"x"}})",
                          R"({"assets":{},"warnings":{},"warnings":{}})", "nope"})
    EXPECT_FALSE(read_checkpoint(bad).ok()) << bad;
  // A claimed batch comes before an unclaimed one whatever their names, so interrupted work is
  // finished first. Otherwise names compare by byte, which puts "B" before "a".
  EXPECT_TRUE(inbox_entry_less("/i/z.processing.json", "/i/a.json"));
  EXPECT_TRUE(inbox_entry_less("/i/0a.json", "/i/3b.json"));
  EXPECT_TRUE(inbox_entry_less("/i/B.json", "/i/a.json"));
}

}  // namespace
}  // namespace lumidra::eagle
