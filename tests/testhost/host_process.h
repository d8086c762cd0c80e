#pragma once
// The test host as a child process, for tests that call it from outside as
// other checks do: started with a home folder (and further flags), its
// LISTENING line read, stopped with SIGTERM. LUMIDRA_TESTHOST names the
// executable.

#include <httplib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "json/value.h"

extern char** environ;

namespace lumidra {

// Percent-encodes every byte but ASCII letters, digits, "-", "_" and ".".
inline std::string encode(const std::string& s) {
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
  // `extra` are further flags (e.g. "--gateway", "127.0.0.1:PORT", "--gateway-ca", FILE).
  explicit TestHost(const std::filesystem::path& home, std::vector<std::string> extra = {}) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{LUMIDRA_TESTHOST, "--home", home.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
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
  pid_t pid() const { return pid_; }
  // Ends the host as a crash would, without a chance to clean up.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    return c;
  }
  httplib::Result invoke(const std::string& name, const std::string& body, const std::string& with_key) const {
    return client().Post(("/invoke/" + name).c_str(), {{"X-Lumidra-Key", with_key}}, body, "application/json");
  }
  // A call as the page makes it: the reply's value, or the message with
  // "error: " in front.
  json::Value call(const std::string& name, const std::string& args) const {
    auto res = invoke(name, args, key);
    if (!res || res->status != 200) return json::Value("error: no reply");
    auto reply = json::parse_bytes(res->body);
    if (!reply.ok()) return json::Value("error: unreadable reply");
    if (!(*reply)["ok"].as_bool()) return json::Value("error: " + std::string((*reply)["error"].as_string()));
    return (*reply)["value"];
  }

  std::string first_line, key;
  int port = 0;

 private:
  pid_t pid_ = 0;
};

}  // namespace lumidra
