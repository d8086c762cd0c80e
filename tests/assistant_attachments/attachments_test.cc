/*
 * Exercises copying picked images into a per-turn folder, removing that folder, and reading text
 * out of documents, all under a temporary HOME. Tests write their sources with put, which returns
 * an absolute path, and hand that path to copy, copy_error or read. A copy call that is refused
 * outright returns an error result, while a single bad image only marks its own item through
 * status and reason. The text reader has no outer error and reports everything in the struct it
 * returns. Messages are compared exactly, so rewording one in the library fails tests here.
 */
#include "assistant_attachments/attachments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/scoped_env.h"
#include "imaging/test_images.h"
#include "office_text/office_files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::assistant_attachments {
namespace {
namespace fs = std::filesystem;

constexpr const char* kTurn = "0b8e7c1e-5d2a-4f7b-9c3d-2a1b0c9d8e7f";

class Attachments : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: the folder must exist before HOME is pointed at
  // it, and the two paths below are built from it.
  test::TempDir home;
  test::ScopedEnv env{"HOME", home.path().string()};
  // Must match what assistant_attachments_dir() derives from HOME, because copies go through that
  // function while the tests look at the disk through this path.
  fs::path root = home / ".lumidra/assets/assistant-attachments";
  fs::path src = home / "picked";
  std::string png = imaging::test::encode_png({.width = 3, .height = 2});

  std::string put(const std::string& name, const std::string& bytes) {
    fs::path p = src / name;
    EXPECT_TRUE(test::write_file(p, bytes));
    return p.string();
  }
  // Expects the call as a whole to succeed. EXPECT does not stop the test, so a refused call
  // yields an empty vector instead of dereferencing an error.
  std::vector<AttachmentImageItem> copy(const std::vector<std::string>& paths, const char* turn = kTurn) {
    auto r = copy_attachment_images(assistant_attachments_dir(), turn, paths);
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : std::vector<AttachmentImageItem>{};
  }
  // Gives "ok" whenever the call itself goes through, even if single items failed, so one string
  // comparison covers both outcomes.
  std::string copy_error(const std::vector<std::string>& paths, const char* turn = kTurn) {
    auto r = copy_attachment_images(assistant_attachments_dir(), turn, paths);
    return r.ok() ? "ok" : r.message();
  }
};

TEST_F(Attachments, ImagesAreCopiedUnchangedUnderNewNames) {
  std::string a = put("Shot.PNG", png);
  std::string b = put("photo.JPEG", png);  // the content decides the format, not the name
  // The first path is given twice on purpose: a duplicate is copied again under its own name, not
  // merged.
  auto items = copy({a, b, a});
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) {
    EXPECT_EQ(item.status, "ready") << item.reason;
    EXPECT_EQ(item.reason, "");
    // The returned path is in resolved form, so the expected folder is resolved too; a temporary
    // directory reached through a link would otherwise differ as text.
    EXPECT_EQ(fs::path(item.path).parent_path(), fs::canonical(root / kTurn));
    EXPECT_EQ(test::read_file(item.path), png);
  }
  EXPECT_EQ(items[0].name, "Shot.PNG");
  EXPECT_EQ(fs::path(items[0].path).extension(), ".png");
  EXPECT_EQ(fs::path(items[1].path).extension(), ".jpeg");
  EXPECT_NE(items[0].path, items[2].path);
  // Searching backwards from position 0 can only match at the start, so this checks that path is
  // the first key written.
  EXPECT_EQ(json::write(items[0]).rfind("{\"path\":", 0), 0u);
  // Only the copies are in the turn folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / kTurn), fs::directory_iterator()), 3);
}

TEST_F(Attachments, ItemFailuresLeaveTheOthers) {
  std::string ok = put("ok.webp", png);
  std::string gif = put("anim.gif", "GIF89a");
  std::string noext = put("noext", png);
  std::string broken = put("broken.png", "not an image");
  fs::create_directories(src / "folder.png");
  // The good image comes last, so its success shows that none of the six failures before it ended
  // the loop. Results keep the order of the input.
  auto items = copy({gif, noext, broken, (src / "folder.png").string(), (src / "missing.png").string(), "rel.png", ok});
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].reason, "只支持 PNG、JPG、JPEG、WEBP 图片。");
  EXPECT_EQ(items[1].reason, "只支持 PNG、JPG、JPEG、WEBP 图片。");
  EXPECT_EQ(items[2].reason, "图片格式无法识别。");  // decode_image_bounded's own
  EXPECT_EQ(items[3].reason, "文件超过大小上限（20971520 字节）或不是普通文件。");
  EXPECT_EQ(items[4].reason, "No such file or directory (os error 2)");
  EXPECT_EQ(items[5].reason, "路径必须是绝对路径且不能包含上级目录。");
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(items[i].status, "error");
    EXPECT_EQ(items[i].path, "");
  }
  EXPECT_EQ(items[6].status, "ready");
  EXPECT_EQ(items[2].name, "broken.png");
}

TEST_F(Attachments, ImageSizeLimit) {
  // A valid PNG padded with zero bytes up to exactly the limit still decodes; one more byte,
  // 20971521, is refused.
  std::string exact = png + std::string(kMaxImageBytes - png.size(), '\0');
  auto items = copy({put("exact.png", exact), put("over.png", exact + "x")});
  EXPECT_EQ(items[0].status, "ready") << items[0].reason;
  EXPECT_EQ(items[1].reason, "文件超过大小上限（20971520 字节）或不是普通文件。");
}

TEST_F(Attachments, WholeCallRefusals) {
  std::string a = put("a.png", png);
  EXPECT_EQ(copy_error({}), "每轮最多添加 10 个附件。");
  EXPECT_EQ(copy_error(std::vector<std::string>(11, a)), "每轮最多添加 10 个附件。");
  // The next three are other spellings of the same UUID: upper case, braces, no hyphens. Accepting
  // just one spelling keeps one turn from having several folder names. A value that is no UUID at
  // all gets a different message.
  EXPECT_EQ(copy_error({a}, "0B8E7C1E-5D2A-4F7B-9C3D-2A1B0C9D8E7F"), "附件轮次编号必须使用规范 UUID。");
  EXPECT_EQ(copy_error({a}, "{0b8e7c1e-5d2a-4f7b-9c3d-2a1b0c9d8e7f}"), "附件轮次编号必须使用规范 UUID。");
  EXPECT_EQ(copy_error({a}, "0b8e7c1e5d2a4f7b9c3d2a1b0c9d8e7f"), "附件轮次编号必须使用规范 UUID。");
  EXPECT_EQ(copy_error({a}, "../etc"), "附件轮次编号无效。");
  EXPECT_FALSE(fs::exists(root));  // nothing read, nothing made
  // Must follow the check above, since this call creates the folder. Ten is the largest accepted
  // count, and repeats of one file count separately.
  EXPECT_EQ(copy_error(std::vector<std::string>(10, a)), "ok");
}

TEST_F(Attachments, LinksAreRefused) {
  std::string a = put("a.png", png);
  ASSERT_EQ(::symlink(a.c_str(), (src / "link.png").c_str()), 0);
  auto items = copy({(src / "link.png").string()});
  EXPECT_EQ(items[0].reason, "不支持符号链接或目录联接路径。");
  // A turn folder that is a link to elsewhere is never written into nor removed through.
  test::TempDir elsewhere;
  fs::create_directories(root);
  // This succeeds only if the refused copy above left no turn folder behind, as symlink fails on a
  // name already taken.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (root / kTurn).c_str()), 0);
  EXPECT_EQ(copy_error({a}), "不支持符号链接或目录联接路径。");
  EXPECT_EQ(remove_attachment_turn_dir(root, kTurn).message(), "不支持符号链接或目录联接路径。");
  EXPECT_TRUE(fs::exists(elsewhere.path()));
}

TEST_F(Attachments, RemovingTurns) {
  std::string a = put("a.png", png);
  copy({a});
  ASSERT_TRUE(fs::exists(root / kTurn));
  EXPECT_TRUE(remove_attachment_turn_dir(root, kTurn).ok());
  EXPECT_FALSE(fs::exists(root / kTurn));
  EXPECT_TRUE(remove_attachment_turn_dir(root, kTurn).ok());  // twice
  EXPECT_TRUE(remove_attachment_turn_dir(root, "11111111-2222-4333-8444-555555555555").ok());  // never made
  EXPECT_EQ(remove_attachment_turn_dir(root, "11111111-2222-4333-8444-55555555555A").message(),
            "附件轮次编号必须使用规范 UUID。");
  // What a turn folder should not hold goes with it, links removed and not followed.
  test::TempDir outside;
  // The witness file: it would vanish if removal followed the link planted two levels down in the
  // turn folder.
  ASSERT_TRUE(test::write_file(outside / "keep.txt", "x"));
  fs::create_directories(root / kTurn / "sub");
  ASSERT_TRUE(test::write_file(root / kTurn / "sub" / "f", "y"));
  ASSERT_EQ(::symlink(outside.path().c_str(), (root / kTurn / "sub" / "out").c_str()), 0);
  EXPECT_TRUE(remove_attachment_turn_dir(root, kTurn).ok());
  EXPECT_FALSE(fs::exists(root / kTurn));
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "x");
}

// Adds the text reader to the image fixture, keeping its temporary HOME, put and sample PNG. The
// purpose argument selects the limits: "assistant" and "skill" are accepted, "chat" is refused.
class DocumentText : public Attachments {
 protected:
  AttachmentText read(const std::string& path, const char* purpose = "assistant") {
    return read_attachment_text(path, purpose);
  }
};

TEST_F(DocumentText, UnsupportedAndInvalidPurpose) {
  // The file is never created, so getting the PDF message rather than a missing-file error shows
  // that the extension is judged before anything is opened, and without regard to case.
  auto pdf = read((src / "missing.PDF").string());
  EXPECT_EQ(pdf.status, "unsupported");
  EXPECT_EQ(pdf.reason, "当前不支持 PDF 文字或扫描识别，请提供 TXT、DOCX 或页面图片。");
  EXPECT_EQ(pdf.name, "missing.PDF");
  auto png_file = read(put("a.png", png));
  EXPECT_EQ(png_file.status, "unsupported");
  EXPECT_EQ(png_file.reason, "不支持此附件格式，请转换为文字、DOCX、XLSX 或图片。");
  auto chat = read(put("n.md", "# hi"), "chat");
  EXPECT_EQ(chat.status, "error");
  EXPECT_EQ(chat.reason, "读取用途无效。");
  EXPECT_EQ(json::write(chat).rfind("{\"path\":", 0), 0u);
}

TEST_F(DocumentText, CharacterAndFileLimits) {
  // The first character takes three bytes in UTF-8, so this is 24000 characters but 24002 bytes.
  // Being ready shows that the limit counts characters.
  std::string text_24000 = std::string("一") + std::string(23999, 'a');
  auto ready = read(put("ok.txt", text_24000));
  EXPECT_EQ(ready.status, "ready");
  EXPECT_FALSE(ready.truncated);
  EXPECT_EQ(ready.text, text_24000);
  // Character 24001 is dropped whole and the text before it is kept.
  auto partial = read(put("long.txt", text_24000 + "二"));
  EXPECT_EQ(partial.status, "partial");
  EXPECT_TRUE(partial.truncated);
  EXPECT_EQ(partial.text, text_24000);
  EXPECT_EQ(partial.reason, "附件文字超过约 24000 字，请删减或拆分");

  // Two limits apply in turn. A file of 2097152 bytes may be read but its text is cut, hence
  // partial; one byte more is an error with no text at all.
  auto two_mib = read(put("big.csv", std::string(2097152, 'b')));
  EXPECT_EQ(two_mib.status, "partial");
  auto over = read(put("bigger.csv", std::string(2097153, 'b')));
  EXPECT_EQ(over.status, "error");
  EXPECT_EQ(over.reason, "文件超过大小上限（2097152 字节）或不是普通文件。");
  EXPECT_EQ(over.text, "");
  auto skill_over = read(put("s.md", std::string(100001, 's')), "skill");
  EXPECT_EQ(skill_over.reason, "文件超过大小上限（100000 字节）或不是普通文件。");
  // 100000 characters come back whole, so the 24000 limit does not apply to this purpose.
  auto skill_full = read(put("s2.md", std::string(100000, 's')), "skill");
  EXPECT_EQ(skill_full.status, "ready");
  // A DOCX holds more text than its file size in the skill purpose's limit.
  std::string words;
  // 2000 paragraphs of 60 letters make 120000 characters, yet repetition lets the archive stay
  // under 100000 bytes. The file limit passes and the text limit has to act.
  for (int i = 0; i < 2000; ++i) words += "<w:p><w:r><w:t>" + std::string(60, 'w') + "</w:t></w:r></w:p>";
  std::string docx = test::make_docx(words);
  ASSERT_LT(docx.size(), 100000u);
  auto skill_docx = read(put("big.docx", docx), "skill");
  EXPECT_EQ(skill_docx.status, "partial");
  EXPECT_EQ(skill_docx.text.size(), 100000u);
}

TEST_F(DocumentText, ReadersAndTheirMessages) {
  auto docx = read(put("Brief.DOCX", test::make_docx("<w:p><w:r><w:t>一</w:t></w:r></w:p>")));
  EXPECT_EQ(docx.status, "ready");
  EXPECT_EQ(docx.text, "一\n");
  auto xlsx = read(put("t.xlsx", test::make_xlsx({{"S", R"(<c r="A1"><v>1</v></c>)"}})));
  EXPECT_EQ(xlsx.text, "\n工作表：S\nA1\t1\n");
  auto blank = read(put("b.docx", test::make_docx("<w:p/>")));
  EXPECT_EQ(blank.status, "error");
  EXPECT_EQ(blank.reason, "文档没有可读取正文；仅图片文档需要先识别文字。");
  // The explicit length keeps the zero byte and what follows; a plain literal would end after the
  // brace.
  auto binary = read(put("bin.json", std::string("{\0}", 3)));
  EXPECT_EQ(binary.reason, "文件含二进制内容，不能当作纯文本读取。");
  // An empty text file is ready with empty text, unlike the DOCX without body text above, which is
  // an error.
  auto empty = read(put("e.srt", ""));
  EXPECT_EQ(empty.status, "ready");
  EXPECT_EQ(empty.text, "");
  // FF FE is the little-endian UTF-16 byte order mark and 41 00 is the letter A; the mark is not
  // part of the text.
  auto utf16 = read(put("u.vtt", std::string("\xFF\xFE\x41\x00", 4)));
  EXPECT_EQ(utf16.text, "A");
}

TEST_F(DocumentText, SpecialFilesAreRefusedWithoutWaiting) {
  // mkfifo does not create parent folders, and this test never calls put.
  fs::create_directories(src);
  ASSERT_EQ(::mkfifo((src / "pipe.txt").c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here.
  auto fifo = read((src / "pipe.txt").string());
  EXPECT_EQ(fifo.status, "error");
  EXPECT_EQ(fifo.reason, "文件超过大小上限（2097152 字节）或不是普通文件。");
  fs::create_directories(src / "dir.md");
  EXPECT_EQ(read((src / "dir.md").string()).reason, "文件超过大小上限（2097152 字节）或不是普通文件。");
}

}  // namespace
}  // namespace lumidra::assistant_attachments
