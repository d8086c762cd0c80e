/*
 * Checks how the program finds and connects to an Eagle on the same machine, with scripted replies
 * in place of the network. An address is validated first, and a refused one causes no request. A
 * probe then asks the current info endpoint and, if that fails, the old one. Connecting goes on to
 * the folder list, searches it for "Lumidra" and creates that folder when it is absent. The pure
 * steps, such as the address rules, folder search and response parsing, have their own tests,
 * followed by whole probe and connect runs.
 */
#include "eagle/connection.h"

#include <gtest/gtest.h>

#include "eagle/scripted_transport.h"

namespace lumidra::eagle {
namespace {

using test::ok_json;
using test::ScriptedTransport;

TEST(EagleAddress, OnlyThisMachineOverPlainHttp) {
  // Spaces and trailing slashes are removed first, then the scheme is checked, then the host,
  // which is why there are two messages. The host must match exactly: upper case, a longer name, a
  // user part, a path, a query or a fragment is refused.
  struct Case {
    const char* address;
    const char* result;
  } cases[] = {
      {" http://127.0.0.1:41595/ ", "http://127.0.0.1:41595"},
      {"http://[::1]", "http://[::1]"},
      {"http://localhost", "http://localhost"},
      {"http://localhost:", "http://localhost:"},
      {"http://localhost:abc", "http://localhost:abc"},
      {"http://localhost:41595///", "http://localhost:41595"},
      {"https://localhost:41595", "Eagle 地址必须使用本机 HTTP 服务。"},
      {"HTTP://localhost", "Eagle 地址必须使用本机 HTTP 服务。"},
      {"ftp://localhost", "Eagle 地址必须使用本机 HTTP 服务。"},
      {"", "Eagle 地址必须使用本机 HTTP 服务。"},
      {"http://LOCALHOST", "Eagle 地址只能指向 localhost、127.0.0.1 或 [::1]。"},
      {"http://localhost.example", "Eagle 地址只能指向 localhost、127.0.0.1 或 [::1]。"},
      {"http://user@localhost", "Eagle 地址只能指向 localhost、127.0.0.1 或 [::1]。"},
      {"http://localhost:41595/eagle", "Eagle 地址只能指向 localhost、127.0.0.1 或 [::1]。"},
      {"http://localhost:1@evil", "Eagle 地址只能指向 localhost、127.0.0.1 或 [::1]。"},
      {"http://localhost:1?x", "Eagle 地址只能指向 localhost、127.0.0.1 或 [::1]。"},
      {"http://localhost:1#x", "Eagle 地址只能指向 localhost、127.0.0.1 或 [::1]。"},
      {"http://10.0.0.1:41595", "Eagle 地址只能指向 localhost、127.0.0.1 或 [::1]。"},
      {"http://", "Eagle 地址必须使用本机 HTTP 服务。"},  // the trailing "/" goes first
  };
  for (const Case& c : cases) {
    auto r = validate_eagle_base_url(c.address);
    // Holds the cleaned address or the error text, so one column of the table serves both
    // outcomes.
    EXPECT_EQ(r.ok() ? *r : r.message(), c.result) << c.address;
  }
}

TEST(EagleFolders, DepthFirstParentsBeforeChildren) {
  // "DEEP" sits two levels down in the first folder and "SECOND" is at the top, yet "DEEP" wins
  // because a branch is searched to its end before the next one. The 7 is not a folder and is
  // passed over.
  auto tree = json::parse_bytes(R"([
    7, {"name":"Other","children":[{"name":"Deeper","children":[{"name":"Lumidra","id":"DEEP"}]}]},
    {"name":"Lumidra","id":"SECOND"}])");
  EXPECT_EQ(find_eagle_folder(*tree), "DEEP");
  // The outer folder has the right name but its id is a number, so it does not count and the
  // search goes on into its children.
  auto without_id = json::parse_bytes(R"([{"name":"Lumidra","id":5,"children":[{"name":"Lumidra","id":"CHILD"}]}])");
  EXPECT_EQ(find_eagle_folder(*without_id), "CHILD");
  // The name comparison is case-sensitive.
  EXPECT_EQ(find_eagle_folder(*json::parse_bytes(R"([{"name":"lumidra","id":"x"}])")), std::nullopt);
}

TEST(EagleResponseReading, StatusIsRequiredAndTypesAreStrict) {
  EXPECT_TRUE(read_eagle_response(R"({"status":"success","extra":1})").ok());
  // Refused here are a missing status, a repeated one, a wrong type, an explicit null message and
  // text after the object. Unknown fields such as "extra" are accepted.
  for (const char* bad : {R"({"data":[]})", R"({"status":"success","status":"error"})", R"({"status":1})",
                          R"({"status":"error","message":null})", "not json", R"({"status":"success"} x)"})
    EXPECT_FALSE(read_eagle_response(bad).ok()) << bad;
}

// The last value switches automatic archiving on.
config::EagleConfig eagle_at(std::string base, std::string folder = "") {
  return config::EagleConfig{std::move(base), std::move(folder), true};
}

TEST(EagleProbe, FallsBackToTheOldInfoEndpoint) {
  ScriptedTransport http;
  // The 404 makes the probe go on to the old endpoint, whose answer then supplies the version.
  http.script("GET /api/v2/app/info", {EagleReply{404, ""}});
  http.script("GET /api/application/info", {ok_json(R"({"data":{"version":"3.0"}})")});
  EagleStatus s = probe_eagle(http, eagle_at("http://127.0.0.1:41595/ ", "F1"));
  EXPECT_EQ(eagle_status_json(s),
            R"({"connected":true,"version":"3.0","message":"Eagle 已连接，生成结果将自动归档到 Lumidra","folderId":"F1","folderName":"Lumidra"})");
  ASSERT_EQ(http.log.size(), 2u);
  // The configured address ends in a slash and a space; both must be gone, or the path would be
  // joined wrongly.
  EXPECT_EQ(http.log[0].url, "http://127.0.0.1:41595/api/v2/app/info");
  EXPECT_EQ(http.log[0].limit, std::chrono::seconds(3));
}

TEST(EagleProbe, VersionsMessagesAndFailures) {
  // A version that is missing, not a string or in an unreadable body becomes "4.x", but an empty
  // string is kept as it is. A folder ID made only of spaces counts as not set, yet is returned
  // unchanged.
  struct Case {
    std::string info_body;
    std::string folder;
    std::string version, message, folder_name;
  } cases[] = {
      {R"({"data":{}})", "", "4.x", "Eagle 已检测到，等待创建归档文件夹", ""},
      {R"({"data":{"version":4}})", "  ", "4.x", "Eagle 已检测到，等待创建归档文件夹", ""},
      {R"({"data":{"version":""}})", "F", "", "Eagle 已连接，生成结果将自动归档到 Lumidra", "Lumidra"},
      {"not json", "", "4.x", "Eagle 已检测到，等待创建归档文件夹", ""},
  };
  for (const Case& c : cases) {
    ScriptedTransport http;
    http.script("GET /api/v2/app/info", {ok_json(c.info_body)});
    EagleStatus s = probe_eagle(http, eagle_at("http://localhost:1", c.folder));
    EXPECT_EQ(s, (EagleStatus{true, c.version, c.message, c.folder, c.folder_name})) << c.info_body;
  }
  ScriptedTransport down;
  // One endpoint refuses the connection and the other answers 500. Both count as not running, and
  // the status then drops the configured folder "F".
  down.script("GET /api/v2/app/info", {test::refused()});
  down.script("GET /api/application/info", {EagleReply{500, "{}"}});
  EXPECT_EQ(probe_eagle(down, eagle_at("http://localhost:1", "F")),
            (EagleStatus{false, "", "请先打开 Eagle，然后再次连接", "", ""}));
  ScriptedTransport none;
  EXPECT_EQ(probe_eagle(none, eagle_at("ftp://x")).message, "Eagle 地址必须使用本机 HTTP 服务。");
  // No request was logged, so the address was refused before anything was sent.
  EXPECT_TRUE(none.log.empty());
}

class EagleConnect : public ::testing::Test {
 protected:
  ScriptedTransport http;
  // Connecting starts with a probe, so each test needs this reply before the folder replies
  // matter.
  void SetUp() override { http.script("GET /api/v2/app/info", {ok_json(R"({"data":{"version":"4.0"}})")}); }
  std::string connect() {
    // The address passed in differs from the one in the config. The URL check in the first test
    // below shows that the passed one is used, without its spaces and slash.
    auto r = connect_to_eagle(http, " http://127.0.0.1:41595/ ", eagle_at("http://localhost:1"));
    return r.ok() ? r->folder_id + "|" + r->message : r.message();
  }
};

TEST_F(EagleConnect, FindsTheFolderThreeLevelsDeep) {
  http.script("GET /api/folder/list",
              {ok_json(R"({"status":"success","data":[{"name":"a","children":[{"name":"b","children":[{"name":"Lumidra","id":"K3"}]}]}]})")});
  EXPECT_EQ(connect(), "K3|已找到并连接 Eagle 文件夹“Lumidra”");
  EXPECT_EQ(http.log.back().url, "http://127.0.0.1:41595/api/folder/list");
  EXPECT_EQ(http.log.back().limit, std::chrono::seconds(5));
}

TEST_F(EagleConnect, CreatesTheFolderWhenMissingEvenAfterA500List) {
  // The body is used despite the 500, and its empty list leads on to creating the folder. The new
  // ID is read from data.folder.id.
  http.script("GET /api/folder/list", {EagleReply{500, R"({"status":"success","data":[]})"}});
  http.script("POST /api/folder/create", {ok_json(R"({"status":"success","data":{"folder":{"id":"K1"}}})")});
  EXPECT_EQ(connect(), "K1|已创建并连接 Eagle 文件夹“Lumidra”");
  EXPECT_EQ(http.log.back().body, R"({"folderName":"Lumidra"})");
}

TEST_F(EagleConnect, EachFailureHasItsMessage) {
  // In the first four cases the list already fails, so the create reply does not matter. In the
  // others the list succeeds without a data field, which counts as an empty list and leads to the
  // create request.
  struct Case {
    EagleResult list;
    EagleResult create;
    std::string message;
  } cases[] = {
      {test::refused(), ok_json(""), "读取 Eagle 文件夹失败：error sending request: connection refused"},
      {ok_json(R"({"data":[]})"), ok_json(""), "解析 Eagle 文件夹失败："},
      {ok_json(R"({"status":"error","message":""})"), ok_json(""), "Eagle 未返回文件夹列表"},
      {ok_json(R"({"status":"error","message":"busy"})"), ok_json(""), "busy"},
      {ok_json(R"({"status":"success"})"), test::refused(), "创建 Lumidra 文件夹失败：error sending request: connection refused"},
      {ok_json(R"({"status":"success"})"), ok_json("<html>"), "解析 Eagle 创建结果失败："},
      {ok_json(R"({"status":"success"})"), ok_json(R"({"status":"error"})"), "Eagle 未能创建 Lumidra 文件夹"},
      {ok_json(R"({"status":"success"})"), ok_json(R"({"status":"success","data":{"id":7}})"),
       "Lumidra 文件夹已创建，但 Eagle 没有返回文件夹 ID"},
  };
  for (const Case& c : cases) {
    http.script("GET /api/folder/list", {c.list});
    http.script("POST /api/folder/create", {c.create});
    // Only the start is compared, since parse errors add their own detail. The second connect()
    // runs only when the check fails, to print what came back.
    EXPECT_TRUE(connect().starts_with(c.message)) << connect() << " / " << c.message;
  }
}

TEST(EagleConnectSettings, AutoArchiveIsNeverSwitchedOffByAConnection) {
  // An unset first argument gives true whatever the second is. Otherwise one true value is enough,
  // so false comes out only when both are false.
  EXPECT_TRUE(auto_archive_after_connect(std::nullopt, false));
  EXPECT_TRUE(auto_archive_after_connect(true, false));
  EXPECT_TRUE(auto_archive_after_connect(false, true));
  EXPECT_FALSE(auto_archive_after_connect(false, false));
}

}  // namespace
}  // namespace lumidra::eagle
