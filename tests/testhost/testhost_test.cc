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

}  // namespace
}  // namespace lumidra
