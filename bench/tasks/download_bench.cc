// download_task_video against `curl -o` of the same URL from the same
// in-process fake gateway over loopback TLS, and the process's peak memory
// (VmHWM, reset before each run) while 256 MiB and 1 GiB bodies stream to
// disk. Prints throughput, CPU time and the ratios.
//
//   build/release/bench/tasks/tasks_download_bench [MiB ...]   (default: 256 1024)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/secret_store.h"
#include "fake_gateway/fake_gateway.h"
#include "gateway/host_check.h"
#include "support/temp_dir.h"
#include "tasks/download.h"
#include "tasks/result_files.h"

namespace lumidra::tasks {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTaskId = "9b2e6f4a-3c1d-4e5f-8a7b-6c5d4e3f2a1b";

// Reads one figure from the process status, in KiB. The colon makes the whole field name match,
// and atol skips the blanks before the number and stops at the unit. Returns -1 when the field is
// missing.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

// Restarts VmHWM at the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// User and system time together, with the microseconds added as a fraction.
double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
  double with_sync = 0;  // seconds, the file then forced to disk
};

// Runs curl as a child process and times it from before the fork, so process start counts as part
// of its time. Any failure ends the benchmark, since there would be nothing to compare with.
Run run_curl(const test::FakeGateway& fake, const std::string& url, const std::filesystem::path& out) {
  const std::string host = test::FakeGateway::gateway_host();
  // Sends connections for the gateway's host to the fake's local port, while the URL and the host
  // name checked by TLS stay the same as in our own download.
  const std::string connect = host + ":443:127.0.0.1:" + std::to_string(fake.port());
  Clock::time_point t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "-sS", "--fail", "--cacert", fake.ca_file().c_str(), "--connect-to", connect.c_str(),
             "-H", "Authorization: Bearer tok", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // wait4 reports the usage of this child alone. If curl can't be started the child exits with
  // 127, which the check below treats like any other failed run.
  Run r{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds(usage)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  // The same file forced to disk, as ours is before its rename.
  const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  ::fsync(fd);
  ::close(fd);
  // Counts from the same t0, so this is the transfer plus the fsync, not the fsync alone.
  r.with_sync = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

int main_impl(int argc, char** argv) {
  std::vector<std::uint64_t> sizes_mib;
  for (int i = 1; i < argc; ++i) sizes_mib.push_back(std::strtoull(argv[i], nullptr, 10));
  // Without arguments both default sizes run, in this order.
  if (sizes_mib.empty()) sizes_mib = {256, 1024};

  test::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  test::FakeGateway fake;
  config::MemorySecretStore secrets;
  // The token is stored before the config is built from the same store. services keeps a pointer
  // to secrets, so the store has to outlive it.
  secrets.put(config::secret_account(config::kAccessTokenKind), "tok");
  TaskServices services;
  services.gateway = {fake.environment(), &secrets};
  config::AppConfig config = gateway::gateway_config(secrets);
  config.output_dir = (dir / "out").string();
  const std::string url = *build_result_item_url(config.backend_url, kTaskId, 0, "video").value();

  // The explicit length 4 is needed because the literal starts with a zero byte; without it the
  // string would end there and be empty.
  const std::string head = std::string("\0\0\0\x18", 4) + "ftypisom";
  // Scripts the answer for both our download and curl's. Only the 12-byte head is given and
  // total_length sets the size, so no body of 1 GiB is built here.
  auto serve = [&](std::uint64_t bytes) {
    test::FakeReply reply = test::FakeReply::text(200, head, "video/mp4");
    reply.total_length = bytes;
    fake.script("GET /v1/tasks/*", {reply});
  };

  // Warm-up: one small download, so the idle figure includes what a first
  // download leaves behind (TLS, libcurl).
  serve(1 << 20);
  if (!download_task_video(services, config, "", kTaskId, 0).ok()) return 1;
  // Taken after the warm-up; above_idle_MiB is the peak minus this figure.
  const long idle_kib = status_kib("VmRSS");

  std::printf("%-8s %10s %10s %8s %15s %10s %10s %8s %10s %14s\n", "size", "ours_MB/s", "curl_MB/s", "ratio",
              "curl+fsync_MB/s", "ratio_sync", "ours_cpu", "curl_cpu", "peak_MiB", "above_idle_MiB");
  for (std::uint64_t mib : sizes_mib) {
    const std::uint64_t bytes = mib << 20;
    serve(bytes);
    // Has to come right before the download, or the peak of an earlier, larger size would still
    // stand.
    reset_peak();
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    Clock::time_point t0 = Clock::now();
    auto ours = download_task_video(services, config, "", kTaskId, 0);
    const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
    ::getrusage(RUSAGE_SELF, &after);
    if (!ours.ok()) {
      std::fprintf(stderr, "download failed: %s\n", ours.message().c_str());
      return 1;
    }
    // Read straight after the download, before the curl run can add to it.
    const long peak_kib = status_kib("VmHWM");
    // Each result is deleted before the next transfer, so the disk holds one large file at a time.
    std::filesystem::remove(*ours);
    const Run curl = run_curl(fake, url, dir / "curl.out");
    std::filesystem::remove(dir / "curl.out");
    // Sizes are given in MiB but throughput in millions of bytes: 256 MiB is 268.4 MB, so 2
    // seconds make 134.2 MB/s. Ratios divide curl's time by ours, so above 1 means ours was
    // faster.
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("%-8s %10.1f %10.1f %8.3f %15.1f %10.3f %10.2f %8.2f %10.1f %14.1f\n",
                (std::to_string(mib) + "MiB").c_str(), mb / ours_s, mb / curl.seconds, curl.seconds / ours_s,
                mb / curl.with_sync, curl.with_sync / ours_s, cpu_seconds(after) - cpu_seconds(before), curl.cpu,
                static_cast<double>(peak_kib) / 1024, static_cast<double>(peak_kib - idle_kib) / 1024);
  }
  std::printf(
      "idle resident: %.1f MiB; ratio = curl time / our time (ours fsyncs the file, curl -o does not; ratio_sync "
      "counts curl's file forced to disk as well); ours_cpu includes the in-process fake server\n",
      static_cast<double>(idle_kib) / 1024);
  return 0;
}

}  // namespace
}  // namespace lumidra::tasks

int main(int argc, char** argv) { return lumidra::tasks::main_impl(argc, argv); }
