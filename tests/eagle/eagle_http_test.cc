// The Eagle client against a fake Eagle over real loopback HTTP.
#include <gtest/gtest.h>

#include <future>

#include "config/scoped_env.h"
#include "eagle/archive.h"
#include "eagle/commands.h"
#include "eagle/connection.h"
#include "eagle/curl_transport.h"
#include "fake_eagle/fake_eagle.h"
#include "fake_gateway/fake_gateway.h"
#include "fake_gateway/fake_proxy.h"
#include "fake_eagle/raw_server.h"
#include "lib/dispatcher.h"
#include "shell_commands/shell_commands.h"
#include "support/temp_dir.h"

namespace lumidra::eagle {
namespace {

// Turns the dispatcher's reply callback into a future that a test can wait on. A promise takes one
// value, so a second reply would throw std::future_error; a replier destroyed without replying
// makes get() throw too, instead of hanging.
class FutureReplier : public lib::Replier {
 public:
  explicit FutureReplier(std::promise<lib::CallOutcome> p) : p_(std::move(p)) {}
  void reply(lib::CallOutcome outcome) override { p_.set_value(std::move(outcome)); }

 private:
  std::promise<lib::CallOutcome> p_;
};

lib::CallOutcome call(lib::Dispatcher& d, std::string name, std::string payload) {
  std::promise<lib::CallOutcome> p;
  // The future has to be taken here, before the promise is moved into the replier on the next
  // line.
  auto f = p.get_future();
  d.dispatch(lib::Invocation{std::move(name), std::move(payload), false, std::make_unique<FutureReplier>(std::move(p)),
                             nullptr});
  return f.get();
}

using test::EagleScript;
using workspace::DeliveryStatus;

// A 404 from the first path does not settle the probe: it goes on to the second and takes the
// version from there.
TEST(EagleOverHttp, ProbeCountsA404Then200AsConnected) {
  test::FakeEagle eagle;
  eagle.script("GET /api/v2/app/info", {EagleScript::json(404, "{}")});
  eagle.script("GET /api/application/info", {EagleScript::json(200, R"({"data":{"version":"3.1"}})")});
  CurlEagleTransport http;
  // The trailing slash and space matter: joined as they stand they would spoil the address, while
  // the recorded paths below start with a single slash.
  EagleStatus s = probe_eagle(http, {eagle.url() + "/ ", "", true});
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.version, "3.1");
  auto reqs = eagle.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v2/app/info");
  EXPECT_EQ(reqs[1].path, "/api/application/info");
}

TEST(EagleOverHttp, ConnectFindsTheNestedFolderOrCreatesIt) {
  test::FakeEagle eagle;
  eagle.script("GET /api/v2/app/info", {EagleScript::json(200, R"({"data":{"version":"4.0"}})")});
  // The two answers serve the two connects in turn. The first hides the folder under a and b, so a
  // search of the top level alone would miss it. The second lists nothing, which leads to the
  // create call, and the HTTP 500 it comes with does not stop the connect.
  eagle.script("GET /api/folder/list",
               {EagleScript::json(200, R"({"status":"success","data":[{"name":"a","children":[{"name":"b","children":[{"name":"Lumidra","id":"K3"}]}]}]})"),
                EagleScript::json(500, R"({"status":"success","data":[]})")});
  eagle.script("POST /api/folder/create", {EagleScript::json(200, R"({"status":"success","data":{"id":"NEW"}})")});
  CurlEagleTransport http;
  auto found = connect_to_eagle(http, eagle.url(), {});
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found->folder_id, "K3");
  auto created = connect_to_eagle(http, eagle.url(), {});
  ASSERT_TRUE(created.ok()) << created.message();
  EXPECT_EQ(created->folder_id, "NEW");
  auto reqs = eagle.requests();
  EXPECT_EQ(reqs.back().body, R"({"folderName":"Lumidra"})");
  bool json_type = false;
  for (auto& [k, v] : reqs.back().headers) json_type |= k == "Content-Type" && v == "application/json";
  EXPECT_TRUE(json_type);
}

TEST(EagleOverHttp, ArchiveStatusesForRefusedSilent500AndNonJsonAnswers) {
  test::FakeEagle eagle;
  eagle.script("POST /api/item/addFromPath",
               {EagleScript::json(200, R"({"status":"success"})"), EagleScript::json(500, "oops"),
                EagleScript::json(200, "<html>"), EagleScript{200, R"({"status":"success"})", "application/json",
                                                              std::chrono::milliseconds(800)},
                EagleScript::json(200, R"({"status":"success"})")});
  // The 300 ms limit is shorter than the 800 ms delay of the fourth answer, so /d runs out of time
  // although a success was on its way.
  CurlEagleTransport http(std::chrono::milliseconds(300));
  auto r = archive_to_eagle(http, {eagle.url(), "F", true}, {"/a", "/b", "/c", "/d"}, "p", "s");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].status, DeliveryStatus::kSucceeded);
  EXPECT_EQ((*r)[1].status, DeliveryStatus::kFailed);
  EXPECT_EQ((*r)[1].error, "Eagle 回存失败：HTTP 500 Internal Server Error");
  EXPECT_EQ((*r)[2].status, DeliveryStatus::kUnknown);
  EXPECT_TRUE((*r)[2].error->starts_with("解析 Eagle 响应失败："));
  EXPECT_EQ((*r)[3].status, DeliveryStatus::kUnknown);  // silent: may have reached Eagle
  EXPECT_TRUE((*r)[3].error->starts_with("连接 Eagle 失败："));

  // With nothing listening, no connection is made and the file cannot have arrived, so this is
  // "failed". The message starts as it does for the time-out above; the status alone tells the two
  // apart.
  auto refused = archive_to_eagle(http, {"http://127.0.0.1:" + std::to_string(test::closed_loopback_port()), "", true},
                                  {"/a"}, "p", "s");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ((*refused)[0].status, DeliveryStatus::kFailed);
  EXPECT_TRUE((*refused)[0].error->starts_with("连接 Eagle 失败：")) << *(*refused)[0].error;
}

// Once the whole request is with Eagle, the file may have been added,
// whatever is wrong with the reply: each such failure is "unknown", so the
// interface never sends the file again by itself.
TEST(EagleOverHttp, AnyFailureAfterTheWholeRequestWasReadIsUnknown) {
  struct Case {
    const char* what;
    std::string answer;
  } cases[] = {
      {"not HTTP at all", "GARBAGE"},
      {"an unknown HTTP version", "HTTP/7.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
      {"a status line without a code", "HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\n{}"},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: zz\r\n\r\n{}"},
      {"no answer, the connection closed", ""},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\""},
  };
  // Five seconds is ample on loopback, so the failures below come from the answers and not from
  // the clock.
  CurlEagleTransport http(std::chrono::milliseconds(5000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::RawHttpServer eagle(c.answer);
    auto r = archive_to_eagle(http, {eagle.url(), "", true}, {"/r/a.png"}, "p", "s");
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].status, DeliveryStatus::kUnknown) << (*r)[0].error.value_or("");
    EXPECT_TRUE((*r)[0].error.value_or("").starts_with("连接 Eagle 失败：")) << (*r)[0].error.value_or("");
    auto got = eagle.requests();
    // A single request shows that nothing was sent again after the broken answer; a repeat could
    // add the file twice.
    ASSERT_EQ(got.size(), 1u);
    // The closing bytes of the JSON body show that the request arrived to its end, which is the
    // premise for "unknown".
    EXPECT_TRUE(got[0].ends_with(R"("tags":["Lumidra","绘枢","s"]})")) << got[0];
  }
  // Held past the time limit: "unknown" too; nothing connected: "failed".
  test::RawHttpServer silent("", true);
  CurlEagleTransport quick(std::chrono::milliseconds(300));
  auto held = archive_to_eagle(quick, {silent.url(), "", true}, {"/r/a.png"}, "p", "s");
  ASSERT_TRUE(held.ok());
  EXPECT_EQ((*held)[0].status, DeliveryStatus::kUnknown) << (*held)[0].error.value_or("");
  auto refused = archive_to_eagle(quick, {"http://127.0.0.1:" + std::to_string(test::closed_loopback_port()), "", true},
                                  {"/r/a.png"}, "p", "s");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ((*refused)[0].status, DeliveryStatus::kFailed) << (*refused)[0].error.value_or("");
}

TEST(EagleOverHttp, NoRequestGoesThroughAProxyFromTheEnvironment) {
  test::FakeEagle eagle;
  eagle.script("GET /api/v2/app/info", {EagleScript::json(200, "{}")});
  test::FakeProxy proxy(test::FakeProxy::Mode::kRefuse, 0);
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    env.push_back(std::make_unique<test::ScopedEnv>(name, proxy.url()));
  // An inherited NO_PROXY that covers loopback would keep requests off the proxy by itself and let
  // the test pass for the wrong reason, so both spellings are unset.
  env.push_back(std::make_unique<test::ScopedEnv>("NO_PROXY", std::nullopt));
  env.push_back(std::make_unique<test::ScopedEnv>("no_proxy", std::nullopt));
  // Built after the variables are set, so a proxy picked up at construction would show as well as
  // one picked up per request.
  CurlEagleTransport http;
  EXPECT_TRUE(probe_eagle(http, {eagle.url(), "", true}).connected);
  EXPECT_TRUE(proxy.heads().empty());
  EXPECT_EQ(eagle.requests().size(), 1u);
}

TEST(EagleCommands, ConnectStoresTheAddressAsGivenAndTheFolder) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  test::FakeEagle eagle;
  eagle.script("GET /api/v2/app/info", {EagleScript::json(200, "{}")});
  eagle.script("GET /api/folder/list", {EagleScript::json(200, R"({"status":"success","data":[{"name":"Lumidra","id":"K"}]})")});
  config::MemorySecretStore secrets;
  EagleServices services{&secrets, [] { return std::make_unique<CurlEagleTransport>(); }, {}};
  lib::CommandTable table;
  register_commands(table, services);
  lib::TaskRuntime runtime;
  lib::Dispatcher dispatcher(table, runtime);
  std::string address = " " + eagle.url() + "/ ";
  // Saves a different address first, so the configuration read back below can hold the new one
  // only if the connect command replaced it.
  ASSERT_TRUE(shell_commands::save_eagle_config(secrets, "x", "", false).ok());
  auto reply = call(dispatcher, "connect_eagle", R"({"baseUrl":")" + address + R"(","enableAutoArchive":false})");
  ASSERT_TRUE(reply.ok) << reply.text;
  // The app info answer is an empty object, so the version shown is the fallback "4.x" and not
  // something Eagle reported.
  EXPECT_EQ(reply.text, R"({"connected":true,"version":"4.x","message":"已找到并连接 Eagle 文件夹“Lumidra”","folderId":"K","folderName":"Lumidra"})");
  config::AppConfig cfg = config::load_app_config(secrets);
  EXPECT_EQ(cfg.eagle, (config::EagleConfig{address, "K", false}));
  // This call passes no address, so its answer rests on the address and folder that the connect
  // stored.
  auto status = call(dispatcher, "get_eagle_status", "{}");
  EXPECT_EQ(status.text, R"({"connected":true,"version":"4.x","message":"Eagle 已连接，生成结果将自动归档到 Lumidra","folderId":"K","folderName":"Lumidra"})");
}

}  // namespace
}  // namespace lumidra::eagle
