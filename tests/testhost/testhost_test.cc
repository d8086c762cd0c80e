// The test host's fixed interface, checked from outside as other checks use it.
#include <httplib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "imaging/encode.h"
#include "lib/embedded_assets.h"
#include "fake_gateway/fake_process.h"
#include "json/value.h"
#include "fake_eagle/fake_eagle.h"
#include "fake_release/fake_release.h"
#include "testhost/host_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra {
namespace {

// Gives each test a fresh home directory, which is where its host keeps its data. The directory is
// a fixture member while the hosts are locals of the test bodies, so a host is destroyed before
// the directory under it. Files a test wants present at start-up are written to home before the
// TestHost is constructed.
class TestHostTest : public ::testing::Test {
 protected:
  test::TempDir home;
};

TEST_F(TestHostTest, ListensPrintsItsKeyAndStopsOnSigterm) {
  TestHost host(home.path());
  // A positive port means the host came up. The check must be an ASSERT, because the later steps
  // need a listening server, and the first line the host printed is shown as the reason when it
  // did not.
  ASSERT_GT(host.port, 0) << host.first_line;
  // The same start-up chores as the app: the launch record is in the data directory.
  EXPECT_TRUE(std::filesystem::exists(home / ".lumidra/desktop-launch.json"));
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(TestHostTest, TheKeyIsRequiredAndAnUnknownCommandIsNamed) {
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  std::string wrong_key = host.key;
  // Changes one character and keeps the length: a key starting with 'x' gets 'y', any other start
  // gets 'x', so the result can never equal the real key. This needs a non-empty key.
  wrong_key[0] = wrong_key[0] == 'x' ? 'y' : 'x';
  auto wrong = host.invoke("get_app_config", "{}", wrong_key);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  auto none = host.client().Post("/invoke/get_app_config", "{}", "application/json");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 403);
  // A command failure travels inside the answer: the status stays 200 and "ok" is false. Only the
  // missing or wrong key above is told by the HTTP status.
  auto unknown = host.invoke("no_such_command", "{}", host.key);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200);
  EXPECT_EQ(unknown->body, R"({"ok":false,"error":"command no_such_command not found"})");
  // %3A is ':' and %7C is '|', so the path names plugin:window|hide. The error text shows the
  // decoded name, and its wording differs from the one for a command that does not exist.
  auto refused = host.invoke("plugin%3Awindow%7Chide", "{}", host.key);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, R"({"ok":false,"error":"plugin:window|hide not allowed"})");
  auto show = host.invoke("plugin%3Awindow%7Cshow", "{}", host.key);
  ASSERT_TRUE(show);
  EXPECT_EQ(show->body, R"({"ok":true,"value":null})");
}

TEST_F(TestHostTest, TheHostHeaderMustNameTheServer) {
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  auto c = host.client();
  // The port is the right one, so the host name alone causes the refusal. The plain request below
  // uses the same client and path with the default Host header and is served.
  auto bad = c.Get("/", {{"Host", "evil.example:" + std::to_string(host.port)}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The page is filled in when served: the policy header carries a nonce for styles, and the
  // placeholder for it must no longer be in the body. A placeholder left behind would not match
  // the header, and the browser would block the inline styles.
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("style-src 'self' 'nonce-"), std::string::npos);
  EXPECT_EQ(page->body.find("__LUMIDRA_STYLE_NONCE__"), std::string::npos);
}

TEST_F(TestHostTest, AssetScopeAndRanges) {
  ASSERT_TRUE(test::write_file(home / ".lumidra/assets/a.bin", "0123456789"));
  // The file exists and lies in the same home directory, just not under .lumidra/assets, so the
  // 403 below comes from its place and not from a missing file.
  ASSERT_TRUE(test::write_file(home / "outside.bin", "secret"));
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  auto c = host.client();
  std::string inside = encode((home / ".lumidra/assets/a.bin").string());
  // Both ends of a byte range are inclusive and count from zero: 2-4 of "0123456789" is "234",
  // sent with status 206 for partial content.
  auto part = c.Get(("/asset/" + inside).c_str(), {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "234");
  std::string outside = encode((home / "outside.bin").string());
  auto refused = c.Get(("/asset/" + outside).c_str());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

// A name holding "%" is decoded once: "100%25 done" is not "100% done".
TEST_F(TestHostTest, AssetNamesWithPercentAreTheirOwnFiles) {
  const std::filesystem::path assets = home / ".lumidra/assets";
  ASSERT_TRUE(test::write_file(assets / "100%25 done/x.bin", "literal"));
  ASSERT_TRUE(test::write_file(assets / "100% done/x.bin", "percent"));
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  auto c = host.client();
  // The two bodies differ so that a mix-up shows. Escaped for the URL, the first folder starts
  // "100%2525"; one decoding gives "100%25 done", a second would give "100% done" and fetch
  // "percent" instead of "literal".
  for (const auto& [folder, body] : std::vector<std::pair<std::string, std::string>>{
           {"100%25 done", "literal"}, {"100% done", "percent"}}) {
    auto r = c.Get(("/asset/" + encode((assets / folder / "x.bin").string())).c_str());
    ASSERT_TRUE(r) << folder;
    EXPECT_EQ(r->status, 200) << folder;
    EXPECT_EQ(r->body, body) << folder;
  }
  // Escapes the window's asset scheme refuses are refused here too.
  for (std::string bad : {"%zz", "a%00b", "%2"}) {
    auto r = c.Get(("/asset/" + encode(assets.string()) + "%2F" + bad).c_str());
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 403) << bad;
  }
}

// Embedded text goes to a browser in its stored brotli form; pages, which get
// their nonces, and every command answer go out as they are.
TEST_F(TestHostTest, StoredBrotliForBrowsersAndUncompressedAnswers) {
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  auto c = host.client();
  // Keeps the client from unpacking replies, so the bodies and sizes compared below are the ones
  // that were sent.
  c.set_decompress(false);
  const httplib::Headers browser{{"Accept-Encoding", "gzip, deflate, br, zstd"}};
  auto page = c.Get("/", browser);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Encoding"), "");
  std::smatch m;
  // The script's file name is not written into the test but read from the page. The capture runs
  // from /assets/ to .js and cannot cross a closing quote.
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re"))) << page->body;
  const std::string script = m[1];

  // This uncompressed reply is the baseline: the cases below compare their body, size and content
  // type with it.
  auto plain = c.Get(script.c_str());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
  ASSERT_EQ(plain->status, 200);
  struct Case {
    std::string accept;
    std::string encoding;
  };
  // "BR;q=0.5" shows that the coding's name ignores case and that a non-zero weight accepts it.
  // "br;q=0" refuses brotli outright, and the gzip beside it does not lead to a gzip reply.
  // "brotli" is not the token "br", so it must not match by prefix.
  for (const Case& k : std::vector<Case>{{"gzip, deflate, br, zstd", "br"}, {"BR;q=0.5", "br"},
                                         {"br;q=0, gzip", ""}, {"gzip, deflate", ""}, {"brotli", ""}}) {
    auto r = c.Get(script.c_str(), {{"Accept-Encoding", k.accept}});
    ASSERT_TRUE(r) << k.accept;
    EXPECT_EQ(r->status, 200) << k.accept;
    EXPECT_EQ(r->get_header_value("Content-Encoding"), k.encoding) << k.accept;
    // Expected on the uncompressed replies too: a cache that stored one without Vary could hand it
    // to a client that asked for another coding.
    EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding") << k.accept;
    EXPECT_EQ(r->get_header_value("Content-Type"), plain->get_header_value("Content-Type")) << k.accept;
    if (k.encoding.empty()) {
      EXPECT_EQ(r->body, plain->body) << k.accept;
      continue;
    }
    EXPECT_LT(r->body.size(), plain->body.size());
    // A smaller body with the right header could still be damaged, so the received bytes are
    // wrapped as an embedded asset and unpacked with the library's own function. The unpacked size
    // comes from the baseline, and the result must equal the baseline byte for byte.
    lib::EmbeddedAsset sent{script, "", plain->body.size(), r->body, lib::Storage::brotli};
    auto decoded = lib::decompress_asset(sent);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_EQ(*decoded, plain->body);
  }

  // Posted directly instead of through host.invoke, because this request needs its own
  // Accept-Encoding and the client that does not unpack.
  auto answer = c.Post("/invoke/get_app_config", {{"X-Lumidra-Key", host.key}, {"Accept-Encoding", "br"}}, "{}",
                       "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get_header_value("Content-Encoding"), "");
  EXPECT_TRUE(answer->body.starts_with(R"({"ok":true,"value":{)")) << answer->body.substr(0, 40);
  auto window = c.Get("/__test__/window", {{"X-Lumidra-Key", host.key}, {"Accept-Encoding", "br"}});
  ASSERT_TRUE(window);
  EXPECT_EQ(window->get_header_value("Content-Encoding"), "");
  EXPECT_TRUE(window->body.starts_with(R"({"calls":)")) << window->body.substr(0, 40);
}

// The host's end of a connection sends each write at once (no Nagle delay
// behind the client's delayed acknowledgement): read from the host's own
// socket, copied out of its process.
TEST_F(TestHostTest, AcceptedSocketsSendWithoutDelay) {
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  // A plain socket instead of the HTTP client, because the test needs this connection's local port
  // to recognise its other end inside the host.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(host.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // One answered request: the host has accepted this connection and keeps it open.
  const std::string request = "GET /__test__/window HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port) +
                              "\r\nX-Lumidra-Key: " + host.key + "\r\n\r\n";
  ASSERT_EQ(::send(client.get(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char buf[4096];
  // Any part of the reply will do: it shows the connection was accepted and served. The content is
  // not checked here.
  ASSERT_GT(::recv(client.get(), buf, sizeof buf, 0), 0);
  sockaddr_in mine{};
  socklen_t n = sizeof mine;
  // The port the system picked for this end is the peer port that the host's accepted socket
  // reports. Both stay in network byte order, so they can be compared without conversion.
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&mine), &n), 0);

  // Called by number through syscall(). A failure returns -1, which UniqueFd treats as empty, and
  // errno is then printed.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, host.pid(), 0)));
  ASSERT_TRUE(pidfd) << std::strerror(errno);
  UniqueFd server_end;
  int refused = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(host.pid()) + "/fd")) {
    std::error_code ec;
    // Links in /proc/<pid>/fd read "socket:[inode]" for sockets. The host may close a descriptor
    // during the walk; with an error code the failed read gives an empty path, which is skipped,
    // where the other overload would throw.
    if (!std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) continue;
    // Copies one descriptor out of the host. The copy refers to the same socket, so the options
    // read from it are the host's own and not those of a new socket. Copies that do not match are
    // closed at the end of their round.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), std::stoi(e.path().filename()), 0)));
    if (!fd) {
      refused = errno;
      continue;
    }
    sockaddr_in peer{};
    // getpeername overwrites n with the length it stored, so it is set again for each socket.
    n = sizeof peer;
    // A listening socket has no peer and fails here. If the client's own port were 50000, the
    // wanted socket would be the one that reports 50000 as its peer.
    if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &n) == 0 && peer.sin_port == mine.sin_port) {
      server_end = std::move(fd);
      break;
    }
  }
  // Skips only when no match was found and the last refusal was a missing permission or a missing
  // system call. With any other cause the assertion below fails, so a real problem is not passed
  // over as a skip.
  if (!server_end && (refused == EPERM || refused == ENOSYS))
    GTEST_SKIP() << "this system does not lend another process's descriptors: " << std::strerror(refused);
  ASSERT_TRUE(server_end);
  int nodelay = 0;
  n = sizeof nodelay;
  ASSERT_EQ(::getsockopt(server_end.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &n), 0);
  EXPECT_EQ(nodelay, 1);
}

TEST_F(TestHostTest, EventsReachTheStream) {
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  // Guards received, which the reader thread appends to and the test thread inspects at the end.
  // The two flags are atomic because the loops read them without the lock.
  std::mutex mu;
  std::string received;
  std::atomic<bool> got = false, stop = false;
  // The search for "drop" starts at the first "enter". A stream that opened between the two events
  // of one drop would otherwise count as complete without the "enter" that the test checks. It
  // reads received, so the caller holds the lock.
  auto whole_drop = [&] {
    auto enter = received.find("\"type\":\"enter\"");
    return enter != std::string::npos && received.find("\"type\":\"drop\"", enter) != std::string::npos;
  };
  std::thread reader([&] {
    // Reconnects if the stream ends early; stops once a whole drop was seen.
    while (!got && !stop) {
      auto c = host.client();
      // Bounds the wait on a silent stream, so the loop can look at the flags again. While data
      // flows, the receiver ends the request itself by returning false.
      c.set_read_timeout(5, 0);
      c.Get(("/events?key=" + encode(host.key)).c_str(), [&](const char* data, size_t n) {
        std::lock_guard l(mu);
        received.append(data, n);
        if (whole_drop()) got = true;
        return !got.load() && !stop.load();
      });
    }
  });
  // A drop sent before the stream is open may not reach the reader, so drops are repeated until a
  // whole one was seen. 400 rounds with a 50 ms pause give up after about 20 seconds.
  for (int i = 0; i < 400 && !got; ++i) {
    auto r = host.client().Post("/__test__/drop", {{"X-Lumidra-Key", host.key}}, R"({"paths":["/tmp/a.png"]})",
                                "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  reader.join();
  std::lock_guard l(mu);
  EXPECT_TRUE(got);
  // The whole event is compared, including the "data: " prefix and the key order. The request gave
  // only paths, so the position is the default 0,0.
  EXPECT_NE(received.find(R"(data: {"event":"lumidra://file-drop","payload":{"paths":["/tmp/a.png"],"position":{"x":0,"y":0},"type":"enter"}})"),
            std::string::npos)
      << received;
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(TestHostTest, CloseRequestsWaitForThePagesAnswer) {
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  // Prefixes the name with the encoded "plugin:window|" and returns the raw body. A lost reply
  // becomes the text "no answer", which fails the comparison instead of reading through an empty
  // result.
  auto op = [&](const std::string& name, const std::string& body) {
    auto r = host.invoke("plugin%3Awindow%7C" + name, body, host.key);
    return r ? r->body : std::string("no answer");
  };
  // Asks the host afresh on each call, so every check sees the window after the step before it. A
  // lost or unreadable reply gives an empty object.
  auto state = [&] {
    auto r = host.client().Get("/__test__/window", {{"X-Lumidra-Key", host.key}});
    auto v = json::parse_bytes(r ? r->body : std::string());
    return v.ok() ? std::move(v).value() : json::Value::object();
  };
  auto close = [&] {
    auto r = host.client().Post("/__test__/close-request", {{"X-Lumidra-Key", host.key}}, "", "application/json");
    return r ? r->status : 0;
  };
  // The first request gets id 1 and stays pending until an answer with that id arrives.
  ASSERT_EQ(close(), 200);
  EXPECT_TRUE(state()["closePending"].as_bool());
  // Held by the page: the window stays, and the next request asks again.
  EXPECT_EQ(op("close_requested_answer", R"({"id":1,"prevent":true})"), R"({"ok":true,"value":null})");
  EXPECT_FALSE(state()["closePending"].as_bool());
  EXPECT_FALSE(state()["destroyed"].as_bool());
  // The window's own close command is a second way to ask. It reports success at once, while the
  // decision is still open under id 2.
  EXPECT_EQ(op("close", "{}"), R"({"ok":true,"value":null})");
  // An answer for another request changes nothing.
  op("close_requested_answer", R"({"id":1,"prevent":false})");
  EXPECT_FALSE(state()["destroyed"].as_bool());
  op("close_requested_answer", R"({"id":2,"prevent":false})");
  json::Value after = state();
  EXPECT_TRUE(after["destroyed"].as_bool());
  // The record keeps all three answers in order of arrival, including the late one for id 1 that
  // had no effect.
  EXPECT_EQ(json::to_compact(after["closeAnswers"]),
            R"([{"id":1,"prevent":true},{"id":1,"prevent":false},{"id":2,"prevent":false}])");
  EXPECT_EQ(op("show", "{}"), R"({"ok":false,"error":"window destroyed"})");
}

TEST_F(TestHostTest, ASecondCloseRequestWhileThePageDecidesCloses) {
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  // Nothing answers the first request, so it is still pending when the second arrives, and that
  // closes the window. In the test above the first was answered in between, so the second only
  // asked again.
  for (int i = 0; i < 2; ++i) {
    auto r = host.client().Post("/__test__/close-request", {{"X-Lumidra-Key", host.key}}, "", "application/json");
    ASSERT_TRUE(r);
  }
  auto r = host.client().Get("/__test__/window", {{"X-Lumidra-Key", host.key}});
  ASSERT_TRUE(r);
  auto v = json::parse_bytes(r->body);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)["destroyed"].as_bool());
}

// The project library as the interface drives it: every reply checked against
// the folders it leaves.
TEST_F(TestHostTest, ProjectLibraryRoundTrip) {
  namespace fs = std::filesystem;
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  const fs::path root = home / ".lumidra/projects";
  // Returns the parsed answer, or a null value when it cannot be parsed. The lambdas here use
  // EXPECT because ASSERT returns without a value and would not compile in a function that returns
  // one.
  auto call = [&](const std::string& name, const std::string& body) {
    auto r = host.invoke(name, body, host.key);
    EXPECT_TRUE(r) << name;
    auto v = json::parse_bytes(r ? r->body : "{}");
    EXPECT_TRUE(v.ok()) << name;
    return v.ok() ? *v : json::Value();
  };
  // For calls that must succeed: checks "ok" and unwraps "value". The error lambda below is its
  // counterpart for calls that must fail and returns the message.
  auto value = [&](const std::string& name, const std::string& body) {
    json::Value reply = call(name, body);
    EXPECT_TRUE(reply["ok"].as_bool()) << name << ": " << json::to_compact(reply);
    return reply["value"];
  };
  auto error = [&](const std::string& name, const std::string& body) {
    json::Value reply = call(name, body);
    EXPECT_FALSE(reply["ok"].as_bool()) << name;
    return std::string(reply["error"].as_string());
  };

  // The blanks around the name are trimmed before it is stored. A new project starts at revision
  // 1, the number the first save below has to present.
  json::Value a = value("create_local_project", R"({"name":" 甲 ","canvas":{"nodes":[]}})");
  json::Value b = value("create_local_project", R"({"name":"乙","canvas":{}})");
  const std::string ida(a["id"].as_string()), idb(b["id"].as_string());
  EXPECT_EQ(a["name"].as_string(), "甲");
  EXPECT_TRUE(fs::exists(root / ida / "project.json"));
  EXPECT_TRUE(fs::exists(root / idb / "project.json"));
  json::Value listed = value("list_local_projects", "{}");
  // The project created last becomes the active one.
  EXPECT_EQ(listed["activeProjectId"].as_string(), idb);
  EXPECT_EQ(listed["projects"].size(), 2u);

  // A save must name the revision it was based on. 1 matches, so the project moves to 2. The
  // canvas comes back with its keys sorted: z, a was sent and a, z is returned.
  json::Value saved =
      value("save_local_project", R"({"id":")" + ida + R"(","expectedRevision":1,"name":"甲","canvas":{"z":1,"a":2}})");
  EXPECT_EQ(saved["revision"].as_u64(), 2u);
  EXPECT_EQ(json::to_compact(saved["canvas"]), R"({"a":2,"z":1})");
  // These bytes are the reference for two later checks: a refused save must leave them alone, and
  // a trip through the trash must bring them back unchanged.
  const auto on_disk = test::read_file(root / ida / "project.json");
  // The same expected revision again is now stale: the message names the current version 2 and the
  // submitted 1.
  EXPECT_EQ(error("save_local_project", R"({"id":")" + ida + R"(","expectedRevision":1,"name":"甲","canvas":{}})"),
            "项目已在其他位置更新（当前版本 2，提交版本 1），已拒绝覆盖。");
  EXPECT_EQ(test::read_file(root / ida / "project.json"), on_disk);
  // A negative revision is rejected while the arguments are read, with a different error from the
  // conflict above. rfind with position 0 tests only that the message starts this way, leaving the
  // detail after the colon open.
  EXPECT_EQ(error("save_local_project", R"({"id":")" + ida + R"(","expectedRevision":-1,"name":"甲","canvas":{}})")
                .rfind("invalid args `expectedRevision` for command `save_local_project`: ", 0),
            0u);

  // Trashing also needs the current revision but does not raise it, so it is still 2 after the
  // restore. The folder moves to .trash/<id> inside the projects directory and gains a trash.json.
  json::Value trashed = value("trash_local_project", R"({"id":")" + ida + R"(","expectedRevision":2})");
  EXPECT_EQ(trashed["revision"].as_u64(), 2u);
  EXPECT_FALSE(fs::exists(root / ida));
  EXPECT_TRUE(fs::exists(root / ".trash" / ida / "trash.json"));
  EXPECT_EQ(value("list_local_project_trash", "{}").size(), 1u);
  EXPECT_EQ(error("get_local_project", R"({"id":")" + ida + R"("})"), "项目不存在。");

  json::Value restored = value("restore_local_project", R"({"id":")" + ida + R"("})");
  EXPECT_EQ(restored["revision"].as_u64(), 2u);
  EXPECT_EQ(test::read_file(root / ida / "project.json"), on_disk);
  EXPECT_FALSE(fs::exists(root / ".trash" / ida));

  // The second project was never saved, so its revision is still 1. It goes through the trash
  // first, and the permanent deletion then removes it from there.
  value("trash_local_project", R"({"id":")" + idb + R"(","expectedRevision":1})");
  EXPECT_TRUE(value("delete_local_project_permanently", R"({"id":")" + idb + R"("})").is_null());
  EXPECT_FALSE(fs::exists(root / ".trash" / idb));
  EXPECT_FALSE(fs::exists(root / idb));
  EXPECT_EQ(value("list_local_project_trash", "{}").size(), 0u);
  listed = value("list_local_projects", "{}");
  ASSERT_EQ(listed["projects"].size(), 1u);
  EXPECT_EQ(listed["projects"].at(0)->find("id")->as_string(), ida);
  EXPECT_TRUE(listed["activeProjectId"].is_null());  // the active one went to the trash
  // The permanent deletion just made adds no entry to this list.
  EXPECT_EQ(json::to_compact(value("list_deleted_local_project_ids", "{}")), "[]");
}

TEST_F(TestHostTest, TheWorkspaceLoadTurnsAnOlderCanvasIntoAProject) {
  // Written before the host starts, with a canvas that holds one node and no project folder beside
  // it.
  ASSERT_TRUE(test::write_file(home / ".lumidra/workspace.json", R"({"canvas":{"nodes":[{"id":"n"}]}})"));
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  auto load = host.invoke("get_workspace_data", "{}", host.key);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->body.find("workspaceWarning"), std::string::npos) << load->body;
  // Listed only after the load, whose effect on the project library is being checked.
  auto list = host.invoke("list_local_projects", "{}", host.key);
  ASSERT_TRUE(list);
  auto v = json::parse_bytes(list->body);
  ASSERT_TRUE(v.ok());
  json::Value index = (*v)["value"];
  EXPECT_TRUE(index["legacyWorkspaceMigrated"].as_bool());
  // The converted canvas gets a fixed id, not a random one, and becomes the active project.
  EXPECT_EQ(index["activeProjectId"].as_string(), "00000000-0000-4000-8000-000000000001");
  ASSERT_EQ(index["projects"].size(), 1u);
  EXPECT_EQ(index["projects"].at(0)->find("name")->as_string(), "恢复的项目");
}

// The update through the test host: the fake release host's manifest is
// verified with the keyring the test made, and a download streams its
// progress to /events.
TEST_F(TestHostTest, UpdateCheckAndDownloadAgainstTheFakeReleaseHost) {
  test::FakeReleaseHost release;
  std::string installer(300'000, 'x');
  release.publish("1.8.0", installer);
  {
    // The installer comes in 10 chunks of 30,000 bytes with a 40 ms delay set between them, about
    // 0.4 seconds in all, so the progress has time to stream while the download runs.
    test::FakeReply slow = test::FakeReply::text(200, installer, "application/octet-stream");
    slow.chunked = true;
    slow.chunk_size = 30'000;
    slow.chunk_delay = std::chrono::milliseconds(40);
    release.script_installer({slow});
  }
  // The keyring file has to exist before the host starts, since its path is one of the host's
  // arguments.
  ASSERT_TRUE(test::write_file(home / "keyring.json", release.signer.keyring()));
  TestHost host(home.path(), {"--release", "127.0.0.1:" + std::to_string(release.server.port()), "--release-ca",
                              release.server.ca_file(), "--release-keyring", (home / "keyring.json").string()});
  ASSERT_GT(host.port, 0) << host.first_line;
  auto check = host.invoke("check_app_update", "{}", host.key);
  ASSERT_TRUE(check);
  EXPECT_NE(check->body.find(R"("latestVersion":"1.8.0","updateAvailable":true)"), std::string::npos) << check->body;

  std::mutex mu;
  std::string received;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done) {
      auto c = host.client();
      c.set_read_timeout(5, 0);
      c.Get(("/events?key=" + encode(host.key)).c_str(), [&](const char* data, size_t n) {
        std::lock_guard l(mu);
        received.append(data, n);
        // Verifying is the last stage the test waits for. Once it is seen the receiver returns
        // false, which ends the request and then the loop.
        if (received.find(R"("verifying":true)") != std::string::npos) done = true;
        return !done.load();
      });
    }
  });
  // The stream is open once a test event comes through it.
  for (int i = 0; i < 200; ++i) {
    // Progress sent before the reader is connected could be missed, so the download must not start
    // until one of these pings has arrived.
    host.client().Post("/__test__/emit?event=ping", {{"X-Lumidra-Key", host.key}}, "1", "application/json");
    std::lock_guard l(mu);
    if (received.find("ping") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto download = host.invoke("download_app_update", "{}", host.key);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->body, R"({"ok":true,"value":"1.8.0"})");
  // The answer to the command and the event stream are separate connections, so the last event may
  // arrive after the answer. This waits up to 5 seconds for it (250 times 20 ms).
  for (int i = 0; i < 250 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  done = true;
  reader.join();
  std::lock_guard l(mu);
  EXPECT_NE(received.find(R"({"event":"app-update-progress","payload":{"downloaded":)"), std::string::npos) << received;
  // The final event reports the full 300,000 bytes as both downloaded and total. The check before
  // it accepts progress with any byte count.
  EXPECT_NE(received.find(R"({"event":"app-update-progress","payload":{"downloaded":300000,"total":300000,"verifying":true}})"),
            std::string::npos)
      << received;
  EXPECT_EQ(host.stop(), 0);
}

// The running version is the build's own (nothing injects it), the one the
// interface shows; a correctly signed release that is not strictly newer is
// no update, and its installer is never asked for.
TEST_F(TestHostTest, SignedReleasesNotNewerThanTheBuildAreRefusedWithoutADownload) {
  auto package = test::read_file(std::filesystem::path(LUMIDRA_SOURCE_DIR) / "web/package.json");
  ASSERT_TRUE(package);
  auto product = json::parse_bytes(*package);
  ASSERT_TRUE(product.ok());
  const std::string version((*product)["version"].as_string());
  // Pinned on purpose: the versions in the loop below are chosen around 1.7.1, so a change in
  // package.json has to be matched here and there.
  EXPECT_EQ(version, "1.7.1");

  test::FakeReleaseHost release;
  ASSERT_TRUE(test::write_file(home / "keyring.json", release.signer.keyring()));
  TestHost host(home.path(), {"--release", "127.0.0.1:" + std::to_string(release.server.port()), "--release-ca",
                              release.server.ca_file(), "--release-keyring", (home / "keyring.json").string()});
  ASSERT_GT(host.port, 0) << host.first_line;
  // The same version, an older one, and a pre-release of the same one. In semantic versioning
  // 1.7.1-rc.1 comes before 1.7.1, so comparing only the three numbers would not order it.
  for (const std::string latest : {"1.7.1", "1.7.0", "1.7.1-rc.1"}) {
    release.publish(latest, std::string(1000, 'x'));
    auto check = host.invoke("check_app_update", "{}", host.key);
    ASSERT_TRUE(check);
    auto reply = json::parse_bytes(check->body);
    ASSERT_TRUE(reply.ok()) << check->body;
    EXPECT_EQ((*reply)["value"]["currentVersion"].as_string(), version) << check->body;
    EXPECT_EQ((*reply)["value"]["latestVersion"].as_string(), latest) << check->body;
    EXPECT_FALSE((*reply)["value"]["updateAvailable"].as_bool()) << check->body;
    // The download command makes its own check and does not rely on the one before it, which is
    // why two manifest requests are counted for each version.
    auto download = host.invoke("download_app_update", "{}", host.key);
    ASSERT_TRUE(download);
    EXPECT_EQ(download->body, R"({"ok":false,"error":"no newer version"})") << latest;
  }
  int manifests = 0;
  for (const test::RecordedRequest& r : release.server.requests()) {
    EXPECT_EQ(r.path, "/release/latest.json");
    manifests += r.path == "/release/latest.json";
  }
  // Three versions with one check and one download attempt each give 6. As the loop expects every
  // path to be the manifest's, a request for an installer would fail there.
  EXPECT_EQ(manifests, 6);
  EXPECT_TRUE(test::snapshot_dir(home / ".local/share/com.lumidra.desktop/updates").empty());
  // With nothing downloaded and verified there is nothing to install, and the command answers with
  // an error.
  auto install = host.invoke("install_app_update", "{}", host.key);
  ASSERT_TRUE(install);
  EXPECT_EQ(install->body, R"({"ok":false,"error":"安装包尚未下载并校验完成，请先检查更新"})");
  EXPECT_EQ(host.stop(), 0);
}

// --eagle: the stored Eagle address is the fake Eagle's, and the Eagle
// commands reach it over plain HTTP.
TEST_F(TestHostTest, EagleCommandsReachTheFakeEagle) {
  test::FakeEagle eagle;
  // The replies are set before the host starts. The folder list is empty, so connecting has to
  // create a folder, and the id "NEW" it gets back must turn up in the later archive request.
  eagle.script("GET /api/v2/app/info", {test::EagleScript::json(200, R"({"data":{"version":"4.0.1"}})")});
  eagle.script("GET /api/folder/list", {test::EagleScript::json(200, R"({"status":"success","data":[]})")});
  eagle.script("POST /api/folder/create", {test::EagleScript::json(200, R"({"status":"success","data":{"id":"NEW"}})")});
  eagle.script("POST /api/item/addFromPath", {test::EagleScript::json(200, R"({"status":"success"})")});
  const std::string address = "127.0.0.1:" + std::to_string(eagle.port());
  TestHost host(home.path(), {"--eagle", address});
  ASSERT_GT(host.port, 0) << host.first_line;
  auto status = host.invoke("get_eagle_status", "{}", host.key);
  ASSERT_TRUE(status);
  // Eagle is reachable but no archive folder is chosen yet, so the folder fields are empty.
  // Connecting, the next step, fills that in, and archiving comes after it.
  EXPECT_EQ(status->body, R"({"ok":true,"value":{"connected":true,"version":"4.0.1","message":"Eagle 已检测到，等待创建归档文件夹","folderId":"","folderName":""}})");
  auto connect = host.invoke("connect_eagle", R"({"baseUrl":"http://)" + address + R"("})", host.key);
  ASSERT_TRUE(connect);
  EXPECT_NE(connect->body.find("已创建并连接 Eagle 文件夹“Lumidra”"), std::string::npos) << connect->body;
  // The test never creates /r/a.png: the file's path is passed on and not its content.
  auto archive = host.invoke("archive_to_eagle", R"({"paths":["/r/a.png"],"projectName":"海报","standardName":"S"})", host.key);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->body, R"({"ok":true,"value":[{"localPath":"/r/a.png","status":"succeeded"}]})");
  auto requests = eagle.requests();
  ASSERT_FALSE(requests.empty());
  // The last request is the archived item. Its name is the project name plus a number, its folder
  // is the one created on connecting, and the standard name appears both in the annotation and as
  // the last tag.
  EXPECT_EQ(requests.back().body,
            R"({"annotation":"由绘枢 Lumidra 生成，使用规范：S","folderId":"NEW","name":"海报-1","path":"/r/a.png","tags":["Lumidra","绘枢","S"]})");
  EXPECT_EQ(host.stop(), 0);
}

// ---- media through the host, as the interface calls it ----

std::string media_png(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  imaging::Image im;
  im.width = w;
  im.height = h;
  im.channels = 3;
  im.pixels.assign(std::size_t{w} * h * 3, shade);
  return *imaging::encode_png(im);
}

TEST_F(TestHostTest, ImportingThreeImagesOneDamagedStoresNothingAndTwoGoodOnesStoreTwo) {
  const std::string good = media_png(40, 30, 10);
  ASSERT_TRUE(test::write_file(home / "in/a.png", good));
  ASSERT_TRUE(test::write_file(home / "in/b.png", good));
  // The first half of a good PNG keeps the signature but loses the end, so a look at the first
  // bytes alone would not reveal the damage.
  ASSERT_TRUE(test::write_file(home / "in/c.png", good.substr(0, good.size() / 2)));
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  // Builds a JSON array of full paths. A comma is put in front only once something follows the
  // opening bracket. The paths are not escaped, so the names must not hold quotes or backslashes.
  auto paths = [&](std::initializer_list<const char*> names) {
    std::string out = "[";
    for (const char* n : names) out += (out.size() > 1 ? ",\"" : "\"") + (home / "in" / n).string() + "\"";
    return out + "]";
  };
  const auto assets = home / ".lumidra/assets";
  // Counts the files directly in the asset folder. The folder may not exist before the first
  // import, and that counts as 0.
  auto count = [&] {
    std::error_code ec;
    if (!std::filesystem::exists(assets, ec)) return 0;
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(assets))
      if (e.is_regular_file()) ++n;
    return n;
  };
  // The damaged file comes last, after two good ones. The count of 0 below shows that the good
  // ones are not left behind when the batch is refused.
  auto refused = host.invoke("import_reference_paths", R"({"source":"local","paths":)" + paths({"a.png", "b.png", "c.png"}) + "}", host.key);
  ASSERT_TRUE(refused);
  auto reply = json::parse_bytes(refused->body);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["ok"].as_bool(), false);
  // Compares bytes, not characters: these characters take 3 bytes each in UTF-8, so 30 bytes are
  // the first ten and the cut does not split one.
  EXPECT_EQ((*reply)["error"].as_string().substr(0, 30), std::string("参考素材不是有效图片：").substr(0, 30));
  EXPECT_EQ(count(), 0);

  auto stored = host.invoke("import_canvas_media_paths", R"({"source":"drop","paths":)" + paths({"a.png", "b.png"}) + "}", host.key);
  ASSERT_TRUE(stored);
  auto ok = json::parse_bytes(stored->body);
  ASSERT_TRUE(ok.ok()) << stored->body;
  ASSERT_TRUE((*ok)["ok"].as_bool()) << stored->body;
  const json::Value& items = (*ok)["value"];
  ASSERT_EQ(items.size(), 2u);
  // a.png and b.png hold the same bytes, yet two files are stored: equal content is not merged.
  EXPECT_EQ(count(), 2);
  for (const auto& item : items.items()) {
    EXPECT_EQ(item.size(), 10u);
    EXPECT_EQ(item["mediaKind"].as_string(), "image");
    EXPECT_EQ(item["sizeBytes"].as_u64(), good.size());
    EXPECT_TRUE(std::filesystem::exists(std::string(item["localPath"].as_string())));
  }
}

TEST_F(TestHostTest, TwentyPreviewRequestsAtOnceAreEachAnswered) {
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(test::write_file(home / ("src/" + std::to_string(i) + ".png"), media_png(300 + i, 200, i * 10)));
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed. The slots are read after the joins.
  std::vector<std::string> bodies(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      // Odd numbers ask for 256 and even ones for 1024; priority is false when the number divides
      // by 3. The requests thus mix both sizes with both priorities.
      const std::string body = "{\"path\":\"" + (home / ("src/" + std::to_string(i) + ".png")).string() +
                               "\",\"size\":" + std::to_string(i % 2 ? 256 : 1024) + ",\"priority\":" + (i % 3 ? "true" : "false") + "}";
      // Twenty connections at once now and then lose one to the HTTP
      // library's reader (a transport failure, no reply at all); the page
      // asks again, and so does this test, once.
      auto r = host.invoke("get_image_preview", body, host.key);
      if (!r) r = host.invoke("get_image_preview", body, host.key);
      bodies[i] = r ? r->body : "transport: " + httplib::to_string(r.error());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 20; ++i) {
    auto v = json::parse_bytes(bodies[i]);
    if (!v.ok()) std::fprintf(stderr, "request %d: %s\n", i, bodies[i].c_str());
    ASSERT_TRUE(v.ok()) << bodies[i];
    ASSERT_TRUE((*v)["ok"].as_bool()) << bodies[i];
    const json::Value& p = (*v)["value"];
    const std::uint32_t size = i % 2 ? 256 : 1024;
    EXPECT_EQ(p["width"].as_u64(), size);
    // The height keeps the proportions, rounded to the nearest pixel by adding half the source
    // width before dividing. For image 0, 300 by 200 at size 1024, that is (204800 + 150) / 300 =
    // 683. The image is thus enlarged when the size exceeds its width.
    EXPECT_EQ(p["height"].as_u64(), (200 * size + (300 + i) / 2) / (300 + i)) << i;
    EXPECT_EQ(p["fingerprint"].as_string().size(), 64u);
    // The page may load it through the asset protocol.
    auto file = host.client().Get(("/asset/" + encode(std::string(p["path"].as_string()))).c_str());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    // WebP files start with these four bytes, so the preview is not the PNG that went in.
    EXPECT_EQ(file->body.substr(0, 4), "RIFF");
  }
  // 300 is not an accepted size. The error is about the size although the test never creates
  // /x.png.
  auto bad = host.invoke("get_image_preview", R"({"path":"/x.png","size":300})", host.key);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->body, R"({"ok":false,"error":"预览尺寸无效。"})");
}

// The Eagle inbox as the interface meets it: a batch dropped by the sender is
// imported with a thumbnail, returned with its warning, and quarantined on
// acknowledgement; the next consume finds nothing.
TEST_F(TestHostTest, EagleInboxBatchThroughTheHost) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(test::write_file(home / "in/mood board.png", media_png(600, 300, 90)));
  // The batch is a JSON file named after its id. It lists one PNG and one .gif that is never
  // created; the .gif is turned down for its type.
  ASSERT_TRUE(test::write_file(home / ".lumidra/eagle-inbox" / (id + ".json"),
                               R"({"paths":[")" + (home / "in/mood board.png").string() + R"(",")" +
                                   (home / "in/clip.gif").string() + R"("]})"));
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  auto r = host.invoke("consume_eagle_inbox_detailed", "{}", host.key);
  ASSERT_TRUE(r);
  auto v = json::parse_bytes(r->body);
  ASSERT_TRUE(v.ok()) << r->body;
  const json::Value& batch = (*v)["value"];
  EXPECT_EQ(batch["batchId"].as_string(), id);
  ASSERT_EQ(batch["assets"].size(), 1u);
  const json::Value& asset = *batch["assets"].at(0);
  EXPECT_EQ(asset["name"].as_string(), "mood_board.png");
  // The stored name joins the batch id, the position in the batch (0) and the file name with its
  // blank replaced by an underscore.
  EXPECT_EQ(asset["localPath"].as_string(), (home / ".lumidra/assets" / ("eagle-" + id + "-0_mood_board.png")).string());
  EXPECT_TRUE(asset["thumbnail"].as_string().starts_with("data:image/jpeg;base64,"));
  EXPECT_EQ(batch["warnings"].at(0)->as_string(), "clip.gif：不支持 .gif 文件");
  auto ack = host.invoke("acknowledge_eagle_inbox", R"({"batchId":")" + id + R"("})", host.key);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->body, R"({"ok":true,"value":null})");
  // Acknowledging keeps the batch's warning as a text file in the failed folder, named after the
  // id.
  EXPECT_EQ(test::read_file(home / ".lumidra/eagle-inbox/failed" / (id + ".processing.errors.txt")),
            "clip.gif：不支持 .gif 文件");
  // The shorter command returns a bare list, and with the inbox used up that list is empty.
  auto again = host.invoke("consume_eagle_inbox", "{}", host.key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, R"({"ok":true,"value":[]})");
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(TestHostTest, SixtyFourSlowGatewayCallsAreAllAnsweredAndALocalCallIsNotHeldBehindThem) {
  constexpr int kCalls = 64;
  test::TempDir fake_dir;
  ASSERT_TRUE(test::write_file(fake_dir / "script.json",
                               R"({"GET /v1/balance": {"status": 200, "body": {"balanceCredits": 5}, "delayMs": 3000}})"));
  // Started before the host, because its port and its certificate file are part of the host's
  // arguments. The script holds a balance reply back for 3 seconds, long enough for the calls to
  // pile up.
  test::FakeGatewayProcess fake(LUMIDRA_FAKE_GATEWAY, fake_dir / "script.json", fake_dir / "ca.pem",
                                fake_dir / "log.jsonl");
  ASSERT_GT(fake.port(), 0) << fake.line();
  ASSERT_TRUE(test::write_file(home / "secrets.json", R"({"backend-access-token-api-key": "tok"})"));
  TestHost host(home.path(), {"--gateway", "127.0.0.1:" + std::to_string(fake.port()), "--gateway-ca",
                              (fake_dir / "ca.pem").string()});
  ASSERT_GT(host.port, 0) << host.first_line;

  std::atomic<int> answered = 0;
  std::vector<std::string> bodies(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      auto r = host.invoke("get_balance", "{}", host.key);
      bodies[static_cast<std::size_t>(i)] = r ? r->body : "no answer: " + httplib::to_string(r.error());
      ++answered;
    });
  }
  // All sixty-four reach the gateway while none has been answered.
  auto requests_seen = [&] {
    std::string log = test::read_file(fake_dir / "log.jsonl").value_or("");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline turns a host that runs fewer calls at once into a failed count below instead of
  // an endless wait.
  while (requests_seen() < kCalls && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(requests_seen(), kCalls);
  auto local = host.invoke("get_workspace_data", "{}", host.key);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->body.starts_with(R"({"ok":true,)")) << local->body;
  // Read after the local call has returned: with no gateway call answered yet, the local one
  // cannot have waited for them. This holds only while the local call finishes within the 3 second
  // delay.
  EXPECT_EQ(answered.load(), 0);
  for (auto& t : callers) t.join();
  // The gateway sent the whole number 5; the command returns it as a decimal, 5.0.
  for (const auto& body : bodies) EXPECT_EQ(body, R"({"ok":true,"value":5.0})");
}

}  // namespace
}  // namespace lumidra
