// lumidra-testhost: the app without its window, for browser tests and
// command-level checks. It runs the same setup chores and command table as the
// app and serves, on 127.0.0.1 only:
//   GET  /...                     the embedded interface (open it with #lumidra-key=KEY)
//   POST /invoke/<command>        X-Lumidra-Key; body = JSON arguments
//   GET  /events?key=KEY          server-sent events: {"event":name,"payload":...}
//   GET  /asset/<path>            local files within the asset scope (ranges)
//   /__test__/...                 dialog answers, file drops, clipboard image, close request, window calls
// See tests/README.md for the contract.

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "assembly/assembly.h"
#include "config/app_config.h"
#include "config/secret_store.h"
#include "fake_gateway/fake_gateway.h"
#include "fake_gateway/listen_backlog.h"
#include "json/value.h"
#include "lib/asset_scope.h"
#include "lib/bridge_script.h"
#include "lib/dispatcher.h"
#include "lib/process_heap.h"
#include "lib/embedded_assets.h"
#include "lib/http_answer.h"
#include "lib/z85.h"
#include "shell_commands/shell_commands.h"
#include "webassets/webassets.h"

namespace fs = std::filesystem;
using namespace lumidra;

namespace {

struct Options {
  fs::path home;
  std::string gateway;  // 127.0.0.1:PORT of the fake gateway
  fs::path gateway_ca;
  std::string eagle;    // 127.0.0.1:PORT of a fake Eagle
  std::string release;  // 127.0.0.1:PORT of a fake release host
  fs::path release_ca;
  fs::path release_keyring;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "lumidra-testhost: %s\nusage: lumidra-testhost --home DIR [--gateway 127.0.0.1:PORT --gateway-ca FILE] "
               "[--eagle 127.0.0.1:PORT] "
               "[--release 127.0.0.1:PORT --release-ca FILE --release-keyring FILE]\n",
               why);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--home") o.home = value();
    else if (a == "--gateway") o.gateway = value();
    else if (a == "--gateway-ca") o.gateway_ca = value();
    else if (a == "--eagle") o.eagle = value();
    else if (a == "--release") o.release = value();
    else if (a == "--release-ca") o.release_ca = value();
    else if (a == "--release-keyring") o.release_keyring = value();
    else usage(("unknown option " + a).c_str());
  }
  if (o.home.empty()) usage("--home is required");
  if (o.gateway.empty() != o.gateway_ca.empty()) usage("--gateway and --gateway-ca go together");
  if (o.release.empty() != o.release_ca.empty() || o.release.empty() != o.release_keyring.empty())
    usage("--release, --release-ca and --release-keyring go together");
  return o;
}

// HOME and the XDG folders inside DIR, so nothing outside it is touched.
void point_home_at(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path home = fs::canonical(dir);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  fs::path run = home / ".run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
}

// The in-memory credential store, seeded from DIR/secrets.json.
void seed_secrets(config::MemorySecretStore& store, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto v = json::parse_bytes(text);
  if (!v.ok() || !v->is_object()) {
    std::fprintf(stderr, "lumidra-testhost: %s is not a JSON object\n", file.c_str());
    std::exit(2);
  }
  for (const auto& m : v->members()) {
    if (auto s = m.value.get_string()) (void)store.write(m.key(), *s);
  }
}

// Runs closures one at a time on one thread: the stand-in for the window's
// main thread, where sync commands and built-in operations run.
class MainLoop {
 public:
  MainLoop() : thread_([this] { run(); }) {}
  ~MainLoop() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard l(mu_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock l(mu_);
    while (true) {
      cv_.wait(l, [&] { return done_ || !q_.empty(); });
      if (q_.empty()) return;
      auto fn = std::move(q_.front());
      q_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool done_ = false;
  std::thread thread_;
};

// Fan-out of server-sent events to every connected stream.
class EventHub {
 public:
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> q;
    bool closed = false;
  };
  std::shared_ptr<Stream> subscribe() {
    auto s = std::make_shared<Stream>();
    std::lock_guard l(mu_);
    streams_.push_back(s);
    return s;
  }
  // Ends every stream, so the server can stop while clients still listen.
  void close_all() {
    std::lock_guard l(mu_);
    for (auto& s : streams_) {
      {
        std::lock_guard sl(s->mu);
        s->closed = true;
      }
      s->cv.notify_all();
    }
  }
  void unsubscribe(const std::shared_ptr<Stream>& s) {
    std::lock_guard l(mu_);
    std::erase(streams_, s);
  }
  // One named event as {"event":name,"payload":...}.
  void publish(std::string_view event, const std::string& payload_json) {
    std::string frame =
        "data: {\"event\":" + json::to_compact(json::Value(event)) + ",\"payload\":" + payload_json + "}\n\n";
    std::lock_guard l(mu_);
    for (auto& s : streams_) {
      {
        std::lock_guard sl(s->mu);
        s->q.push_back(frame);
      }
      s->cv.notify_one();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

// A call's channel messages are kept for its answer; its named events go to
// every event stream.
class HttpPeer final : public lib::CallPeer {
 public:
  explicit HttpPeer(EventHub& hub) : hub_(hub) {}
  void channel_send(std::uint32_t, std::string text) override {
    std::lock_guard l(mu_);
    messages_.push_back(std::move(text));
  }
  void emit(std::string_view event, std::string text) override { hub_.publish(event, text); }
  std::vector<std::string> messages() {
    std::lock_guard l(mu_);
    return messages_;
  }

 private:
  EventHub& hub_;
  std::mutex mu_;
  std::vector<std::string> messages_;
};

class PromiseReplier final : public lib::Replier {
 public:
  explicit PromiseReplier(std::promise<lib::CallOutcome> p) : p_(std::move(p)) {}
  void reply(lib::CallOutcome o) override { p_.set_value(std::move(o)); }

 private:
  std::promise<lib::CallOutcome> p_;
};

std::string answer_text(const lib::CallOutcome& o, const std::vector<std::string>& events) {
  std::string out = o.ok ? "{\"ok\":true,\"value\":" + o.text : "{\"ok\":false,\"error\":" + json::to_compact(json::Value(o.text));
  if (!events.empty()) {
    out += ",\"events\":[";
    for (std::size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
    out += "]";
  }
  return out + "}";
}

// What the window would do for the page's built-in operations: recorded,
// dialogs answered from the queue the test filled, close requests held for
// the page's answer as the shell holds them.
class FakeWindow {
 public:
  explicit FakeWindow(EventHub& hub) : hub_(hub) {}

  // The window manager's close button.
  void request_close() {
    std::lock_guard l(mu_);
    request_close_locked();
  }

  lib::CallOutcome run(std::string_view name, const std::string& args_text) {
    auto op = lib::parse_builtin(name);
    if (!op) return {false, lib::builtin_not_allowed_message(name)};
    auto args = json::parse_bytes(args_text);
    json::Value a = args.ok() ? std::move(args).value() : json::Value::object();
    std::lock_guard l(mu_);
    if (destroyed_) return {false, "window destroyed"};
    switch (*op) {
      case lib::BuiltinOp::dialog_message:
      case lib::BuiltinOp::dialog_open:
      case lib::BuiltinOp::dialog_save: {
        std::string kind(name.substr(name.find('|') + 1));
        requests_.push_back(json::Value::object({{"kind", kind}, {"args", a}}));
        if (!answers_.empty()) {
          json::Value answer = std::move(answers_.front());
          answers_.pop_front();
          return {true, json::to_compact(answer)};
        }
        return {true, kind == "message" ? "true" : "null"};
      }
      case lib::BuiltinOp::event_listen:
      case lib::BuiltinOp::event_unlisten:
        return {true, "null"};
      case lib::BuiltinOp::window_is_maximized:
        calls_.push_back(std::string(name));
        return {true, maximized_ ? "true" : "false"};
      case lib::BuiltinOp::window_toggle_maximize:
        maximized_ = !maximized_;
        break;
      case lib::BuiltinOp::window_show:
        visible_ = true;
        break;
      case lib::BuiltinOp::window_close:
        calls_.push_back(std::string(name));
        request_close_locked();
        return {true, "null"};
      case lib::BuiltinOp::window_destroy:
        destroyed_ = true;
        visible_ = false;
        break;
      case lib::BuiltinOp::window_close_requested_answer: {
        auto id = a["id"].get_u64();
        bool prevent = a["prevent"].as_bool();
        close_answers_.push_back(json::Value::object({{"id", a["id"]}, {"prevent", prevent}}));
        if (pending_close_ && (!id || *id == *pending_close_)) {
          pending_close_.reset();
          if (!prevent) {
            destroyed_ = true;
            visible_ = false;
          }
        }
        break;
      }
      default:
        break;
    }
    calls_.push_back(std::string(name));
    if (*op == lib::BuiltinOp::window_toggle_maximize) hub_.publish("lumidra://resized", "{}");
    return {true, "null"};
  }

  void add_answers(const json::Value& list) {
    std::lock_guard l(mu_);
    for (const auto& v : list.items()) answers_.push_back(v);
  }
  std::string state() {
    std::lock_guard l(mu_);
    json::Value calls = json::Value::array();
    for (const auto& c : calls_) calls.push_back(c);
    json::Value reqs = json::Value::array();
    for (const auto& r : requests_) reqs.push_back(r);
    json::Value close_answers = json::Value::array();
    for (const auto& c : close_answers_) close_answers.push_back(c);
    return json::to_compact(json::Value::object(
        {{"calls", calls}, {"visible", visible_}, {"maximized", maximized_}, {"dialogRequests", reqs},
         {"pendingAnswers", answers_.size()}, {"destroyed", destroyed_}, {"closePending", pending_close_.has_value()},
         {"closeAnswers", close_answers}}));
  }

 private:
  void request_close_locked() {
    if (destroyed_) return;
    if (pending_close_) {
      // A second request while the page still decides closes the window, as in the shell.
      destroyed_ = true;
      visible_ = false;
      return;
    }
    pending_close_ = next_close_id_++;
    hub_.publish("lumidra://close-requested", "{\"id\":" + std::to_string(*pending_close_) + "}");
  }

  EventHub& hub_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::deque<json::Value> answers_;
  std::vector<json::Value> requests_;
  bool visible_ = false;
  bool maximized_ = false;
  bool destroyed_ = false;
  std::optional<std::uint64_t> pending_close_;
  std::uint64_t next_close_id_ = 1;
  std::vector<json::Value> close_answers_;
};

httplib::Server* g_server = nullptr;

// Debian's cpp-httplib brotli-compresses, per request and at its slowest
// setting, every text body it is handed as a string: about a second for the
// entry script. A body given through a provider goes out as it is.
void send_static(httplib::Response& res, std::string_view bytes, const std::string& type,
                 std::shared_ptr<const std::string> owner = nullptr) {
  if (bytes.empty()) return res.set_content(std::string(), type);
  res.set_content_provider(bytes.size(), type,
                           [bytes, owner](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes.data() + offset, std::min(length, bytes.size() - offset));
                           });
}

void send_text(httplib::Response& res, std::string body, const std::string& type) {
  auto owner = std::make_shared<const std::string>(std::move(body));
  send_static(res, *owner, type, owner);
}

// cpp-httplib lets an idle kept-alive connection hold its thread for the
// whole keep-alive time (5 s), even once the server stops: a browser that
// keeps one open would hold the stop that long. Ends every connection
// accepted on `port`.
void end_connections(std::uint16_t port) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    sockaddr_in local{};
    socklen_t n = sizeof local;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET ||
        local.sin_port != htons(port))
      continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

// Whether an Accept-Encoding value takes brotli: a "br" coding without q=0.
bool accepts_brotli(std::string_view header) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semi = item.find(';');
    if (!lib::http_iequals(lib::trim_ows(item.substr(0, semi)), "br")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = lib::trim_ows(item.substr(semi + 1));
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return true;
    return lib::trim_ows(param.substr(2)).find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

// The embedded interface. Text kept as one brotli stream goes to a browser
// that takes brotli as it is stored; pages (which get their nonces) and
// other clients get the served bytes.
void send_app_asset(const lib::AssetTable& assets, const httplib::Request& req, httplib::Response& res) {
  const lib::EmbeddedAsset* asset = lib::find_asset(assets, req.path);
  const bool compressed = asset != nullptr && asset->storage == lib::Storage::brotli;
  if (compressed) res.set_header("Vary", "Accept-Encoding");
  if (compressed && !asset->mime.starts_with("text/html") && accepts_brotli(req.get_header_value("Accept-Encoding"))) {
    res.set_header("Content-Encoding", "br");
    return send_static(res, asset->stored, std::string(asset->mime));
  }
  lib::HttpAnswer a = lib::answer_app_asset(assets, req.path, lib::random_nonce);
  res.status = a.status;
  std::string type = "application/octet-stream";
  for (const auto& [k, v] : a.headers) {
    if (k == "Content-Type") type = v;
    else res.set_header(k.c_str(), v);
  }
  if (a.static_body.data() != nullptr) return send_static(res, a.static_body, type);
  send_text(res, std::move(a.body), type);
}

}  // namespace

int main(int argc, char** argv) {
  lib::bound_process_heap();  // as the application sets up its process
  // A test runner that dies (or kills its test on a time-out) takes the host with it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  Options opts = parse_options(argc, argv);
  point_home_at(opts.home);

  // Signals are taken by one thread, so the server can stop cleanly.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // Debian's cpp-httplib percent-decodes header values, so a key holding
  // "%" followed by two hex digits would not match itself: draw again.
  auto key = lib::make_invoke_key();
  while (key.ok() && key->find('%') != std::string::npos) key = lib::make_invoke_key();
  if (!key.ok()) {
    std::fprintf(stderr, "failed to run Lumidra: %s\n", key.message().c_str());
    return 1;
  }

  // The same chores as the app, before the first command (no window to reveal).
  lib::run_setup_chores(assembly::setup_env(), std::cerr);

  config::MemorySecretStore secrets;
  seed_secrets(secrets, opts.home / "secrets.json");
  lib::AssetScope scope(assembly::assets_dir());
  lib::MemoryClipboard clipboard;
  std::vector<std::string> opened;  // what the file manager was asked to show
  std::mutex opened_mu;
  auto record = [&](const char* what) {
    return [&, what](const fs::path& p) -> Status {
      std::lock_guard l(opened_mu);
      opened.push_back(std::string(what) + " " + p.string());
      return {};
    };
  };
  assembly::Services services;
  services.secrets = &secrets;
  services.asset_scope = &scope;
  services.clipboard = &clipboard;
  services.opener = {record("open_folder"), record("open_file"), record("reveal_file")};
  if (!opts.gateway.empty()) {
    // The fake gateway's environment: its CA, the built-in host answered at a
    // documentation address that is dialled at the fake's loopback port.
    const std::string prefix = "127.0.0.1:";
    if (opts.gateway.rfind(prefix, 0) != 0) usage("--gateway takes 127.0.0.1:PORT");
    const int port = std::atoi(opts.gateway.c_str() + prefix.size());
    if (port <= 0 || port > 65535) usage("--gateway takes 127.0.0.1:PORT");
    services.network = test::loopback_environment(static_cast<std::uint16_t>(port), opts.gateway_ca.string());
  }
  auto loopback_port = [](const std::string& value, const char* flag) {
    const std::string prefix = "127.0.0.1:";
    const int port = value.rfind(prefix, 0) == 0 ? std::atoi(value.c_str() + prefix.size()) : 0;
    if (port <= 0 || port > 65535) usage((std::string(flag) + " takes 127.0.0.1:PORT").c_str());
    return static_cast<std::uint16_t>(port);
  };
  if (!opts.eagle.empty()) {
    // The fake Eagle becomes the stored Eagle address; Eagle is plain HTTP on
    // this machine, so nothing else changes.
    loopback_port(opts.eagle, "--eagle");
    config::AppConfig cfg = config::load_app_config(secrets);
    auto saved = shell_commands::save_eagle_config(secrets, "http://" + opts.eagle, cfg.eagle.folder_id,
                                                   cfg.eagle.auto_archive);
    if (!saved.ok()) usage(("--eagle: " + saved.message()).c_str());
  }
  if (!opts.release.empty()) {
    // The fake release host answers as downloads.example.net, dialled at its
    // loopback port and trusted through its CA; its keyring replaces the
    // built-in one.
    const std::uint16_t port = loopback_port(opts.release, "--release");
    services.release_network = test::loopback_environment(port, opts.release_ca.string());
    services.update.host = "downloads.example.net";
    std::ifstream in(opts.release_keyring, std::ios::binary);
    if (!in) usage("--release-keyring: cannot read the file");
    services.update.keyring.assign(std::istreambuf_iterator<char>(in), {});
  }

  lib::CommandTable table;
  assembly::register_all_commands(table, services);
  lib::TaskRuntime runtime;
  lib::Dispatcher dispatcher(table, runtime);
  MainLoop main_loop;
  EventHub hub;
  FakeWindow window(hub);

  httplib::Server svr;
  g_server = &svr;
  // Each /invoke connection holds a server thread until its command answers:
  // room for many slow gateway calls plus the page's other requests.
  svr.new_task_queue = [] { return new httplib::ThreadPool(256); };
  // Without it each answer's body waits for the client's delayed
  // acknowledgement of its headers (about 40 ms). Sockets accepted on Linux
  // inherit it from the listening one.
  svr.set_tcp_nodelay(true);
  test::ListenBacklog backlog(svr);
  const int port = svr.bind_to_any_port("127.0.0.1");
  backlog.widen();
  if (port <= 0) {
    std::fprintf(stderr, "failed to run Lumidra: cannot listen on 127.0.0.1\n");
    return 1;
  }
  const std::string host_value = "127.0.0.1:" + std::to_string(port);

  auto forbidden = [](httplib::Response& res) {
    res.status = 403;
    send_text(res, "Forbidden", "text/plain");
  };
  // Every request names this server, so a page of another origin that
  // resolves its own name to 127.0.0.1 gets nothing.
  svr.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") != host_value) {
      forbidden(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto key_ok = [&](const httplib::Request& req) {
    std::string given = req.has_header("X-Lumidra-Key") ? req.get_header_value("X-Lumidra-Key")
                                                         : req.get_param_value("key");
    return lib::keys_equal(given, *key);
  };

  svr.Post(R"(/invoke/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (!key_ok(req)) return forbidden(res);
    std::string name;
    if (!lib::percent_decode(req.matches[1].str(), name)) {
      res.status = 400;
      return;
    }
    std::promise<lib::CallOutcome> p;
    auto done = p.get_future();
    auto peer = std::make_shared<HttpPeer>(hub);
    if (name.starts_with(lib::kPluginPrefix)) {
      auto slot = std::make_shared<std::promise<lib::CallOutcome>>(std::move(p));
      main_loop.post([&window, name, body = req.body, slot] { slot->set_value(window.run(name, body)); });
    } else {
      lib::Invocation inv{name, req.body, false, std::make_unique<PromiseReplier>(std::move(p)), peer};
      main_loop.post([&dispatcher, call = std::make_shared<lib::Invocation>(std::move(inv))] {
        dispatcher.dispatch(std::move(*call));
      });
    }
    lib::CallOutcome o = done.get();
    send_text(res, answer_text(o, peer->messages()), "application/json");
  });

  svr.Get("/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!key_ok(req)) return forbidden(res);
    auto stream = hub.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) {
          std::unique_lock l(stream->mu);
          if (!stream->cv.wait_for(l, std::chrono::seconds(2), [&] { return stream->closed || !stream->q.empty(); })) {
            l.unlock();
            return sink.write(": keep-alive\n\n", 14) && sink.is_writable();
          }
          if (stream->closed) return false;
          std::string frame = std::move(stream->q.front());
          stream->q.pop_front();
          l.unlock();
          return sink.write(frame.data(), frame.size()) && sink.is_writable();
        },
        [&hub, stream](bool) { hub.unsubscribe(stream); });
  });

  svr.Get(R"(/asset/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    // req.path is decoded already: decode the raw target once, as the
    // window's asset scheme does, so "%" in a name stays itself.
    std::string_view target = req.target;
    target = target.substr(0, target.find_first_of("?#"));
    constexpr std::string_view prefix = "/asset/";
    std::string path;
    if (!target.starts_with(prefix) || !lib::percent_decode(target.substr(prefix.size()), path)) return forbidden(res);
    lib::ScopeDecision d = scope.check(path);
    if (d.verdict == lib::ScopeVerdict::forbidden) return forbidden(res);
    struct stat st {};
    if (d.verdict == lib::ScopeVerdict::missing || ::stat(d.real.c_str(), &st) != 0) {
      res.status = 404;
      return;
    }
    // cpp-httplib answers the byte ranges of this content itself.
    auto file = std::make_shared<std::ifstream>(d.real, std::ios::binary);
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content_provider(static_cast<size_t>(st.st_size), lib::content_type_for(d.real),
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::string buf(std::min<size_t>(length, 1 << 16), '\0');
                               file->clear();
                               file->seekg(static_cast<std::streamoff>(offset));
                               file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                               return sink.write(buf.data(), static_cast<size_t>(file->gcount()));
                             });
  });

  svr.Post("/__test__/dialog-answers", [&](const httplib::Request& req, httplib::Response& res) {
    if (!key_ok(req)) return forbidden(res);
    auto v = json::parse_bytes(req.body);
    if (!v.ok() || !v->is_array()) {
      res.status = 400;
      return send_text(res, "body must be a JSON array of answers", "text/plain");
    }
    window.add_answers(*v);
    send_text(res, "null", "application/json");
  });
  svr.Get("/__test__/window", [&](const httplib::Request& req, httplib::Response& res) {
    if (!key_ok(req)) return forbidden(res);
    send_text(res, window.state(), "application/json");
  });
  svr.Post("/__test__/close-request", [&](const httplib::Request& req, httplib::Response& res) {
    if (!key_ok(req)) return forbidden(res);
    window.request_close();
    send_text(res, "null", "application/json");
  });
  svr.Get("/__test__/opened", [&](const httplib::Request& req, httplib::Response& res) {
    if (!key_ok(req)) return forbidden(res);
    json::Value list = json::Value::array();
    std::lock_guard l(opened_mu);
    for (const auto& o : opened) list.push_back(o);
    send_text(res, json::to_compact(list), "application/json");
  });
  svr.Post("/__test__/drop", [&](const httplib::Request& req, httplib::Response& res) {
    if (!key_ok(req)) return forbidden(res);
    auto v = json::parse_bytes(req.body);
    if (!v.ok() || !v->is_object() || !(*v)["paths"].is_array()) {
      res.status = 400;
      return send_text(res, "body must be {\"paths\":[...],\"position\":{\"x\":..,\"y\":..}}", "text/plain");
    }
    json::Value position = (*v)["position"].is_object() ? (*v)["position"] : json::Value::object({{"x", 0}, {"y", 0}});
    const json::Value& paths = (*v)["paths"];
    hub.publish("lumidra://file-drop", json::to_compact(json::Value::object(
                                           {{"type", "enter"}, {"paths", paths}, {"position", position}})));
    hub.publish("lumidra://file-drop",
                json::to_compact(json::Value::object({{"type", "over"}, {"position", position}})));
    hub.publish("lumidra://file-drop", json::to_compact(json::Value::object(
                                           {{"type", "drop"}, {"paths", paths}, {"position", position}})));
    send_text(res, "null", "application/json");
  });
  svr.Post("/__test__/clipboard-image", [&](const httplib::Request& req, httplib::Response& res) {
    if (!key_ok(req)) return forbidden(res);
    clipboard.set_image_png(req.body.empty() ? std::nullopt : std::optional<std::string>(req.body));
    send_text(res, "null", "application/json");
  });
  svr.Post("/__test__/clipboard-files", [&](const httplib::Request& req, httplib::Response& res) {
    if (!key_ok(req)) return forbidden(res);
    auto v = json::parse_bytes(req.body);
    std::vector<std::string> files;
    if (v.ok()) {
      for (const auto& p : (*v)["paths"].items())
        if (auto s = p.get_string()) files.emplace_back(*s);
    }
    clipboard.set_file_paths(std::move(files));
    send_text(res, "null", "application/json");
  });
  svr.Post("/__test__/emit", [&](const httplib::Request& req, httplib::Response& res) {
    if (!key_ok(req)) return forbidden(res);
    auto v = json::parse_bytes(req.body);
    if (!req.has_param("event") || !v.ok()) {
      res.status = 400;
      return;
    }
    hub.publish(req.get_param_value("event"), json::to_compact(*v));
    send_text(res, "null", "application/json");
  });

  svr.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    send_app_asset(webassets::embedded_assets(), req, res);
  });

  std::thread signals([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    hub.close_all();
    // A client that keeps a connection open must not keep the host alive.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      std::_Exit(0);
    }).detach();
    svr.stop();
    end_connections(static_cast<std::uint16_t>(port));
  });
  signals.detach();

  std::printf("LISTENING http://%s %s\n", host_value.c_str(), key->c_str());
  std::fflush(stdout);
  svr.listen_after_bind();
  runtime.stop();
  return 0;
}
