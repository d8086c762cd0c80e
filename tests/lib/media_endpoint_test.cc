#include "lib/media_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "common/unique_fd.h"
#include "lib/asset_scope.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::lib {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

std::string encode(std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A blocking loopback client with a receive deadline, so a broken server
// fails the test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Some bytes, or "" at end of stream / timeout / error. Into one buffer
  // kept for the connection, so reading a large body allocates nothing.
  std::string_view recv_some() {
    ssize_t n = ::recv(fd_.get(), buf_.data(), buf_.size(), 0);
    return std::string_view(buf_.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  }

  // True when the server has closed (end of stream), waiting up to the deadline.
  bool closed_by_peer() {
    char c;
    return ::recv(fd_.get(), &c, 1, 0) == 0;
  }

  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string body_sha256;  // when hashed instead of kept
    std::uint64_t body_length = 0;
  };

  // Reads one response; `head` says there is no body whatever the length.
  std::optional<Response> read_response(bool head = false, bool hash_only = false) {
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      std::string_view more = recv_some();
      if (more.empty()) return std::nullopt;
      pending_ += more;
    }
    std::size_t end = pending_.find("\r\n\r\n");
    std::string head_text = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    Response r;
    std::size_t eol = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, eol);
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = eol == std::string::npos ? head_text.size() : eol + 2;
    while (pos < head_text.size()) {
      std::size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = next + 2;
    }
    if (head) return r;
    std::uint64_t length = std::stoull(r.headers["content-length"]);
    Sha256 hash;
    while (r.body_length < length) {
      if (pending_.empty()) pending_ += recv_some();
      if (pending_.empty()) return std::nullopt;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(pending_.size(), length - r.body_length));
      if (hash_only) {
        hash.update(std::string_view(pending_).substr(0, take));
      } else {
        r.body += pending_.substr(0, take);
      }
      r.body_length += take;
      pending_.erase(0, take);
    }
    if (hash_only) r.body_sha256 = hash.finish_hex();
    return r;
  }

  // Whatever arrived after the last response read (must be nothing after HEAD).
  const std::string& leftover() const { return pending_; }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  std::string pending_;
  std::vector<char> buf_ = std::vector<char>(65536);
};

class MediaEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_file(dir / "assets/clip.webm", kClip));
    ASSERT_TRUE(write_file(dir / "assets/sub dir/片段 #1.mp4", "mp4 bytes"));
    ASSERT_TRUE(write_file(dir / "secret.mp4", "secret"));
    fs::create_directories(dir / "assets/folder");
    fs::create_symlink(dir / "secret.mp4", dir / "assets/link-out.mp4");
    start({});
  }

  void start(MediaEndpointOptions options) {
    endpoint.reset();
    auto e = MediaEndpoint::start(scope, options);
    ASSERT_TRUE(e.ok()) << e.message();
    endpoint = std::move(e).value();
    host = "127.0.0.1:" + std::to_string(endpoint->port());
    token = endpoint->base_url().substr(std::string("http://").size() + host.size() + 1);
    token.pop_back();  // the trailing slash
  }

  std::string target(const fs::path& file) const { return "/" + token + "/" + encode(file.string()); }

  std::string get(std::string_view method, std::string_view target, std::string_view extra = {}) const {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host + "\r\n" +
           std::string(extra) + "\r\n";
  }

  std::optional<Client::Response> ask(const std::string& request, bool head = false) {
    Client c(endpoint->port());
    if (!c.connected() || !c.send(request)) return std::nullopt;
    return c.read_response(head);
  }

  static constexpr std::string_view kClip = "0123456789abcdefghijklmnopqrstuvwxyz";
  TempDir dir;
  AssetScope scope{dir / "assets"};
  std::unique_ptr<MediaEndpoint> endpoint;
  std::string host;
  std::string token;
};

TEST_F(MediaEndpointTest, BaseAddressIsLoopbackWithAFreshLongToken) {
  EXPECT_EQ(endpoint->base_url().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(token.size(), 32u);  // 128 bits, hexadecimal
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = MediaEndpoint::start(scope);
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->base_url(), endpoint->base_url());
}

TEST_F(MediaEndpointTest, RefusedRequests) {
  std::string clip = target(dir / "assets/clip.webm");
  std::string wrong_token = std::string(token.size(), 'a');
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"wrong token", get("GET", "/" + wrong_token + "/" + encode((dir / "assets/clip.webm").string())), 404},
      {"token prefix only", get("GET", "/" + token.substr(0, 16) + "/" + encode((dir / "assets/clip.webm").string())), 404},
      {"no token", get("GET", "/" + encode((dir / "assets/clip.webm").string())), 404},
      {"root", get("GET", "/"), 404},
      {"host localhost", "GET " + clip + " HTTP/1.1\r\nHost: localhost:" + std::to_string(endpoint->port()) + "\r\n\r\n", 403},
      {"host other port", "GET " + clip + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403},
      {"host rebinding name", "GET " + clip + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(endpoint->port()) + "\r\n\r\n", 403},
      {"no host", "GET " + clip + " HTTP/1.1\r\n\r\n", 403},
      {"two hosts", "GET " + clip + " HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\n\r\n", 403},
      {"POST", get("POST", clip, "Content-Length: 0\r\n"), 405},
      {"PUT with body", get("PUT", clip, "Content-Length: 3\r\n") + "abc", 405},
      {"DELETE", get("DELETE", clip), 405},
      {"outside the scope", get("GET", target(dir / "secret.mp4")), 403},
      {"dot-dot out of assets", get("GET", "/" + token + "/" + encode((dir / "assets").string() + "/../secret.mp4")), 403},
      {"dot-dot inside assets", get("GET", "/" + token + "/" + encode((dir / "assets").string() + "/folder/../clip.webm")), 403},
      {"symlink out of assets", get("GET", target(dir / "assets/link-out.mp4")), 403},
      {"a directory", get("GET", target(dir / "assets/folder")), 403},
      {"the assets folder (no listing)", get("GET", target(dir / "assets")), 403},
      {"the token alone (no listing)", get("GET", "/" + token + "/"), 403},
      {"relative path", get("GET", "/" + token + "/assets%2Fclip.webm"), 403},
      {"missing inside the scope", get("GET", target(dir / "assets/gone.webm")), 404},
      {"bad escape", get("GET", "/" + token + "/%2Ftmp%2"), 400},
      {"encoded NUL", get("GET", "/" + token + "/" + encode((dir / "assets/clip.webm").string()) + "%00"), 400},
      {"unknown protocol", "GET " + clip + " HTTP/2.0\r\nHost: " + host + "\r\n\r\n", 400},
      {"folded header", "GET " + clip + " HTTP/1.1\r\nHost: " + host + "\r\n x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ask(c.request);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.find("secret"), std::string::npos);
    if (c.status == 405) {
      EXPECT_EQ(r->headers["allow"], "GET, HEAD");
    }
  }
}

TEST_F(MediaEndpointTest, ServesFilesRangesAndHead) {
  std::string clip = target(dir / "assets/clip.webm");
  auto whole = ask(get("GET", clip, "Origin: lumidra://localhost\r\n"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, kClip);
  EXPECT_EQ(whole->headers["content-type"], "video/webm");
  EXPECT_EQ(whole->headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole->headers["access-control-allow-origin"], "lumidra://localhost");

  auto part = ask(get("GET", clip, "Range: bytes=10-19\r\n"));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, kClip.substr(10, 10));
  EXPECT_EQ(part->headers["content-range"], "bytes 10-19/36");

  auto open_ended = ask(get("GET", clip, "Range: bytes=30-\r\n"));
  ASSERT_TRUE(open_ended);
  EXPECT_EQ(open_ended->status, 206);
  EXPECT_EQ(open_ended->body, kClip.substr(30));

  auto beyond = ask(get("GET", clip, "Range: bytes=100-200\r\n"));
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);
  EXPECT_EQ(beyond->headers["content-range"], "bytes */36");

  auto multi = ask(get("GET", clip, "Range: bytes=0-1,34-35\r\n"));
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  EXPECT_EQ(multi->headers["content-type"].rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(multi->body.find("Content-Range: bytes 0-1/36\r\n\r\n01\r\n"), std::string::npos);
  EXPECT_NE(multi->body.find("Content-Range: bytes 34-35/36\r\n\r\nyz\r\n"), std::string::npos);

  // Spaces, '#' and Chinese in the name survive the encoding of the page.
  auto named = ask(get("GET", target(dir / "assets/sub dir/片段 #1.mp4")));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->status, 200);
  EXPECT_EQ(named->body, "mp4 bytes");

  // HEAD: the length a GET would send and no body, on a connection that then
  // answers a second request, so stray body bytes would show there.
  Client c(endpoint->port());
  ASSERT_TRUE(c.send(get("HEAD", clip) + get("HEAD", target(dir / "secret.mp4")) + get("GET", clip, "Range: bytes=0-3\r\n")));
  auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], "36");
  auto refused_head = c.read_response(true);
  ASSERT_TRUE(refused_head);
  EXPECT_EQ(refused_head->status, 403);
  auto after = c.read_response();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 206);
  EXPECT_EQ(after->body, "0123");
  EXPECT_TRUE(c.leftover().empty());
}

TEST_F(MediaEndpointTest, AdmittedFileOutsideAssetsIsServed) {
  ASSERT_TRUE(write_file(dir / "out/result.mp4", "downloaded"));
  EXPECT_EQ(ask(get("GET", target(dir / "out/result.mp4")))->status, 403);
  ASSERT_TRUE(scope.admit(dir / "out/result.mp4"));
  auto r = ask(get("GET", target(dir / "out/result.mp4")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "downloaded");
}

std::uint64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

TEST_F(MediaEndpointTest, LargeFileIsStreamedIntact) {
  // 96 MiB of varied bytes, written and hashed piece by piece.
  const fs::path big = dir / "assets/big.mp4";
  Sha256 expected;
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 96; ++i) {
      for (auto& ch : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        ch = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      expected.update(block);
    }
  }
  std::string want = expected.finish_hex();
  std::uint64_t rss_before = peak_rss_kib();
  Client c(endpoint->port());
  ASSERT_TRUE(c.send(get("GET", target(big))));
  auto r = c.read_response(false, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body_length, 96u << 20);
  EXPECT_EQ(r->body_sha256, want);
  // The file was never held whole in memory.
  EXPECT_LT(peak_rss_kib() - rss_before, 32u * 1024);

  // The tail through a range, as a seek far into a video asks for it.
  ASSERT_TRUE(c.send(get("GET", target(big), "Range: bytes=" + std::to_string((96u << 20) - 5) + "-\r\n")));
  auto tail = c.read_response();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body.size(), 5u);
}

TEST_F(MediaEndpointTest, StalledClientsDoNotBlockOthersAndAreDropped) {
  MediaEndpointOptions o;
  o.header_timeout = std::chrono::milliseconds(500);
  o.write_timeout = std::chrono::milliseconds(500);
  o.idle_timeout = std::chrono::milliseconds(500);
  start(o);
  // Larger than what the loopback socket buffers can hold.
  std::string big(32 << 20, 'v');
  ASSERT_TRUE(write_file(dir / "assets/big.mp4", big));

  // One client sends half a request line and goes quiet; another asks for a
  // large file and never reads it.
  Client half(endpoint->port());
  ASSERT_TRUE(half.send("GET /" + token));
  Client not_reading(endpoint->port());
  ASSERT_TRUE(not_reading.send(get("GET", target(dir / "assets/big.mp4"))));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // Two more are served meanwhile, side by side.
  Client a(endpoint->port()), b(endpoint->port());
  ASSERT_TRUE(a.send(get("GET", target(dir / "assets/clip.webm"))));
  ASSERT_TRUE(b.send(get("GET", target(dir / "assets/clip.webm"), "Range: bytes=0-4\r\n")));
  auto ra = a.read_response();
  auto rb = b.read_response();
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  EXPECT_EQ(ra->body, kClip);
  EXPECT_EQ(rb->body, kClip.substr(0, 5));

  // Past their deadlines the stalled ones are gone: the reader that paused
  // longer than the write deadline gets a cut-off body.
  EXPECT_TRUE(half.closed_by_peer());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::uint64_t got = 0;
  for (std::string_view s = not_reading.recv_some(); !s.empty(); s = not_reading.recv_some()) got += s.size();
  EXPECT_LT(got, big.size());
  // An idle kept-alive connection is closed too.
  EXPECT_TRUE(a.closed_by_peer());
}

TEST_F(MediaEndpointTest, OversizedHeadersAreRefused) {
  std::string request = get("GET", target(dir / "assets/clip.webm"), "X-Filler: " + std::string(20000, 'x') + "\r\n");
  auto r = ask(request);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

TEST_F(MediaEndpointTest, StopsWithClientsConnected) {
  std::string big(8 << 20, 'v');
  ASSERT_TRUE(write_file(dir / "assets/big.mp4", big));
  Client idle(endpoint->port());
  Client not_reading(endpoint->port());
  ASSERT_TRUE(not_reading.send(get("GET", target(dir / "assets/big.mp4"))));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::uint16_t port = endpoint->port();
  endpoint.reset();  // returns although both clients still hold their connections
  EXPECT_TRUE(idle.closed_by_peer());
  Client late(port);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace lumidra::lib
