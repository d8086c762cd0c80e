// The assistant through the test host and the standalone fake gateway, as a
// page calls it: the chat's events arrive in the call's channel in order and
// the reply ends it; a DOCX and an image attached to a turn are read and copied.
#include <httplib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "imaging/test_images.h"
#include "json/value.h"
#include "office_text/office_files.h"
#include "support/files.h"
#include "support/temp_dir.h"

// Runs a fake gateway and a test host as separate processes and calls the host over HTTP. start()
// launches the gateway first, because the address it prints and the certificate file it writes are
// arguments of the host. The host's own first line then gives the port and key that invoke()
// needs, so start() must come before any call. The chat tests compare the host's JSON with the
// scripted stream and read the gateway's log to see what was sent; the attachment test compares
// files on disk.
extern char** environ;

namespace lumidra {
namespace {

// A child process whose first line of output is read; killed with SIGTERM at the end.
class Child {
 public:
  // Blocks until the child prints a line or closes its output. If no line comes, first_line stays
  // empty and the pattern checks in start() fail.
  explicit Child(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The pointers refer to the strings in args, which therefore have to live until the spawn call
    // returns. The null pointer ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The stream takes over the descriptor, so fclose also closes the pipe's read end.
    FILE* f = ::fdopen(out[0], "r");
    char line[512] = {};
    if (std::fgets(line, sizeof line, f)) first_line = line;
    std::fclose(f);
  }
  // Waiting after the signal reaps the child and makes sure it has ended before the fixture
  // removes the folders it works in.
  ~Child() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string first_line;

 private:
  pid_t pid_ = 0;
};

class AssistantThroughTheHost : public ::testing::Test {
 protected:
  void start(const std::string& script) {
    ASSERT_TRUE(test::write_file(dir / "script.json", script));
    gateway_ = std::make_unique<Child>(std::vector<std::string>{
        LUMIDRA_FAKE_GATEWAY, "--script", (dir / "script.json").string(), "--ca-out", (dir / "ca.pem").string(), "--log",
        (dir / "log.jsonl").string()});
    std::smatch m;
    // The group captures address and port together, since the host's --gateway flag takes them as
    // one argument.
    ASSERT_TRUE(std::regex_search(gateway_->first_line, m, std::regex(R"(LISTENING (127\.0\.0\.1:\d+))"))) << gateway_->first_line;
    // Written before the host starts, so the test does not depend on when the host reads its
    // token.
    ASSERT_TRUE(test::write_file(home / "secrets.json", R"({"backend-access-token-api-key":"tok"})"));
    host_ = std::make_unique<Child>(std::vector<std::string>{LUMIDRA_TESTHOST, "--home", home.path().string(), "--gateway",
                                                             m[1].str(), "--gateway-ca", (dir / "ca.pem").string()});
    std::smatch h;
    ASSERT_TRUE(std::regex_search(host_->first_line, h, std::regex(R"(http://127\.0\.0\.1:(\d+) (\S{20}))"))) << host_->first_line;
    port_ = std::stoi(h[1]);
    key_ = h[2];
  }
  // Returns the whole reply, with "ok" and "value" or "error", and "events" if there were some.
  // Without a reply it returns a default value, so the comparisons fail rather than crash on a
  // missing response.
  json::Value invoke(const std::string& command, const std::string& args) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    auto r = c.Post(("/invoke/" + command).c_str(), {{"X-Lumidra-Key", key_}}, args, "application/json");
    if (!r) return json::Value();
    return json::parse_text(r->body).value();
  }

  // Declared before the two processes and so destroyed after them: the folders outlive the
  // children that use them.
  test::TempDir dir, home;

 private:
  // Members are destroyed in reverse order, so the host stops before the gateway it talks to.
  std::unique_ptr<Child> gateway_, host_;
  int port_ = 0;
  std::string key_;
};

TEST_F(AssistantThroughTheHost, ChatStreamsItsEventsAndEndsWithTheReply) {
  // The reasoning event is split inside the word "text" ("te", then "xt" 30 ms later), so the host
  // has to join pieces before parsing. Its end uses CRLF where the others use LF, ": ping" is a
  // comment line of the event stream, and the last piece carries two events at once.
  start(R"({"POST /v1/assistant/chat":[{"pieces":[
      {"data":"data: {\"type\":\"stage\",\"stage\":\"queued\"}\n\n"},
      {"data":"data: {\"type\":\"reasoning\",\"te","delayMs":30},
      {"data":"xt\":\"先看构图\"}\r\n\r\n: ping\n\n","delayMs":30},
      {"data":"data: {\"type\":\"stage\",\"stage\":\"answering\"}\n\ndata: {\"type\":\"result\",\"result\":{\"reply\":\"完成\",\"proposals\":[]}}\n\n"}]}]})");
  json::Value out = invoke("assistant_chat",
                           R"({"payload":{"requestId":"0B8E7C1E-5D2A-4F7B-9C3D-2A1B0C9D8E7F","mode":"chat","messages":[]},"onEvent":"__CHANNEL__:3"})");
  ASSERT_TRUE(out.is_object()) << json::to_compact(out);
  // The ping leaves no trace, and the result event is not listed among the events but becomes the
  // value. Object keys come out in alphabetical order, unlike in the stream.
  EXPECT_EQ(json::to_compact(out),
            R"({"events":[{"stage":"queued","type":"stage"},{"text":"先看构图","type":"reasoning"},{"stage":"answering","type":"stage"}],"ok":true,"value":{"proposals":[],"reply":"完成"}})");
  auto log = test::read_file(dir / "log.jsonl");
  ASSERT_TRUE(log);
  // The log holds one JSON object per line; the text up to the first newline is the first request.
  auto request = json::parse_text(log->substr(0, log->find('\n'))).value();
  // The request id was passed in capitals and is sent as the idempotency key in lower case.
  EXPECT_EQ(request.find("headers")->find("x-idempotency-key")->as_string(), "0b8e7c1e-5d2a-4f7b-9c3d-2a1b0c9d8e7f");
  EXPECT_EQ(request.find("headers")->find("accept")->as_string(), "text/event-stream");
}

// A reply whose connection is lost part-way is the resumable break; calling
// again with the same request resumes it under the same idempotency key.
TEST_F(AssistantThroughTheHost, AReplyCutMidStreamIsResumedByTheSameRequest) {
  // The first reply breaks off inside its second event, after one complete event; the second reply
  // holds only the result.
  start(R"({"POST /v1/assistant/chat":[
      {"pieces":[{"data":"data: {\"type\":\"stage\",\"stage\":\"queued\"}\n\n"},{"data":"data: {\"type\":\"resu"}],"cut":true},
      {"pieces":[{"data":"data: {\"type\":\"result\",\"result\":{\"reply\":\"完成\"}}\n\n"}]}]})");
  const std::string args =
      R"({"payload":{"requestId":"0B8E7C1E-5D2A-4F7B-9C3D-2A1B0C9D8E7F","mode":"chat","messages":[]},"onEvent":"__CHANNEL__:3"})";
  json::Value cut = invoke("assistant_chat", args);
  EXPECT_EQ(json::to_compact(cut),
            R"({"error":"助手连接中断，可恢复同一条回复，不会重复提交或扣费。","events":[{"stage":"queued","type":"stage"}],"ok":false})");
  json::Value resumed = invoke("assistant_chat", args);
  EXPECT_EQ(json::to_compact(resumed), R"({"ok":true,"value":{"reply":"完成"}})");
  auto log = test::read_file(dir / "log.jsonl");
  ASSERT_TRUE(log);
  std::vector<std::string> keys;
  // Takes each line that ends in a newline and continues one character after it; an unfinished
  // last line would be ignored.
  for (std::size_t at = 0, end; (end = log->find('\n', at)) != std::string::npos; at = end + 1)
    keys.emplace_back(json::parse_text(log->substr(at, end - at)).value().find("headers")->find("x-idempotency-key")->as_string());
  // Exactly two entries also shows that the host did not retry by itself after the cut: each call
  // sent one request.
  EXPECT_EQ(keys, (std::vector<std::string>{"0b8e7c1e-5d2a-4f7b-9c3d-2a1b0c9d8e7f", "0b8e7c1e-5d2a-4f7b-9c3d-2a1b0c9d8e7f"}));
}

TEST_F(AssistantThroughTheHost, AttachmentsOfATurnAreReadAndCopied) {
  start("{}");
  const std::string docx = test::make_docx("<w:p><w:r><w:t>简报：春季新品</w:t></w:r></w:p>");
  ASSERT_TRUE(test::write_file(dir / "brief.docx", docx));
  // The capital extension is deliberate: the copy is expected to end in ".png".
  ASSERT_TRUE(test::write_file(dir / "shot.PNG", imaging::test::encode_png({.width = 4, .height = 4})));
  json::Value text = invoke("read_assistant_attachment_text",
                            json::to_compact(json::Value::object({{"path", (dir / "brief.docx").string()}, {"purpose", "assistant"}})));
  // The document has a single paragraph, and its end still yields a newline in the text.
  EXPECT_EQ(json::to_compact(*text.find("value")),
            json::to_compact(json::Value::object({{"path", (dir / "brief.docx").string()},
                                                  {"name", "brief.docx"},
                                                  {"text", "简报：春季新品\n"},
                                                  {"truncated", false},
                                                  {"status", "ready"},
                                                  {"reason", ""}})));
  const std::string turn = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  json::Value copied = invoke("copy_assistant_attachment_images",
                              R"({"turnId":")" + turn + R"(","paths":[")" + (dir / "shot.PNG").string() + R"("]})");
  // A reference into copied, which must stay a named value for as long as item is used.
  const json::Value& item = copied.find("value")->items()[0];
  EXPECT_EQ(item.find("status")->as_string(), "ready") << json::to_compact(copied);
  const std::string copy(item.find("path")->as_string());
  // The turn id names the folder. canonical() resolves links in the temporary path, as the
  // comparison is textual, and throws if the folder was not created.
  EXPECT_EQ(std::filesystem::path(copy).parent_path(), std::filesystem::canonical(home / ".lumidra/assets/assistant-attachments" / turn));
  EXPECT_EQ(std::filesystem::path(copy).extension(), ".png");
  EXPECT_EQ(test::read_file(copy), test::read_file(dir / "shot.PNG"));
  EXPECT_EQ(json::to_compact(invoke("delete_assistant_attachment_turn", R"({"turnId":")" + turn + R"("})")), R"({"ok":true,"value":null})");
  EXPECT_FALSE(std::filesystem::exists(home / ".lumidra/assets/assistant-attachments" / turn));
}

}  // namespace
}  // namespace lumidra
