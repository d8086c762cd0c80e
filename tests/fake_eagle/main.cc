// lumidra-fake-eagle --script FILE --log FILE
//
// The fake Eagle as a process, for browser tests and the test host's
// --eagle: scripted replies from FILE (an object of "METHOD /path" -> a reply
// or a list of replies {"status": N, "body": <JSON value or string>,
// "delayMs": N, "drop": bool}), every request appended to --log as one JSON
// object a line. Prints "LISTENING 127.0.0.1:PORT" when ready; serves until
// SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "fake_eagle/fake_eagle.h"
#include "json/value.h"

namespace {

using lumidra::json::Value;
using lumidra::test::EagleScript;

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "lumidra-fake-eagle: %s\nusage: lumidra-fake-eagle --script FILE --log FILE\n", why.c_str());
  std::exit(2);
}

EagleScript reply_from(const Value& v) {
  if (!v.is_object()) usage("a reply is not an object");
  EagleScript r;
  if (const Value* status = v.find("status")) r.status = static_cast<int>(status->as_u64());
  if (const Value* body = v.find("body")) {
    if (body->is_string()) {
      r.body = std::string(body->as_string());
      r.content_type = "text/plain; charset=utf-8";
    } else {
      r.body = lumidra::json::to_compact(*body);
    }
  }
  if (const Value* delay = v.find("delayMs")) r.delay = std::chrono::milliseconds(delay->as_u64());
  if (const Value* drop = v.find("drop")) r.drop = drop->as_bool();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, log_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--script") script_path = value();
    else if (a == "--log") log_path = value();
    else usage("unknown option " + a);
  }
  if (script_path.empty() || log_path.empty()) usage("--script and --log are required");
  std::ifstream in(script_path, std::ios::binary);
  if (!in) usage("cannot read " + script_path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto script = lumidra::json::parse_bytes(ss.str());
  if (!script.ok() || !script->is_object()) usage("script: not an object of routes");

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  lumidra::test::FakeEagle fake;
  for (const auto& m : script->members()) {
    std::vector<EagleScript> replies;
    if (m.value.is_array()) {
      for (const auto& item : m.value.items()) replies.push_back(reply_from(item));
    } else {
      replies.push_back(reply_from(m.value));
    }
    fake.script(std::string(m.key()), std::move(replies));
  }
  auto log = std::make_shared<std::ofstream>(log_path, std::ios::binary | std::ios::app);
  if (!*log) usage("cannot write " + log_path);
  fake.set_observer([log](const lumidra::test::EagleRequest& req) {
    Value body = req.body;
    if (auto parsed = lumidra::json::parse_bytes(req.body); parsed.ok() && !req.body.empty()) body = *parsed;
    *log << lumidra::json::to_compact(Value::object({{"method", req.method}, {"path", req.path}, {"body", body}}))
         << '\n';
    log->flush();
  });
  std::printf("LISTENING 127.0.0.1:%u\n", static_cast<unsigned>(fake.port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  return 0;
}
