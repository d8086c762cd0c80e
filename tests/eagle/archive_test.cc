/*
 * Checks how finished images are handed to Eagle and what is recorded for each file. A scripted
 * transport supplies the replies and logs the requests, so no Eagle is needed. archive_to_eagle()
 * sends one request per path and gives one delivery per path in the same order; a bad reply
 * affects its own file and the rest still go out. archive_request_body() and classify_failure()
 * are also tested directly, for the request content and for the choice between failed and unknown.
 */
#include "eagle/archive.h"

#include <gtest/gtest.h>

#include "eagle/scripted_transport.h"
#include "workspace/workspace.h"

namespace lumidra::eagle {
namespace {

using test::ok_json;
using test::ScriptedTransport;
using workspace::DeliveryStatus;

std::string run(ScriptedTransport& http, config::EagleConfig cfg, std::vector<std::string> paths,
                std::string project = "  海报 ", std::string standard = "规范A") {
  auto r = archive_to_eagle(http, cfg, paths, project, standard);
  return r.ok() ? json::write(*r) : r.message();
}

TEST(ArchiveToEagle, BodiesNamesAndTags) {
  // The project name and folder ID are trimmed, and the index is joined to the name: "  海报 " with
  // 1 gives "海报-1". In the second call the folder is blank after trimming, so folderId is left
  // out, while the empty project still gives "-2".
  EXPECT_EQ(archive_request_body("/r/a.png", 1, "  海报 ", "规范A", " F1 "),
            R"({"annotation":"由绘枢 Lumidra 生成，使用规范：规范A","folderId":"F1","name":"海报-1","path":"/r/a.png","tags":["Lumidra","绘枢","规范A"]})");
  EXPECT_EQ(archive_request_body("/r/a.png", 2, "", "", "  "),
            R"({"annotation":"由绘枢 Lumidra 生成，使用规范：","name":"-2","path":"/r/a.png","tags":["Lumidra","绘枢",""]})");
}

TEST(ArchiveToEagle, OffMeansNotRequestedWhateverTheAddress) {
  ScriptedTransport http;
  // With archiving off the address is not looked at, so even an ftp one gives a normal result.
  // With it on, the address is checked first, even when there are no files to send.
  EXPECT_EQ(run(http, {"ftp://x", "", false}, {"/a", "/b"}),
            R"([{"localPath":"/a","status":"not_requested"},{"localPath":"/b","status":"not_requested"}])");
  EXPECT_EQ(run(http, {"ftp://x", "", true}, {}), "Eagle 地址必须使用本机 HTTP 服务。");
  EXPECT_TRUE(http.log.empty());
}

TEST(ArchiveToEagle, EachFileHasItsOwnOutcomeInOrder) {
  ScriptedTransport http;
  // The ten replies are used up in order, one for each path.
  http.script("POST /api/item/addFromPath",
              {ok_json(R"({"status":"success"})"), EagleReply{500, "oops"}, ok_json("not json"),
               ok_json(R"({"status":"error"})"), ok_json(R"({"status":"error","message":"文件不存在"})"),
               test::refused(), EagleFailure{false, true, false, "operation timed out"},
               EagleFailure{false, false, false, "Connection reset by peer"},
               EagleFailure{false, false, false, "something else"}, ok_json(R"({"status":"success"})")});
  // The same path ten times: the outcomes can differ only through the replies, and repeated paths
  // must not be merged.
  std::vector<std::string> paths(10, "/r/same.png");
  auto r = archive_to_eagle(http, {"http://localhost:41595", "", true}, paths, "p", "s");
  ASSERT_TRUE(r.ok());
  // Failed means the file was not taken; unknown means it may have been, as after a timeout, a
  // reset connection or an unreadable reply to a request that did arrive.
  std::vector<std::pair<DeliveryStatus, std::string>> expected = {
      {DeliveryStatus::kSucceeded, ""},
      {DeliveryStatus::kFailed, "Eagle 回存失败：HTTP 500 Internal Server Error"},
      {DeliveryStatus::kUnknown, "解析 Eagle 响应失败："},
      {DeliveryStatus::kFailed, "Eagle 未接受文件"},
      {DeliveryStatus::kFailed, "文件不存在"},
      {DeliveryStatus::kFailed, "连接 Eagle 失败：error sending request: connection refused"},
      {DeliveryStatus::kUnknown, "连接 Eagle 失败：operation timed out"},
      {DeliveryStatus::kUnknown, "连接 Eagle 失败：Connection reset by peer"},
      {DeliveryStatus::kFailed, "连接 Eagle 失败：something else"},
      {DeliveryStatus::kSucceeded, ""},
  };
  ASSERT_EQ(r->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*r)[i].status, expected[i].first) << i;
    // Only the start is compared, because the parser's own text follows some messages. An empty
    // prefix matches anything, so the absence of an error on success is checked separately below.
    EXPECT_TRUE((*r)[i].error.value_or("").starts_with(expected[i].second)) << i << " " << (*r)[i].error.value_or("");
  }
  ASSERT_EQ(http.log.size(), 10u);
  EXPECT_NE(http.log[0].body.find(R"("name":"p-1")"), std::string::npos);
  // Names count from 1 while the log counts from 0, so entry 9 carries "p-10".
  EXPECT_NE(http.log[9].body.find(R"("name":"p-10")"), std::string::npos);
  EXPECT_EQ(http.log[0].limit, std::chrono::seconds(8));
  EXPECT_EQ(r->front().error, std::nullopt);
}

TEST(ArchiveToEagle, FailureClassification) {
  EXPECT_EQ(classify_failure({true, true, true, "timeout"}), DeliveryStatus::kFailed);  // never connected
  // Without the first flag, the third alone is enough for unknown. With all flags off the text
  // decides, in upper case or Chinese too, as the loop below shows.
  EXPECT_EQ(classify_failure({false, false, true, "x"}), DeliveryStatus::kUnknown);
  for (const char* t : {"Deadline has elapsed", "BROKEN PIPE", "unexpected EOF", "连接中断", "body error"})
    EXPECT_EQ(classify_failure({false, false, false, t}), DeliveryStatus::kUnknown) << t;
}

}  // namespace
}  // namespace lumidra::eagle
