// The standalone fake gateway: started as a process with a script, reached
// through loopback_environment, and its request log read back.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "config/app_config.h"
#include "config/scoped_env.h"
#include "fake_gateway/fake_gateway.h"
#include "fake_gateway/fake_process.h"
#include "gateway/cloud.h"
#include "gateway/host_check.h"
#include "gateway/http.h"
#include "json/value.h"
#include "support/temp_dir.h"

namespace lumidra::test {
namespace {

// A file that can't be opened gives an empty string, so a caller may poll a log before it exists.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FakeGatewayExecutableTest, ServesScriptAndLogsRequests) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  // HOME and the proxy variables are overridden for the scope of the test, so it does not inherit
  // the settings of the shell that runs it.
  ScopedEnv p1("HTTPS_PROXY", std::nullopt), p2("https_proxy", std::nullopt), p3("ALL_PROXY", std::nullopt),
      p4("all_proxy", std::nullopt);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before the child process opens it.
  std::ofstream(dir / "script.json") << R"({
    "GET /v1/balance": [{"status": 503, "body": {"error": {"code": "BUSY"}}}, {"status": 200, "body": {"balanceCredits": 42}}],
    "POST /v1/tasks*": [{"status": 201, "headers": {"X-Fake": "1"}, "body": "plain"}]
  })";
  // The constructor returns only once the child has printed its first line or ended. The child
  // writes the CA file before that line, so ca.pem can be used straight away.
  FakeGatewayProcess fake(LUMIDRA_FAKE_GATEWAY, dir / "script.json", dir / "ca.pem", dir / "log.jsonl");
  ASSERT_EQ(fake.line().rfind("LISTENING 127.0.0.1:", 0), 0u) << fake.line();
  const int port = fake.port();

  config::MemorySecretStore secrets;
  secrets.put(config::secret_account(config::kAccessTokenKind), "tok");
  gateway::GatewayServices services{loopback_environment(static_cast<std::uint16_t>(port), (dir / "ca.pem").string()),
                                    &secrets};
  // The script answers 503 first and 200 with 42 second, so getting 42 here means the client
  // retried once by itself; the two log entries checked below confirm it.
  auto balance = gateway::get_balance(services);
  ASSERT_TRUE(balance.ok()) << balance.message();
  EXPECT_EQ(balance.value(), 42);

  std::istringstream lines(read_file(dir / "log.jsonl"));
  std::string line;
  std::vector<json::Value> log;
  while (std::getline(lines, line)) log.push_back(json::parse_text(line).value());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["method"].as_string(), "GET");
  EXPECT_EQ(log[1]["path"].as_string(), "/v1/balance");
  EXPECT_EQ(log[1]["headers"]["authorization"].as_string(), "Bearer tok");
  EXPECT_EQ(log[1]["headers"]["host"].as_string(), FakeGateway::gateway_host());
  // The log holds header names in lower case, so a REMOTE_ADDR entry added on the server side
  // would appear under this key. find gives null when the key is absent.
  EXPECT_EQ(log[1]["headers"].find("remote_addr"), nullptr);
}

TEST(FakeGatewayExecutableTest, BinaryChunkedAndCutBodies) {
  TempDir dir;
  std::ofstream(dir / "script.json") << R"({
    "GET /bin": {"status": 200, "bodyBase64": "iVBORw0KGgo=", "headers": {"Content-Type": "image/png"}},
    "GET /chunked": {"status": 200, "body": "0123456789", "chunked": true},
    "GET /cut": {"status": 200, "body": "abc", "declaredLength": 10}
  })";
  FakeGatewayProcess fake(LUMIDRA_FAKE_GATEWAY, dir / "script.json", dir / "ca.pem", dir / "log.jsonl");
  ASSERT_EQ(fake.line().rfind("LISTENING 127.0.0.1:", 0), 0u) << fake.line();
  const int port = std::stoi(fake.line().substr(std::string("LISTENING 127.0.0.1:").size()));
  auto env = loopback_environment(static_cast<std::uint16_t>(port), (dir / "ca.pem").string());
  auto client = gateway::build_http_client(5, env);
  ASSERT_TRUE(client.ok());
  const std::string base = config::builtin_gateway_url();
  auto get = [&](const std::string& path) { return client->send(gateway::make_request("GET", base + path)); };

  auto bin = get("/bin");
  ASSERT_TRUE(bin.ok());
  // The 12 Base64 characters end in one "=", so they decode to 9 - 1 = 8 bytes.
  EXPECT_EQ(bin.response().body, std::string("\x89PNG\r\n\x1a\n", 8));
  // The scripted header replaces the application/octet-stream that bodyBase64 sets by default.
  EXPECT_EQ(bin.response().header("Content-Type"), "image/png");
  auto chunked = get("/chunked");
  ASSERT_TRUE(chunked.ok());
  EXPECT_EQ(chunked.response().body, "0123456789");
  // A chunked reply declares no length, so the optional must be empty even though the whole body
  // arrived.
  EXPECT_FALSE(chunked.response().content_length);
  auto cut = get("/cut");
  // The status and headers arrived, so the send itself counts as ok. The missing 7 of the 10
  // declared bytes show only in body_state.
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut.response().content_length, 10u);
  EXPECT_EQ(cut.response().body_state, gateway::BodyState::kReadError);
}

TEST(FakeGatewayExecutableTest, ReplyHeldUntilItsFileAppears) {
  TempDir dir;
  const auto gate = dir / "gate";
  // The gate's path is spliced between two raw strings as it is, so it must hold no quote or
  // backslash for the script to stay valid JSON.
  std::ofstream(dir / "script.json") << R"({"GET /held": {"status": 200, "body": "late", "waitForFile": ")" << gate.string() << R"("}})";
  FakeGatewayProcess fake(LUMIDRA_FAKE_GATEWAY, dir / "script.json", dir / "ca.pem", dir / "log.jsonl");
  ASSERT_EQ(fake.line().rfind("LISTENING 127.0.0.1:", 0), 0u) << fake.line();
  auto env = loopback_environment(static_cast<std::uint16_t>(fake.port()), (dir / "ca.pem").string());
  auto client = gateway::build_http_client(30, env);
  ASSERT_TRUE(client.ok());
  // send blocks for as long as the reply is held, so it runs on its own thread while this one
  // watches the log and makes the file.
  auto reply = std::async(std::launch::async, [&] { return client->send(gateway::make_request("GET", config::builtin_gateway_url() + "/held")); });
  // Once the request is logged it is held: no answer while the file is missing.
  while (read_file(dir / "log.jsonl").find("/held") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A zero wait only asks for the state: timeout means send has not returned yet.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Opening the stream creates the file, and its existence alone releases the reply; nothing needs
  // to be in it.
  std::ofstream(gate) << "";
  auto held = reply.get();
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held.response().body, "late");
}

}  // namespace
}  // namespace lumidra::test
