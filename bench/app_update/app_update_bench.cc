// The installer download and its verification against the plain tools, in
// the same run:
//   - a 500 MiB installer fetched by download_app_update (TLS over loopback,
//     streamed to the part file, hashed as it arrives, flushed and renamed),
//     against `curl -o` of the same URL from the same fake release host;
//   - the launch's re-verification of the file (length, SHA-256), against
//     `sha256sum` of the same file.
// Each figure is the best of three runs; the summary prints the ratios.
//
//   build/release/bench/app_update/app_update_bench [MiB]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app_update/launch.h"
#include "app_update/update.h"
#include "fake_release/fake_release.h"
#include "common/sha256.h"
#include "support/temp_dir.h"

// Builds a pseudo-random installer body in memory, serves it from a fake release host, and times
// the download code and curl on it, then the file check and sha256sum. The order matters: the file
// left on disk by the last timed download is what both verification timings read. One callback
// shape serves all four measurements, returning false to abort the whole program. The external
// tools run as child processes, so their figures include process start-up.
extern char** environ;

namespace {

using namespace lumidra;
namespace fs = std::filesystem;

// Takes the minimum, since other load on the machine can only lengthen a run. The starting 1e300
// is replaced by the first run; times of 2.1, 1.9 and 2.0 s give 1.9.
double best_of_three(const std::function<bool()>& fn) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // A failed run ends the program, as its short time would otherwise win the minimum.
    if (!fn()) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

bool run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  // These pointers reach into the strings of args, which must stay unchanged until the spawn; the
  // null after them ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only the child's standard output is discarded; its error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns an error number directly, and then there is no child to wait for.
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
  auto body = std::make_shared<std::string>(mib << 20, '\0');
  // The fixed seed gives the same bytes in every invocation. A whole number of MiB divides by 8,
  // so the loop leaves no tail unfilled.
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= body->size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(body->data() + i, &v, 8);
  }
  test::FakeReleaseHost host;
  host.publish("1.8.0", *body);
  test::FakeReply reply = test::FakeReply::text(200, "", "application/octet-stream");
  reply.shared_body = body;
  host.script_installer({reply});
  test::TempDir dir;
  app_update::UpdateServices services = host.services(dir.path());
  std::atomic<std::uint8_t> slot{0};
  services.slot = &slot;

  std::size_t events = 0;
  double ours = best_of_three([&] {
    // Clears the previous run's result so that each run downloads afresh; the removal falls inside
    // the timed span.
    fs::remove_all(dir / "updates");
    auto r = app_update::download_app_update(services, [&](const app_update::UpdateProgress&) { ++events; });
    if (!r.ok()) std::fprintf(stderr, "%s\n", r.message().c_str());
    return r.ok();
  });
  fs::path installer;
  for (auto& e : fs::recursive_directory_iterator(dir / "updates"))
    if (e.is_regular_file()) installer = e.path();

  const std::string url = "https://downloads.example.net:" + std::to_string(host.server.port()) + "/downloads/" +
                          test::FakeReleaseHost::installer_name("1.8.0");
  const fs::path curl_out = dir / "curl.out";
  double curl = best_of_three([&] {
    // --resolve sends the host name to loopback while TLS still checks the certificate against
    // that name.
    return run_tool({"curl", "-sS", "--fail", "--cacert", host.server.ca_file(), "--resolve",
                     "downloads.example.net:" + std::to_string(host.server.port()) + ":127.0.0.1", "-o",
                     curl_out.string(), url});
  });

  // Length and hash come from the bytes in memory, not from the downloaded file, so verification
  // also confirms the download.
  app_update::Installer record{"linux-installer", installer.filename().string(), "", body->size(),
                               sha256_hex(*body)};
  double verify = best_of_three([&] { return app_update::verify_installer_file(installer, record).ok(); });
  double sha256sum = best_of_three([&] { return run_tool({"sha256sum", installer.string()}); });

  const double mb = static_cast<double>(body->size()) / (1 << 20);
  std::printf("installer %.0f MiB, %zu progress events over 3 downloads\n", mb, events);
  std::printf("download_app_update  %7.3f s  %7.1f MiB/s\n", ours, mb / ours);
  std::printf("curl -o              %7.3f s  %7.1f MiB/s\n", curl, mb / curl);
  // A ratio of times: 3 s against curl's 2 s prints 1.50, so above 1 means slower than the tool.
  std::printf("  ratio download / curl      %.2f\n", ours / curl);
  std::printf("verify_installer_file %7.3f s  %7.1f MiB/s\n", verify, mb / verify);
  std::printf("sha256sum             %7.3f s  %7.1f MiB/s\n", sha256sum, mb / sha256sum);
  std::printf("  ratio verify / sha256sum   %.2f\n", verify / sha256sum);
  return 0;
}
