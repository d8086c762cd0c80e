// upload_video_reference: media types and limits, the managed-media rule,
// the query encoding and the reply checks.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "tasks/upload.h"
#include "task_fixture.h"

namespace lumidra::tasks {
namespace {

using test::FakeReply;

// Exercises the upload of a reference file from both ends: the request that reaches the fake
// gateway and the text that the command returns. Tests put files under the fixture's home, script
// the gateway's reply where one is needed, and send everything through upload(). Refused files
// must leave the gateway's request count at zero. The size checks call the reading function
// directly, so they need neither a command nor a reply.
class UploadTest : public TaskFixture {
 protected:
  // Files have to lie in this folder to be accepted: the same kind of file written straight under
  // the home is refused in RefusedFilesSendNothing.
  std::string asset(const std::string& name, std::string_view bytes) {
    auto p = home / ".lumidra" / "assets" / name;
    EXPECT_TRUE(test::write_file(p, bytes));
    return p.string();
  }
  // The arguments are spliced into the JSON unescaped, so they must hold no quotes or backslashes.
  // The spaces around the default model test trimming: " v1 " must arrive as model=v1.
  lib::CallOutcome upload(const std::string& path, const std::string& type, const std::string& model = " v1 ") {
    return run("upload_video_reference",
               R"({"model":")" + model + R"(","path":")" + path + R"(","mediaType":")" + type + "\"}");
  }
};

TEST_F(UploadTest, SendsTheBytesWithTheEncodedQuery) {
  fake.script("POST /v1/media/upload", {FakeReply::json(200, R"({"assetId":"a1","type":"video","size":4})")});
  // The length is given because the bytes start with NUL; without it the string would be empty.
  const std::string path = asset("my clip 雪~.mp4", std::string("\0\1\2\3", 4));
  auto out = upload(path, "video");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, R"({"assetId":"a1","type":"video","size":4,"durationMs":null})");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Form-style encoding: the space becomes "+", 雪 becomes its three UTF-8 bytes %E9%9B%AA, and
  // even "~" is escaped as %7E.
  EXPECT_EQ(requests[0].query, "model=v1&type=video&filename=my+clip+%E9%9B%AA%7E.mp4");
  EXPECT_EQ(requests[0].body, std::string("\0\1\2\3", 4));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(requests[0].header("Idempotency-Key"));
}

TEST_F(UploadTest, RefusedFilesSendNothing) {
  const std::string image = asset("a.png", "png!");
  const std::string empty = asset("empty.png", "");
  std::filesystem::create_directories(home / ".lumidra" / "assets" / "dir");
  const std::string outside = (home / "elsewhere.png").string();
  ASSERT_TRUE(test::write_file(outside, "png!"));
  const std::string link = (home / ".lumidra" / "assets" / "link.png").string();
  // The link lies inside the folder and its target outside, yet the message expected is the one
  // about links, not the one for foreign files.
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  struct Case {
    std::string path, type, message;
  } cases[] = {
      {image, "Video", "不支持的参考文件类型。"},
      {image, "image ", "不支持的参考文件类型。"},
      {empty, "image", "参考文件必须为不超过 30 MB 的非空文件。"},
      {(home / ".lumidra" / "assets" / "dir").string(), "video", "参考文件必须为不超过 50 MB 的非空文件。"},
      {outside, "image", "只能使用已导入或已生成的本地素材。"},
      {(home / ".lumidra" / "assets" / "missing.png").string(), "image",
       "读取参考文件失败：No such file or directory (os error 2)"},
      {link, "image", "不支持符号链接或目录联接路径。"},
      {"assets/a.png", "image", "路径必须是绝对路径且不能包含上级目录。"},
      {(home / ".lumidra" / "assets" / ".." / "assets" / "a.png").string(), "image",
       "路径必须是绝对路径且不能包含上级目录。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.type);
    EXPECT_EQ(upload(c.path, c.type).text, c.message);
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(UploadTest, SizeLimitsAreExact) {
  // 31457280 is 30 * 1024 * 1024: a file of exactly that size passes and one byte more is refused.
  const std::string at_limit = asset("a.bin", std::string(31457280, 'a'));
  EXPECT_TRUE(read_reference_file(at_limit, "audio", 31457280).ok());
  const std::string over = asset("b.bin", std::string(31457281, 'b'));
  EXPECT_EQ(read_reference_file(over, "image", 31457280).message(), "参考文件必须为不超过 30 MB 的非空文件。");
  // The limit passed is still 30 MB, but the message says 50 because its wording follows the media
  // type.
  EXPECT_EQ(read_reference_file(over, "video", 31457280).message(), "参考文件必须为不超过 50 MB 的非空文件。");
  EXPECT_EQ(*reference_upload_limit("video"), 52428800u);
  EXPECT_EQ(*reference_upload_limit("audio"), 31457280u);
}

TEST_F(UploadTest, ReplyChecks) {
  const std::string path = asset("v.mp4", "data");
  // The path is uploaded as a video, so a reply of type "image" is refused. A size of "4" in
  // quotes already fails the decoding, hence its different message.
  struct Case {
    int status;
    std::string body, message;
  } cases[] = {
      {200, R"({"assetId":"a","type":"image","size":4})", "上传响应无有效资产标识。"},
      {200, R"({"assetId":"","type":"video","size":4})", "上传响应无有效资产标识。"},
      {200, R"({"assetId":"a","type":"video","size":0})", "上传响应无有效资产标识。"},
      {200, R"({"assetId":"a","type":"video","size":"4"})", "解析上传响应失败：error decoding response body"},
      {413, R"({"error":{"code":"MEDIA_UPLOAD_TOO_LARGE"}})",
       R"(上传参考文件返回 HTTP 413 Payload Too Large：{"error":{"code":"MEDIA_UPLOAD_TOO_LARGE"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeReply reply = FakeReply::json(c.status, c.body);
    reply.headers = {{"Retry-After", "9"}};
    fake.script("POST /v1/media/upload", {reply});
    EXPECT_EQ(upload(path, "video").text, c.message);
  }
  fake.script("POST /v1/media/upload", {FakeReply::json(200, R"({"assetId":"a","type":"video","size":4,"durationMs":1500})")});
  EXPECT_EQ(upload(path, "video").text, R"({"assetId":"a","type":"video","size":4,"durationMs":1500})");
}

}  // namespace
}  // namespace lumidra::tasks
