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

#include "fake_gateway/fake_process.h"
#include "json/value.h"
#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace lumidra {
namespace {

std::string encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

class TestHost {
 public:
  explicit TestHost(const std::filesystem::path& home, std::vector<std::string> extra_args = {}) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string home_arg = home.string();
    std::vector<char*> argv = {const_cast<char*>(LUMIDRA_TESTHOST), const_cast<char*>("--home"), home_arg.data()};
    for (auto& a : extra_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, LUMIDRA_TESTHOST, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[512] = {};
    if (std::fgets(line, sizeof line, f)) first_line = line;
    std::fclose(f);
    std::smatch m;
    std::regex re(R"(^LISTENING http://127\.0\.0\.1:(\d+) (\S{20})\n$)");
    if (std::regex_match(first_line, m, re)) {
      port = std::stoi(m[1]);
      key = m[2];
    }
  }
  ~TestHost() {
    if (pid_ > 0) stop();
  }
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    return c;
  }
  httplib::Result invoke(const std::string& name, const std::string& body, const std::string& with_key) const {
    return client().Post(("/invoke/" + name).c_str(), {{"X-Lumidra-Key", with_key}}, body, "application/json");
  }

  std::string first_line, key;
  int port = 0;

 private:
  pid_t pid_ = 0;
};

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
