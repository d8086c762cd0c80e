// lumidra-fake-gateway --script FILE --ca-out FILE --log FILE [--watch-file FILE]
//
// The fake gateway as a process, for browser tests and command-level checks:
// scripted replies from FILE, its CA certificate written to --ca-out, every
// request appended to --log as one JSON object a line (with --watch-file, a
// request carrying an Idempotency-Key also logs whether that file held the key
// when the request arrived: "keyInWatchedFile"). Prints
// "LISTENING 127.0.0.1:PORT" when ready; serves until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <openssl/evp.h>

#include "fake_gateway/fake_gateway.h"
#include "json/value.h"

namespace {

using lumidra::json::Value;
using lumidra::test::FakeGateway;
using lumidra::test::FakeReply;

// Ends the process with status 2 for a bad command line, an unreadable file or a malformed script
// alike. It never returns, so callers go on without a failure path of their own.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "lumidra-fake-gateway: %s\nusage: lumidra-fake-gateway --script FILE --ca-out FILE --log FILE [--watch-file FILE]\n",
               why.c_str());
  std::exit(2);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string decode_base64(std::string_view text, const std::string& route) {
  // Every 4 characters give 3 bytes, and 3 more are spare. For 12 characters the buffer is 12
  // bytes, 9 are decoded, and one "=" at the end cuts the result to 8.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4 != 0) usage("a bodyBase64 of \"" + route + "\" is not Base64");
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with("=")) size -= 1;
  out.resize(size);
  return out;
}

// Turns one scripted object into a reply; absent keys keep the defaults of FakeReply. The order
// matters, as later keys win: bodyBase64 replaces body, and a Content-Type header replaces the
// type that either of them chose.
FakeReply reply_from(const Value& v, const std::string& route) {
  if (!v.is_object()) usage("a reply of \"" + route + "\" is not an object");
  FakeReply r;
  if (const Value* status = v.find("status")) r.status = static_cast<int>(status->as_u64());
  if (const Value* body = v.find("body")) {
    if (body->is_string()) {
      r.body = std::string(body->as_string());
      r.content_type = "text/plain; charset=utf-8";
    } else {
      // A body that is not a string is sent as compact JSON and keeps the default type
      // application/json.
      r.body = lumidra::json::to_compact(*body);
    }
  }
  if (const Value* b64 = v.find("bodyBase64")) {
    r.body = decode_base64(b64->as_string(), route);
    r.content_type = "application/octet-stream";
  }
  if (const Value* headers = v.find("headers")) {
    for (const auto& m : headers->members()) {
      std::string name(m.key());
      std::string value = m.value.is_string() ? std::string(m.value.as_string()) : lumidra::json::to_compact(m.value);
      std::string lower;
      for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      // Content-Type has a field of its own and is matched in any letter case; other headers keep
      // the spelling of the script.
      if (lower == "content-type")
        r.content_type = value;
      else
        r.headers.emplace_back(name, value);
    }
  }
  if (const Value* delay = v.find("delayMs")) r.delay = std::chrono::milliseconds(delay->as_u64());
  if (const Value* wait = v.find("waitForFile")) r.wait_for_file = std::string(wait->as_string());
  if (const Value* drop = v.find("drop")) r.drop = drop->as_bool();
  if (const Value* chunked = v.find("chunked")) r.chunked = chunked->as_bool();
  if (const Value* declared = v.find("declaredLength")) r.declared_length = static_cast<std::size_t>(declared->as_u64());
  // "pieces": [{"data": "text", "delayMs": N}, ...] streams the body in those chunks.
  if (const Value* pieces = v.find("pieces")) {
    for (const auto& piece : pieces->items()) {
      lumidra::test::FakeReply::Piece p;
      if (const Value* data = piece.find("data")) p.bytes = std::string(data->as_string());
      if (const Value* delay = piece.find("delayMs")) p.delay = std::chrono::milliseconds(delay->as_u64());
      r.pieces.push_back(std::move(p));
    }
    // With no body or type given, content_type is still the default application/json here, and a
    // streamed reply becomes an event stream instead.
    if (r.content_type == "application/json" || r.content_type == "text/plain") r.content_type = "text/event-stream";
  }
  if (const Value* hold = v.find("holdMs")) r.hold_after = std::chrono::milliseconds(hold->as_u64());
  if (const Value* cut = v.find("cut")) r.cut_after = cut->as_bool();
  return r;
}

// Builds the JSON object for one request. Header names are put in lower case, so readers of the
// log can look them up whatever the client's spelling.
Value log_line(const lumidra::test::RecordedRequest& req) {
  Value headers = Value::object();
  for (const auto& [k, v] : req.headers) {
    std::string lower;
    for (char c : k) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // A repeated header is joined to the earlier value instead of replacing it: two X-A headers
    // with 1 and 2 are logged as "1, 2".
    if (const Value* seen = headers.find(lower))
      headers.set(lower, std::string(seen->as_string()) + ", " + v);
    else
      headers.set(lower, v);
  }
  Value body = req.body;
  if (!req.body.empty()) {
    // A body that parses as JSON is logged as that value, so readers can index into it; anything
    // else stays a string, and an empty body is "".
    auto parsed = lumidra::json::parse_bytes(req.body);
    if (parsed.ok()) body = std::move(parsed).value();
  }
  return Value::object({{"method", req.method},
                        {"path", req.path},
                        {"query", req.query},
                        {"headers", std::move(headers)},
                        {"body", std::move(body)}});
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, ca_out, log_path, watch_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference and moves it on, so the loop does not take the value for the next
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--script") script_path = value();
    else if (a == "--ca-out") ca_out = value();
    else if (a == "--log") log_path = value();
    else if (a == "--watch-file") watch_path = value();
    else usage("unknown option " + a);
  }
  if (script_path.empty() || ca_out.empty() || log_path.empty()) usage("--script, --ca-out and --log are required");

  auto script = lumidra::json::parse_bytes(read_file(script_path));
  if (!script.ok()) usage("script: " + script.message());
  if (!script->is_object()) usage("script: not an object of routes");

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  // Must come before the gateway is made: its threads inherit this mask. A thread with the signals
  // unblocked could take SIGTERM with the default action, ending the process before sigwait sees
  // it.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // Slow scripted replies each hold a handler thread: room for many at once.
  FakeGateway fake(std::size_t{160});
  for (const auto& m : script->members()) {
    const std::string route(m.key());
    std::vector<FakeReply> replies;
    // A route takes a list of replies, served in turn, or a single object, which becomes a list of
    // one.
    if (m.value.is_array()) {
      for (const auto& item : m.value.items()) replies.push_back(reply_from(item, route));
    } else {
      replies.push_back(reply_from(m.value, route));
    }
    fake.script(route, std::move(replies));
  }
  {
    // The inner scope closes the file before LISTENING is printed, so whoever waits for that line
    // can read the whole certificate.
    std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
    out << fake.ca_pem();
    if (!out) usage("cannot write " + ca_out);
  }
  // Opened for appending, so entries of an earlier run with the same path are kept.
  auto log = std::make_shared<std::ofstream>(log_path, std::ios::binary | std::ios::app);
  if (!*log) usage("cannot write " + log_path);
  auto log_mu = std::make_shared<std::mutex>();
  // The observer shares ownership of the log and its mutex. Both are declared after the gateway
  // and so leave scope before it, yet must last while it can still call the observer.
  fake.set_observer([log, log_mu, watch_path](const lumidra::test::RecordedRequest& req) {
    Value line = log_line(req);
    if (auto key = req.header("Idempotency-Key"); key && !watch_path.empty()) {
      // Read anew for each request with a key, to show what the file held at that moment. The test
      // is a plain substring search; without a key or a watched file the field is left out.
      std::ifstream in(watch_path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      line.set("keyInWatchedFile", ss.str().find(*key) != std::string::npos);
    }
    // Requests may be handled on several threads at once. Writing and flushing under the lock
    // keeps each entry on a line of its own, and a reader sees it without waiting for the buffer
    // to fill.
    std::lock_guard lock(*log_mu);
    *log << lumidra::json::to_compact(line) << '\n';
    log->flush();
  });

  std::printf("LISTENING 127.0.0.1:%u\n", static_cast<unsigned>(fake.port()));
  // Standard output is fully buffered on a pipe, so without this a parent waiting for the line
  // would hang.
  std::fflush(stdout);
  int sig = 0;
  // Blocks here while the gateway's threads serve. Either signal lets main return normally, so the
  // gateway's destructor runs.
  sigwait(&sigs, &sig);
  return 0;
}
