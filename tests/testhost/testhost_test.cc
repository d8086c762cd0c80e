// The test host's fixed interface, checked from outside as other checks use it.
#include <httplib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "imaging/encode.h"
#include "fake_gateway/fake_process.h"
#include "json/value.h"
#include "testhost/host_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra {
namespace {

class TestHostTest : public ::testing::Test {
 protected:
  test::TempDir home;
};

TEST_F(TestHostTest, ListensPrintsItsKeyAndStopsOnSigterm) {
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  // The same start-up chores as the app: the launch record is in the data directory.
  EXPECT_TRUE(std::filesystem::exists(home / ".lumidra/desktop-launch.json"));
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(TestHostTest, TheKeyIsRequiredAndAnUnknownCommandIsNamed) {
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  std::string wrong_key = host.key;
  wrong_key[0] = wrong_key[0] == 'x' ? 'y' : 'x';
  auto wrong = host.invoke("get_app_config", "{}", wrong_key);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  auto none = host.client().Post("/invoke/get_app_config", "{}", "application/json");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 403);
  auto unknown = host.invoke("no_such_command", "{}", host.key);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200);
  EXPECT_EQ(unknown->body, R"({"ok":false,"error":"command no_such_command not found"})");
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
  auto bad = c.Get("/", {{"Host", "evil.example:" + std::to_string(host.port)}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("style-src 'self' 'nonce-"), std::string::npos);
  EXPECT_EQ(page->body.find("__LUMIDRA_STYLE_NONCE__"), std::string::npos);
}

TEST_F(TestHostTest, AssetScopeAndRanges) {
  ASSERT_TRUE(test::write_file(home / ".lumidra/assets/a.bin", "0123456789"));
  ASSERT_TRUE(test::write_file(home / "outside.bin", "secret"));
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  auto c = host.client();
  std::string inside = encode((home / ".lumidra/assets/a.bin").string());
  auto part = c.Get(("/asset/" + inside).c_str(), {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "234");
  std::string outside = encode((home / "outside.bin").string());
  auto refused = c.Get(("/asset/" + outside).c_str());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

TEST_F(TestHostTest, EventsReachTheStream) {
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  std::mutex mu;
  std::string received;
  std::atomic<bool> got = false, stop = false;
  auto whole_drop = [&] {
    auto enter = received.find("\"type\":\"enter\"");
    return enter != std::string::npos && received.find("\"type\":\"drop\"", enter) != std::string::npos;
  };
  std::thread reader([&] {
    // Reconnects if the stream ends early; stops once a whole drop was seen.
    while (!got && !stop) {
      auto c = host.client();
      c.set_read_timeout(5, 0);
      c.Get(("/events?key=" + encode(host.key)).c_str(), [&](const char* data, size_t n) {
        std::lock_guard l(mu);
        received.append(data, n);
        if (whole_drop()) got = true;
        return !got.load() && !stop.load();
      });
    }
  });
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
  EXPECT_NE(received.find(R"(data: {"event":"lumidra://file-drop","payload":{"paths":["/tmp/a.png"],"position":{"x":0,"y":0},"type":"enter"}})"),
            std::string::npos)
      << received;
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(TestHostTest, CloseRequestsWaitForThePagesAnswer) {
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  auto op = [&](const std::string& name, const std::string& body) {
    auto r = host.invoke("plugin%3Awindow%7C" + name, body, host.key);
    return r ? r->body : std::string("no answer");
  };
  auto state = [&] {
    auto r = host.client().Get("/__test__/window", {{"X-Lumidra-Key", host.key}});
    auto v = json::parse_bytes(r ? r->body : std::string());
    return v.ok() ? std::move(v).value() : json::Value::object();
  };
  auto close = [&] {
    auto r = host.client().Post("/__test__/close-request", {{"X-Lumidra-Key", host.key}}, "", "application/json");
    return r ? r->status : 0;
  };
  ASSERT_EQ(close(), 200);
  EXPECT_TRUE(state()["closePending"].as_bool());
  // Held by the page: the window stays, and the next request asks again.
  EXPECT_EQ(op("close_requested_answer", R"({"id":1,"prevent":true})"), R"({"ok":true,"value":null})");
  EXPECT_FALSE(state()["closePending"].as_bool());
  EXPECT_FALSE(state()["destroyed"].as_bool());
  EXPECT_EQ(op("close", "{}"), R"({"ok":true,"value":null})");
  // An answer for another request changes nothing.
  op("close_requested_answer", R"({"id":1,"prevent":false})");
  EXPECT_FALSE(state()["destroyed"].as_bool());
  op("close_requested_answer", R"({"id":2,"prevent":false})");
  json::Value after = state();
  EXPECT_TRUE(after["destroyed"].as_bool());
  EXPECT_EQ(json::to_compact(after["closeAnswers"]),
            R"([{"id":1,"prevent":true},{"id":1,"prevent":false},{"id":2,"prevent":false}])");
  EXPECT_EQ(op("show", "{}"), R"({"ok":false,"error":"window destroyed"})");
}

TEST_F(TestHostTest, ASecondCloseRequestWhileThePageDecidesCloses) {
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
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
  auto call = [&](const std::string& name, const std::string& body) {
    auto r = host.invoke(name, body, host.key);
    EXPECT_TRUE(r) << name;
    auto v = json::parse_bytes(r ? r->body : "{}");
    EXPECT_TRUE(v.ok()) << name;
    return v.ok() ? *v : json::Value();
  };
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

  json::Value a = value("create_local_project", R"({"name":" 甲 ","canvas":{"nodes":[]}})");
  json::Value b = value("create_local_project", R"({"name":"乙","canvas":{}})");
  const std::string ida(a["id"].as_string()), idb(b["id"].as_string());
  EXPECT_EQ(a["name"].as_string(), "甲");
  EXPECT_TRUE(fs::exists(root / ida / "project.json"));
  EXPECT_TRUE(fs::exists(root / idb / "project.json"));
  json::Value listed = value("list_local_projects", "{}");
  EXPECT_EQ(listed["activeProjectId"].as_string(), idb);
  EXPECT_EQ(listed["projects"].size(), 2u);

  json::Value saved =
      value("save_local_project", R"({"id":")" + ida + R"(","expectedRevision":1,"name":"甲","canvas":{"z":1,"a":2}})");
  EXPECT_EQ(saved["revision"].as_u64(), 2u);
  EXPECT_EQ(json::to_compact(saved["canvas"]), R"({"a":2,"z":1})");
  const auto on_disk = test::read_file(root / ida / "project.json");
  EXPECT_EQ(error("save_local_project", R"({"id":")" + ida + R"(","expectedRevision":1,"name":"甲","canvas":{}})"),
            "项目已在其他位置更新（当前版本 2，提交版本 1），已拒绝覆盖。");
  EXPECT_EQ(test::read_file(root / ida / "project.json"), on_disk);
  EXPECT_EQ(error("save_local_project", R"({"id":")" + ida + R"(","expectedRevision":-1,"name":"甲","canvas":{}})")
                .rfind("invalid args `expectedRevision` for command `save_local_project`: ", 0),
            0u);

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

  value("trash_local_project", R"({"id":")" + idb + R"(","expectedRevision":1})");
  EXPECT_TRUE(value("delete_local_project_permanently", R"({"id":")" + idb + R"("})").is_null());
  EXPECT_FALSE(fs::exists(root / ".trash" / idb));
  EXPECT_FALSE(fs::exists(root / idb));
  EXPECT_EQ(value("list_local_project_trash", "{}").size(), 0u);
  listed = value("list_local_projects", "{}");
  ASSERT_EQ(listed["projects"].size(), 1u);
  EXPECT_EQ(listed["projects"].at(0)->find("id")->as_string(), ida);
  EXPECT_TRUE(listed["activeProjectId"].is_null());  // the active one went to the trash
  EXPECT_EQ(json::to_compact(value("list_deleted_local_project_ids", "{}")), "[]");
}

TEST_F(TestHostTest, TheWorkspaceLoadTurnsAnOlderCanvasIntoAProject) {
  ASSERT_TRUE(test::write_file(home / ".lumidra/workspace.json", R"({"canvas":{"nodes":[{"id":"n"}]}})"));
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  auto load = host.invoke("get_workspace_data", "{}", host.key);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->body.find("workspaceWarning"), std::string::npos) << load->body;
  auto list = host.invoke("list_local_projects", "{}", host.key);
  ASSERT_TRUE(list);
  auto v = json::parse_bytes(list->body);
  ASSERT_TRUE(v.ok());
  json::Value index = (*v)["value"];
  EXPECT_TRUE(index["legacyWorkspaceMigrated"].as_bool());
  EXPECT_EQ(index["activeProjectId"].as_string(), "00000000-0000-4000-8000-000000000001");
  ASSERT_EQ(index["projects"].size(), 1u);
  EXPECT_EQ(index["projects"].at(0)->find("name")->as_string(), "恢复的项目");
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
  ASSERT_TRUE(test::write_file(home / "in/c.png", good.substr(0, good.size() / 2)));
  TestHost host(home.path());
  ASSERT_GT(host.port, 0) << host.first_line;
  auto paths = [&](std::initializer_list<const char*> names) {
    std::string out = "[";
    for (const char* n : names) out += (out.size() > 1 ? ",\"" : "\"") + (home / "in" / n).string() + "\"";
    return out + "]";
  };
  const auto assets = home / ".lumidra/assets";
  auto count = [&] {
    std::error_code ec;
    if (!std::filesystem::exists(assets, ec)) return 0;
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(assets))
      if (e.is_regular_file()) ++n;
    return n;
  };
  auto refused = host.invoke("import_reference_paths", R"({"source":"local","paths":)" + paths({"a.png", "b.png", "c.png"}) + "}", host.key);
  ASSERT_TRUE(refused);
  auto reply = json::parse_bytes(refused->body);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["ok"].as_bool(), false);
  EXPECT_EQ((*reply)["error"].as_string().substr(0, 30), std::string("参考素材不是有效图片：").substr(0, 30));
  EXPECT_EQ(count(), 0);

  auto stored = host.invoke("import_canvas_media_paths", R"({"source":"drop","paths":)" + paths({"a.png", "b.png"}) + "}", host.key);
  ASSERT_TRUE(stored);
  auto ok = json::parse_bytes(stored->body);
  ASSERT_TRUE(ok.ok()) << stored->body;
  ASSERT_TRUE((*ok)["ok"].as_bool()) << stored->body;
  const json::Value& items = (*ok)["value"];
  ASSERT_EQ(items.size(), 2u);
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
  std::vector<std::string> bodies(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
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
    EXPECT_EQ(p["height"].as_u64(), (200 * size + (300 + i) / 2) / (300 + i)) << i;
    EXPECT_EQ(p["fingerprint"].as_string().size(), 64u);
    // The page may load it through the asset protocol.
    auto file = host.client().Get(("/asset/" + encode(std::string(p["path"].as_string()))).c_str());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body.substr(0, 4), "RIFF");
  }
  auto bad = host.invoke("get_image_preview", R"({"path":"/x.png","size":300})", host.key);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->body, R"({"ok":false,"error":"预览尺寸无效。"})");
}

TEST_F(TestHostTest, SixtyFourSlowGatewayCallsAreAllAnsweredAndALocalCallIsNotHeldBehindThem) {
  constexpr int kCalls = 64;
  test::TempDir fake_dir;
  ASSERT_TRUE(test::write_file(fake_dir / "script.json",
                               R"({"GET /v1/balance": {"status": 200, "body": {"balanceCredits": 5}, "delayMs": 3000}})"));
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
  while (requests_seen() < kCalls && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(requests_seen(), kCalls);
  auto local = host.invoke("get_workspace_data", "{}", host.key);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->body.starts_with(R"({"ok":true,)")) << local->body;
  EXPECT_EQ(answered.load(), 0);
  for (auto& t : callers) t.join();
  for (const auto& body : bodies) EXPECT_EQ(body, R"({"ok":true,"value":5.0})");
}

}  // namespace
}  // namespace lumidra
