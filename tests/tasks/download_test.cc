// Result downloads against the fake gateway: names, formats, the replace
// under the lock, the refusals and their messages, and no partial file left
// behind by any refusal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/sha256.h"
#include "support/files.h"
#include "tasks/download.h"
#include "tasks/result_files.h"
#include "task_fixture.h"

namespace lumidra::tasks {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;

// Upper case here and lower case in kItemPath: a scripted gateway reply is matched only if the
// download lowers the id in its request path. File names use the fingerprint of the id as written
// here.
constexpr const char* kTaskId = "9B2E6F4A-3C1D-4E5F-8A7B-6C5D4E3F2A1B";
const std::string kItemPath = "/v1/tasks/9b2e6f4a-3c1d-4e5f-8a7b-6c5d4e3f2a1b/items/0/";

// The eight-byte PNG signature and then filler, so the body is 8 + extra bytes long. The size
// limit test counts on that sum.
std::string png(std::size_t extra = 16) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(extra, 'p'); }
std::string jpeg() { return std::string("\xFF\xD8\xFF\xE0", 4) + std::string(16, 'j'); }
// The first four bytes are a big-endian box size, 0x18 = 24, given with an explicit length because
// they begin with NULs. "ftyp" and the brand "isom" follow, which makes 12 bytes before the
// filler; a smaller size would cut into them.
std::string mp4(std::size_t size = 64) {
  std::string body = std::string("\0\0\0\x18", 4) + "ftypisom";
  body.resize(size, 'v');
  return body;
}

FakeReply bytes(int status, std::string body, std::string type) {
  FakeReply r = FakeReply::text(status, std::move(body), std::move(type));
  return r;
}

// Adds a preview hook that admits every path and records it, so tests can see which files were
// announced. The hook locks mu because the concurrent test downloads on two threads.
class DownloadTest : public TaskFixture {
 protected:
  DownloadTest() {
    services.authorize_preview = [this](const std::string& path) -> Status {
      std::lock_guard lock(mu);
      admitted.push_back(path);
      return ok_status();
    };
  }
  fs::path out() const { return home / "out"; }
  // The image name without its extension, for item 0 only. Videos put "video_" before the
  // fingerprint.
  std::string base_name() const { return "lumidra_" + task_fingerprint(kTaskId) + "_0"; }
  test::DirSnapshot files() const { return test::snapshot_dir(out()); }

  std::mutex mu;
  std::vector<std::string> admitted;
};

TEST_F(DownloadTest, Fingerprint) {
  // SHA-256 of the id exactly as received, first 12 bytes.
  EXPECT_EQ(task_fingerprint(kTaskId), sha256_hex(kTaskId).substr(0, 24));
  // The fingerprint does not trim the id, unlike the address builder below, so an id with a stray
  // blank gives another file name.
  EXPECT_NE(task_fingerprint(" t"), task_fingerprint("t"));
  // Blanks around the address and the id are trimmed, the trailing slashes dropped and the id put
  // in lower case.
  EXPECT_EQ(*build_result_item_url(" https://gw.example.com/// ", " 9B2E6F4A-3C1D-4E5F-8A7B-6C5D4E3F2A1B ", 3, "image"),
            "https://gw.example.com/v1/tasks/9b2e6f4a-3c1d-4e5f-8a7b-6c5d4e3f2a1b/items/3/image");
  // A blank gateway address is not an error: the result is ok and holds an empty optional. The
  // malformed addresses below give an error with a message instead.
  EXPECT_FALSE(build_result_item_url("  ", "x", 0, "image")->has_value());
  EXPECT_EQ(build_result_item_url("https://u:p@gw.example.com", kTaskId, 0, "image").message(), "结果下载服务地址无效。");
  EXPECT_EQ(build_result_item_url("https://gw.example.com?q", kTaskId, 0, "image").message(), "结果下载服务地址无效。");
  EXPECT_EQ(build_result_item_url("http://gw.example.com", kTaskId, 0, "image").message(),
            "地址必须使用 HTTPS，已阻止以防密钥泄露或内容篡改。");
  EXPECT_EQ(build_result_item_url("https://gw.example.com", "../x", 0, "image").message(), "结果任务号无效。");
}

TEST_F(DownloadTest, ImageFromTheGatewayReplacesTheOtherFormat) {
  // The two replies are served in order. The second is a PNG labelled text/plain, so its .png name
  // can only come from the leading bytes, not from the declared type.
  fake.script("GET " + kItemPath + "image", {bytes(200, jpeg(), "image/jpeg"), bytes(200, png(), "text/plain")});
  auto first = download_task_image(services, config, "https://ignored.example/x", kTaskId, 0);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(*first, (out() / (base_name() + ".jpg")).string());
  auto second = download_task_image(services, config, "", kTaskId, 0);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(*second, (out() / (base_name() + ".png")).string());
  // The .jpg of the first download must be gone: an image item keeps one file, whatever format
  // arrived last.
  test::DirSnapshot expected{{base_name() + ".png", {test::EntryType::kFile, png()}}};
  EXPECT_EQ(files(), expected);
  // Each saved path went to authorize_preview once, in the order of the downloads.
  EXPECT_EQ(admitted, (std::vector<std::string>{*first, *second}));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
}

TEST_F(DownloadTest, TwoConcurrentDownloadsOfOneItemLeaveOneFile) {
  // A body of 1 MiB and a delay of 50 ms make the two downloads likely to overlap. The single
  // scripted reply answers both requests.
  FakeReply slow = bytes(200, png(1 << 20), "image/png");
  slow.delay = std::chrono::milliseconds(50);
  fake.script("GET " + kItemPath + "image", {slow});
  // Both start as errors so that each thread has a result to assign; they are read only after the
  // joins.
  Result<std::string> a = make_error(""), b = make_error("");
  std::thread t1([&] { a = download_task_image(services, config, "", kTaskId, 0); });
  std::thread t2([&] { b = download_task_image(services, config, "", kTaskId, 0); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok()) << a.message();
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(*a, *b);
  test::DirSnapshot expected{{base_name() + ".png", {test::EntryType::kFile, png(1 << 20)}}};
  EXPECT_EQ(files(), expected);
}

TEST_F(DownloadTest, ImageRefusalsFromTheGateway) {
  // A result saved earlier must survive every refusal below. The snapshot compares its bytes, so a
  // truncated or replaced file would show up too.
  ASSERT_TRUE(test::write_file(out() / (base_name() + ".jpg"), jpeg()));
  const auto before = files();
  // From the gateway only status 200 counts: a 201 carrying a valid PNG is refused and a 302 is
  // not followed. The 200 cases fail on their bytes: a GIF, a signature cut after four bytes, and
  // a BMP.
  struct Case {
    FakeReply reply;
    std::string message;
  } cases[] = {
      {bytes(404, "missing", "text/plain"), "原任务图片暂时无法下载，请稍后重试下载。"},
      {bytes(302, "", "text/plain"), "原任务图片暂时无法下载，请稍后重试下载。"},
      {bytes(201, png(), "image/png"), "原任务图片暂时无法下载，请稍后重试下载。"},
      {bytes(429, "busy", "text/plain"), "下载服务繁忙，请稍后重试下载。"},
      {bytes(401, "", "text/plain"), std::string(kCredentialRefusedMessage)},
      {bytes(403, "", "text/plain"), std::string(kCredentialRefusedMessage)},
      {bytes(200, "GIF", "image/gif"), "下载内容不是支持的图片，已拒绝保存。"},
      {bytes(200, "\x89PNG", "image/png"), "下载内容不是支持的图片，已拒绝保存。"},
      {bytes(200, "BM not supported", "image/bmp"), "下载内容不是支持的图片，已拒绝保存。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.script("GET " + kItemPath + "image", {c.reply});
    EXPECT_EQ(download_task_image(services, config, "", kTaskId, 0).message(), c.message);
    EXPECT_EQ(files(), before);
  }
  // The 401/403 text reads as neither "never available" nor "busy".
  for (const char* marker : {"HTTP 404", "HTTP 410", "404 Not Found", "410 Gone", "下载服务繁忙", "HTTP 429", "tok"})
    EXPECT_EQ(std::string(kCredentialRefusedMessage).find(marker), std::string::npos);
}

TEST_F(DownloadTest, ImageSizeLimit) {
  // The limit is inclusive. png(1024 - 8) is 8 + 1016 = 1024 bytes and is saved, while png(1024 -
  // 7) is 1025 bytes and is refused.
  services.limits.image_bytes = 1024;
  fake.script("GET " + kItemPath + "image", {bytes(200, png(1024 - 8), "image/png")});
  EXPECT_TRUE(download_task_image(services, config, "", kTaskId, 0).ok());
  // Clears the file saved above, so the empty folder at the end speaks for the refusals alone.
  fs::remove_all(out());
  fake.script("GET " + kItemPath + "image", {bytes(200, png(1024 - 7), "image/png")});
  EXPECT_EQ(download_task_image(services, config, "", kTaskId, 0).message(), "图片超过下载大小上限，已停止。");
  // A chunked reply carries no Content-Length, so the limit has to be applied to the bytes as they
  // are read.
  FakeReply chunked = bytes(200, png(4096), "image/png");
  chunked.chunked = true;
  fake.script("GET " + kItemPath + "image", {chunked});
  EXPECT_EQ(download_task_image(services, config, "", kTaskId, 0).message(), "图片超过下载大小上限，已停止。");
  // 500 bytes are declared and 108 are sent. Both numbers are under the limit, so the error is
  // about the incomplete read and not about size.
  FakeReply cut = bytes(200, png(100), "image/png");
  cut.declared_length = 500;
  fake.script("GET " + kItemPath + "image", {cut});
  EXPECT_EQ(download_task_image(services, config, "", kTaskId, 0).message(), "读取图片响应失败。");
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadTest, OutputDirectoryMustBeAbsolute) {
  fake.script("GET " + kItemPath + "image", {bytes(200, png(), "image/png")});
  fake.script("GET " + kItemPath + "video", {bytes(200, mp4(), "video/mp4")});
  // Empty, blank and relative folders. The scripted replies are good ones, so the refusal can come
  // only from the folder setting.
  for (const char* dir : {"", "  ", "relative/out"}) {
    SCOPED_TRACE(dir);
    config.output_dir = dir;
    EXPECT_EQ(download_task_image(services, config, "", kTaskId, 0).message(), "图片输出目录无效。");
    EXPECT_EQ(download_task_video(services, config, "", kTaskId, 0).message(), "视频输出目录无效。");
  }
  // An absolute folder that does not exist yet is created together with its missing parents.
  config.output_dir = (home / "deep" / "er" / "out").string();
  EXPECT_TRUE(download_task_image(services, config, "", kTaskId, 0).ok());
  EXPECT_TRUE(fs::is_regular_file(home / "deep" / "er" / "out" / (base_name() + ".png")));
}

TEST_F(DownloadTest, PassedInAddressFollowsCheckedRedirects) {
  // With no gateway address configured, the address passed in is the one downloaded.
  config.backend_url = "";
  // The chain is a relative Location on the same host, then an absolute one to another host, then
  // the image. That covers both ways of resolving the header.
  fake.script("GET /r1", {[] { FakeReply r = bytes(302, "", "text/plain"); r.headers = {{"Location", "/r2"}}; return r; }()});
  fake.script("GET /r2", {[] { FakeReply r = bytes(301, "", "text/plain"); r.headers = {{"Location", "https://downloads.example.net/r3"}}; return r; }()});
  // A GIF with no Content-Type is accepted here, although the gateway path refuses GIFs. The task
  // id need not be a UUID on this path either.
  fake.script("GET /r3", {bytes(200, "GIF", "")});
  auto out = download_task_image(services, config, "https://dl.example.net/r1", "any task", 2);
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(*out, (this->out() / ("lumidra_" + task_fingerprint("any task") + "_2.gif")).string());
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The gateway credential must not travel to an address that was passed in, on the first hop or
  // after a redirect.
  for (const auto& r : requests) EXPECT_FALSE(r.header("Authorization"));
  EXPECT_EQ(requests[2].sni, "downloads.example.net");

  // The bytes match no image format and no type is declared, so the message shows an empty
  // Content-Type.
  fake.script("GET /r3", {bytes(200, "nope", "")});
  EXPECT_EQ(download_task_image(services, config, "https://dl.example.net/r3", "t", 0).message(),
            "下载内容不是有效图片（Content-Type: ）。");
  fake.script("GET /r3", {bytes(404, "", "text/plain")});
  EXPECT_EQ(download_task_image(services, config, "https://dl.example.net/r3", "t", 0).message(),
            "下载图片失败，HTTP 404 Not Found");
}

TEST_F(DownloadTest, RedirectToALoopbackHostIsRefusedAndNeverContacted) {
  config.backend_url = "";
  // The redirect target looks like an ordinary host name and turns into loopback only when
  // resolved, so the check has to look at the resolved address.
  fake.resolver()->set("evil.example.net", {"127.0.0.1"});
  // This name resolves to an address that is not loopback, which leaves the http scheme as the
  // reason for the second refusal.
  fake.resolver()->set("plain.example.net", {"203.0.113.20"});
  FakeReply to_loopback = bytes(302, "", "text/plain");
  to_loopback.headers = {{"Location", "https://evil.example.net/steal"}};
  FakeReply to_http = bytes(307, "", "text/plain");
  to_http.headers = {{"Location", "http://plain.example.net/x"}};
  FakeReply no_location = bytes(303, "", "text/plain");
  fake.script("GET /a", {to_loopback});
  fake.script("GET /b", {to_http});
  fake.script("GET /c", {no_location});
  EXPECT_EQ(download_task_image(services, config, "https://dl.example.net/a", "t", 0).message(),
            "下载地址指向内网/本机，已阻止。");
  EXPECT_EQ(download_task_video(services, config, "https://dl.example.net/a", "t", 0).message(),
            "下载地址指向内网/本机，已阻止。");
  EXPECT_EQ(download_task_image(services, config, "https://dl.example.net/b", "t", 0).message(),
            "地址必须使用 HTTPS，已阻止以防密钥泄露或内容篡改。");
  EXPECT_EQ(download_task_image(services, config, "https://dl.example.net/c", "t", 0).message(),
            "重定向缺少 Location 头");
  // An error message alone would not prove that the host was left alone. The peers show that no
  // connection went to loopback, and the recorded requests show that none named the refused host.
  for (const auto& peer : fake.addresses()->peers()) EXPECT_NE(peer.ip.to_string(), "127.0.0.1");
  for (const auto& r : fake.requests()) EXPECT_NE(r.sni, "evil.example.net");
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadTest, SixthRedirectEndsTheDownload) {
  config.backend_url = "";
  FakeReply loop = bytes(302, "", "text/plain");
  loop.headers = {{"Location", "/loop"}};
  fake.script("GET /loop", {loop});
  EXPECT_EQ(download_task_image(services, config, "https://dl.example.net/loop", "t", 0).message(),
            "下载图片重定向次数过多（>5），已停止。HTTP 302");
  // The first request and five followed redirects make six; the redirect in the sixth reply is the
  // one that ends the download.
  EXPECT_EQ(fake.request_count(), 6u);
  // Resets the count so that the next six belong to the video download alone.
  fake.clear_requests();
  EXPECT_EQ(download_task_video(services, config, "https://dl.example.net/loop", "t", 0).message(),
            "下载视频重定向次数过多（>5），已停止。");
  EXPECT_EQ(fake.request_count(), 6u);
}

TEST_F(DownloadTest, VideoFromTheGateway) {
  // For gateway videos the declared type picks the extension: video/quicktime gives .mov and
  // video/mp4 gives .mp4, even though both bodies begin with the same bytes. The sizes, 64 and
  // 100, tell the two files apart.
  fake.script("GET " + kItemPath + "video", {bytes(200, mp4(), "video/quicktime"), bytes(200, mp4(100), "video/mp4")});
  auto mov = download_task_video(services, config, "", kTaskId, 0);
  ASSERT_TRUE(mov.ok()) << mov.message();
  auto mp = download_task_video(services, config, "", kTaskId, 0);
  ASSERT_TRUE(mp.ok()) << mp.message();
  const std::string name = "lumidra_video_" + task_fingerprint(kTaskId) + "_0";
  // The other extension stays.
  test::DirSnapshot expected{{name + ".mov", {test::EntryType::kFile, mp4()}},
                             {name + ".mp4", {test::EntryType::kFile, mp4(100)}}};
  EXPECT_EQ(files(), expected);
  EXPECT_EQ(admitted.size(), 2u);
}

TEST_F(DownloadTest, VideoRefusalsLeaveNoFile) {
  services.limits.video_bytes = 4096;
  // Only 100 bytes are sent but 4097 are declared, one above the limit, so the refusal must come
  // from the declared length.
  FakeReply over = bytes(200, mp4(100), "video/mp4");
  over.declared_length = 4097;
  FakeReply cut = bytes(200, mp4(100), "video/mp4");
  cut.declared_length = 2000;
  // The opposite case: with no declared length, the limit of 4096 has to be noticed while the 8192
  // bytes arrive.
  FakeReply endless = bytes(200, mp4(8192), "video/mp4");
  endless.chunked = true;
  // The gateway's type must match exactly, so "video/MP4" and a codecs parameter are refused even
  // with valid bytes. The next three have a good type but bodies that are cut inside "ftyp",
  // filled with other bytes, or empty.
  struct Case {
    FakeReply reply;
    std::string message;
  } cases[] = {
      {bytes(200, mp4(), "video/MP4"), "下载内容不是支持的视频，已拒绝保存。"},
      {bytes(200, mp4(), "video/mp4; codecs=avc1"), "下载内容不是支持的视频，已拒绝保存。"},
      {bytes(200, mp4(), "application/octet-stream"), "下载内容不是支持的视频，已拒绝保存。"},
      {bytes(200, mp4().substr(0, 7), "video/mp4"), "下载内容不是完整有效的 MP4/MOV 视频，已拒绝保存。"},
      {bytes(200, std::string(64, 'x'), "video/mp4"), "下载内容不是完整有效的 MP4/MOV 视频，已拒绝保存。"},
      {bytes(200, "", "video/mp4"), "下载内容不是完整有效的 MP4/MOV 视频，已拒绝保存。"},
      {over, "视频超过下载大小上限，已停止。"},
      {endless, "视频超过下载大小上限，已停止。"},
      {cut, "读取视频响应失败。"},
      {bytes(302, "", "text/plain"), "原任务视频暂时无法下载，请稍后重试下载。"},
      {bytes(404, "", "text/plain"), "原任务视频暂时无法下载，请稍后重试下载。"},
      {bytes(429, "", "text/plain"), "下载服务繁忙，请稍后重试下载。"},
      {bytes(403, "", "text/plain"), std::string(kCredentialRefusedMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + c.reply.content_type);
    fake.script("GET " + kItemPath + "video", {c.reply});
    EXPECT_EQ(download_task_video(services, config, "", kTaskId, 0).message(), c.message);
    EXPECT_TRUE(files().empty());
  }
  // Exactly 4096 bytes are still saved, so the limit is inclusive for videos too.
  fake.script("GET " + kItemPath + "video", {bytes(200, mp4(4096), "video/mp4")});
  EXPECT_TRUE(download_task_video(services, config, "", kTaskId, 0).ok());
}

// A download killed mid-way leaves its ".part" file in the user's folder; the
// next process's first download there removes it (the next start is dated
// an hour later rather than waited for), and nothing else of the folder.
TEST_F(DownloadTest, AKilledVideoDownloadsFileGoesWithTheNextProcesssFirstDownload) {
  fs::create_directories(out());
  // The writer runs in a child process because SIGKILL lets no destructor run, which is how a part
  // file gets left behind. If the write fails, _exit(1) ends the child without running the
  // parent's test teardown, and WIFSIGNALED then fails the test.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<VideoWriter> writer = VideoWriter::open(out() / "clip.mp4", std::nullopt, 1 << 30);
    if (writer.ok() && writer->write(std::string(2 << 20, 'v')).ok()) ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<fs::path> parts;
  for (const auto& e : fs::directory_iterator(out())) parts.push_back(e.path());
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(is_part_file_name(parts[0].filename().string())) << parts[0];
  ASSERT_TRUE(test::write_file(out() / "holiday.mp4.part", "the user's"));
  // Has the shape of a part file name, a target name followed by a UUID and ".part", but keeps its
  // current date.
  const std::string fresh = "clip.mp4.5b1f0c6e-1d2a-4b3c-8d4e-9f0a1b2c3d4e.part";
  // The leftover and the user's file both get the old date. The user's file therefore survives
  // because of its name, and the fresh part file because of its date.
  const auto hour_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(1));
  const timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
  for (const fs::path& p : {parts[0], out() / "holiday.mp4.part"})
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  ASSERT_TRUE(test::write_file(out() / fresh, "this process's"));

  fake.script("GET " + kItemPath + "video", {bytes(200, mp4(), "video/mp4")});
  ASSERT_TRUE(download_task_video(services, config, "", kTaskId, 0).ok());
  EXPECT_FALSE(fs::exists(parts[0]));
  EXPECT_TRUE(fs::exists(out() / "holiday.mp4.part"));
  EXPECT_TRUE(fs::exists(out() / fresh));
}

TEST_F(DownloadTest, VideoLimitIsExact) {
  services.limits.video_bytes = 3u << 20;
  // total_length sets the size of the served video, although the scripted body is only 16 bytes.
  // The stored file size below confirms it.
  auto serve = [&](std::uint64_t total, bool chunked) {
    FakeReply reply = bytes(200, mp4(16), "video/mp4");
    reply.total_length = total;
    reply.chunked = chunked;
    fake.script("GET " + kItemPath + "video", {reply});
  };
  // Runs once with a declared length and once chunked, so both ways of applying the limit are
  // tried at 3 MiB = 3145728 bytes and at one byte more.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    serve(services.limits.video_bytes, chunked);
    auto stored = download_task_video(services, config, "", kTaskId, 0);
    ASSERT_TRUE(stored.ok()) << stored.message();
    EXPECT_EQ(fs::file_size(*stored), services.limits.video_bytes);
    fs::remove_all(out());
    serve(services.limits.video_bytes + 1, chunked);
    EXPECT_EQ(download_task_video(services, config, "", kTaskId, 0).message(), "视频超过下载大小上限，已停止。");
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(DownloadTest, VideoFromAPassedInAddress) {
  config.backend_url = "";
  // The generic type says nothing about the format, so the extension in the address decides, in
  // any letter case.
  fake.script("GET /clip.MoV", {bytes(200, mp4(), "application/octet-stream")});
  // Here the declared type wins over the .mp4 in the address. Letter case and parameters are
  // ignored, unlike on the gateway path.
  fake.script("GET /clip.mp4", {bytes(200, mp4(), "Video/QuickTime; x=1")});
  // Neither the type nor the address names one of the two formats, so the file falls back to .mp4.
  fake.script("GET /plain", {bytes(200, mp4(), "video/webm")});
  fake.script("GET /text", {bytes(200, mp4(), "text/html")});
  auto mov = download_task_video(services, config, "https://dl.example.net/clip.MoV", "t", 0);
  ASSERT_TRUE(mov.ok()) << mov.message();
  EXPECT_TRUE(mov->ends_with(".mov"));
  auto quicktime = download_task_video(services, config, "https://dl.example.net/clip.mp4", "t", 0);
  ASSERT_TRUE(quicktime.ok());
  EXPECT_TRUE(quicktime->ends_with(".mov"));
  auto plain1 = download_task_video(services, config, "https://dl.example.net/plain", "t", 0);
  auto plain2 = download_task_video(services, config, "https://dl.example.net/plain", "t", 0);
  ASSERT_TRUE(plain1.ok() && plain2.ok());
  EXPECT_TRUE(plain1->ends_with(".mp4"));
  // The same address, task and index give two different names, so a repeated download from a
  // passed-in address does not replace the earlier file.
  EXPECT_NE(*plain1, *plain2);
  // Two .mov files and two .mp4 files; the refused text/html reply below must not add a fifth.
  EXPECT_EQ(files().size(), 4u);
  EXPECT_EQ(download_task_video(services, config, "https://dl.example.net/text", "t", 0).message(),
            "下载内容不是视频，已拒绝保存。");
  EXPECT_EQ(files().size(), 4u);
}

}  // namespace
}  // namespace lumidra::tasks
