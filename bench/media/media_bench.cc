// Media work against the tools users would otherwise reach for, on the same
// inputs in the same run:
//   preview job (decode, three sizes, lossless WebP, write), per phase, and
//     `vips thumbnail` writing the same three lossless WebP sizes;
//   100 sources through the two preview workers; an urgent request's latency
//     with 200 queued; the cache hit of a job whose files exist;
//   image_file_to_data_url uncached and cached on a 24 MP JPEG, eight
//     different sources at once against one alone, and `vips thumbnail` to
//     a 4:4:4 q85 JPEG;
//   our lossless WebP writer and libwebp's lossless encoder at -z 0 (what
//     `cwebp -lossless -z 0` runs), time and size;
//   peak memory (max RSS of a child process) of the preview job on the
//     largest source it accepts, and of vips on the same file.
// Each baseline's process start (`vips --version`) is subtracted from its time.
// Summary ratios are printed after the runs: below 1.0 means we are faster or
// smaller.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/encode.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "image_preview/preview_cache.h"
#include "image_preview/preview_service.h"
#include "imaging/decode_limited.h"
#include "imaging/encode.h"
#include "imaging/resize.h"
#include "imaging/webp_lossless.h"
#include "media/data_url.h"

// Times the preview, data URL and lossless WebP code and sets the results beside baselines run on
// the same pictures. The binary has two roles: given one of its private flags it does a single
// task and exits; otherwise it first starts itself that way to measure peak memory, then runs the
// benchmarks. Inputs are synthetic pictures written under one temporary folder, which is deleted
// at the end. Benchmarks leave their results in one shared global record, and the summary ratios
// are worked out from it only after they have all run.
extern char** environ;

namespace {
namespace fs = std::filesystem;
namespace imaging = lumidra::imaging;
namespace preview = lumidra::image_preview;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The function-local static makes the folder on the first call, and later calls return the same
// path. Child modes get their paths as arguments and must not call this, or each child would make
// a folder of its own.
fs::path bench_dir() {
  static fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "lumidra-media-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer, and the path
    // is built from the string only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

// A photo-like picture: smooth light, texture and some edges.
imaging::Image photo(std::uint32_t w, std::uint32_t h, unsigned seed) {
  imaging::Image im;
  im.width = w;
  im.height = h;
  im.channels = 3;
  im.pixels.resize(std::size_t{w} * h * 3);
  // A fixed seed gives the same noise on each run, so times and file sizes can be compared between
  // runs.
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &im.pixels[(std::size_t{y} * w + x) * 3];
      // One draw of 0 to 15 serves all three channels of the pixel, so the texture varies in
      // brightness and not in colour.
      const unsigned n = rng() & 15;
      // Cuts the picture into tiles of 97 by 61 pixels and marks one in five along each row of
      // tiles: tile (0,0) is marked, (1,0) to (4,0) are not, (5,0) is again.
      const bool edge = ((x / 97) + (y / 61)) % 5 == 0;
      // The terms are sized to stay within a byte: red reaches at most 199 + 15 + 40 = 254. Larger
      // factors would wrap around and put false hard edges into the picture.
      p[0] = static_cast<std::uint8_t>((x * 200 / w) + n + (edge ? 40 : 0));
      p[1] = static_cast<std::uint8_t>((y * 180 / h) + n);
      p[2] = static_cast<std::uint8_t>(((x + y) * 150 / (w + h)) + n + (edge ? 0 : 30));
    }
  }
  return im;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string read_bytes(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "rb");
  std::string s;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Encoded once, on first use, and then shared by the preview and data URL benchmarks and their
// vips counterparts. The 6000 by 4000 pixels are the 24 MP of the summary. Callers that use the
// framework's own timer fetch the path before their loop, which keeps this setup out of the
// measurement.
const fs::path& photo_jpeg() {
  static fs::path p = [] {
    fs::path out = bench_dir() / "photo24mp.jpg";
    write_bytes(out, *imaging::encode_jpeg(photo(6000, 4000, 1), 92));
    return out;
  }();
  return p;
}

// The defaults describe a process that could not be started: status -1 counts as a failure in
// callers that test for zero.
struct ChildRun {
  double ms = 0;
  long max_rss_kb = 0;
  int status = -1;
};

// Runs one program to its end and returns its wall time, its peak memory and its raw wait status.
// The status is zero only for a normal exit with code 0; a signal or another exit code makes it
// nonzero. The arguments are taken by value because argv points into these strings, which must
// live until the spawn call has used them.
ChildRun run_child(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The spawn call finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output and error text go to /dev/null, so a child's messages neither mix with the benchmark
  // table nor cost terminal time.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto t0 = Clock::now();
  ChildRun out;
  // The p variant looks the name up in PATH, which finds vips; a name with a slash, such as
  // /proc/self/exe, is used as it stands.
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return out;
  struct rusage ru {};
  int status = 0;
  ::wait4(pid, &status, 0, &ru);
  out.ms = ms_since(t0);
  // wait4 reports the usage of this one child, whereas getrusage for children would give the
  // largest of all those waited for so far. Linux counts this field in KiB.
  out.max_rss_kb = ru.ru_maxrss;
  out.status = status;
  posix_spawn_file_actions_destroy(&fa);
  return out;
}

// Takes the quickest of five starts, since other load on the machine can only add time, and keeps
// it for later calls. The smallest value also subtracts the least from the vips times.
double vips_start_ms() {
  static double ms = [] {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) best = std::min(best, run_child({"vips", "--version"}).ms);
    return best;
  }();
  return ms;
}

// vips making the three lossless sizes as our job does: 1024 from the
// source, 512 and 256 from the 1024 file.
ChildRun vips_previews(const fs::path& src, const fs::path& out_dir) {
  ChildRun total;
  // Kept without the bracketed save options, because the same path is the input of the next two
  // commands. Those read the file the first command writes, so the three must run in this order.
  const std::string o1024 = (out_dir / "v1024.webp").string();
  auto a = run_child({"vips", "thumbnail", src.string(), o1024 + "[lossless,strip]", "1024", "--no-rotate"});
  auto b = run_child({"vips", "thumbnail", o1024, (out_dir / "v512.webp").string() + "[lossless,strip]", "512"});
  auto c = run_child({"vips", "thumbnail", o1024, (out_dir / "v256.webp").string() + "[lossless,strip]", "256"});
  // Three processes were started, so three starts come off: runs of 100, 40 and 30 ms with a 10 ms
  // start count as 140 ms.
  total.ms = a.ms + b.ms + c.ms - 3 * vips_start_ms();
  // The commands run one after another and never hold memory together, so the peak is the largest
  // of the three and not their sum.
  total.max_rss_kb = std::max({a.max_rss_kb, b.max_rss_kb, c.max_rss_kb});
  // Or-ing the statuses gives zero only when all three commands succeeded.
  total.status = a.status | b.status | c.status;
  return total;
}

// Filled in by the benchmarks and the memory measurement, read by main for the summary. Name
// endings give the unit: ms, us for microseconds, kb for KiB. A field whose measurement did not
// run keeps its zero.
struct Figures {
  double job_ms = 0, vips_job_ms = 0;
  double url_uncached_ms = 0, url_cached_us = 0, vips_url_ms = 0, url_eight_ms = 0;
  double ours_webp_ms = 0, libwebp_ms = 0;
  std::size_t ours_webp_bytes = 0, libwebp_bytes = 0;
  double cache_hit_us = 0;
  double service_100_ms = 0, urgent_ms = 0, single_job_ms = 0;
  long ours_rss_kb = 0, vips_rss_kb = 0, baseline_rss_kb = 0;
} figures;

// ---- the preview job, by phase ----

void BM_PreviewJobPhases(benchmark::State& state) {
  const fs::path src = photo_jpeg();
  const fs::path out = bench_dir() / "phases";
  fs::create_directories(out);
  double t_read = 0, t_decode = 0, t_base = 0, t_small = 0, t_encode = 0, t_write = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    std::string bytes = read_bytes(src);
    t_read += ms_since(t);
    t = Clock::now();
    auto decoded = imaging::decode_image_limited(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, {16000, 268'435'456});
    t_decode += ms_since(t);
    t = Clock::now();
    const auto& full = decoded->image;
    // The 1024 picture is scaled from the full source, and the smaller sizes come from this base,
    // which is far cheaper than going back to 24 MP each time.
    imaging::Image base = imaging::to_rgba8(
        imaging::resize(full, imaging::fit_into_square({full.width, full.height}, 1024), imaging::Filter::kTriangle));
    t_base += ms_since(t);
    // Overwriting the result frees the full-size pixels before the smaller sizes are made; at
    // three bytes a pixel, 24 MP take 72 MB. The reference full dangles from here on and must not
    // be used. The release falls outside the phase timers.
    decoded = lumidra::make_error("");
    for (std::uint32_t size : {256u, 512u, 1024u}) {
      t = Clock::now();
      // For 1024 this copies the base, and the copy is counted as part of the small scales.
      imaging::Image p = size == 1024 ? base
                                      : imaging::resize(base, imaging::fit_into_square({base.width, base.height}, size),
                                                        imaging::Filter::kTriangle);
      t_small += ms_since(t);
      t = Clock::now();
      auto webp = imaging::encode_webp_lossless(p.pixels, p.width, p.height);
      t_encode += ms_since(t);
      t = Clock::now();
      write_bytes(out / (std::to_string(size) + ".webp"), *webp);
      t_write += ms_since(t);
    }
  }
  // Sums are divided by the iterations, not by the files written, so the small-scale, encode and
  // write counters each cover all three sizes of one job.
  const double n = static_cast<double>(state.iterations());
  state.counters["read_ms"] = t_read / n;
  state.counters["decode_ms"] = t_decode / n;
  state.counters["base_scale_ms"] = t_base / n;
  state.counters["small_scales_ms"] = t_small / n;
  state.counters["encode_ms"] = t_encode / n;
  state.counters["write_ms"] = t_write / n;
}
BENCHMARK(BM_PreviewJobPhases)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreviewJob(benchmark::State& state) {
  const fs::path src = photo_jpeg();
  const fs::path cache = bench_dir() / "job-cache";
  const std::string key = *preview::preview_cache_key(src);
  for (auto _ : state) {
    state.PauseTiming();
    // Files left by the previous iteration would turn this one into a cache hit. The deletion
    // itself is kept out of both timers.
    fs::remove_all(cache);
    state.ResumeTiming();
    auto t = Clock::now();
    if (!preview::ensure_preview_files(cache, key, src).ok()) state.SkipWithError("job failed");
    // Adds up in the shared record, starting from its initial zero; the division after the loop
    // turns the sum into a mean.
    figures.job_ms += ms_since(t);
  }
  figures.job_ms /= static_cast<double>(state.iterations());
}
BENCHMARK(BM_PreviewJob)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VipsPreviews(benchmark::State& state) {
  const fs::path out = bench_dir() / "vips";
  fs::create_directories(out);
  double total = 0;
  for (auto _ : state) {
    auto r = vips_previews(photo_jpeg(), out);
    if (r.status != 0) state.SkipWithError("vips failed");
    total += r.ms;
    // Manual time is given in seconds. It makes the framework report the time with the process
    // starts removed, matching the figure in the summary.
    state.SetIterationTime(r.ms / 1000.0);
  }
  figures.vips_job_ms = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VipsPreviews)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_CacheHit(benchmark::State& state) {
  const fs::path src = photo_jpeg();
  const fs::path cache = bench_dir() / "hit-cache";
  const std::string key = *preview::preview_cache_key(src);
  (void)preview::ensure_preview_files(cache, key, src);
  // One clock spans the whole loop, because reading it around each hit would weigh on a time of
  // microseconds. The job before it has already filled the cache. With no fixed iteration count
  // the framework may call this function several times, and the last call's figure stays.
  auto t = Clock::now();
  for (auto _ : state) {
    if (!preview::ensure_preview_files(cache, key, src).ok()) state.SkipWithError("job failed");
  }
  figures.cache_hit_us = ms_since(t) * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond);

// ---- the service ----

std::vector<fs::path> sources(int n, const std::string& tag) {
  std::vector<fs::path> out;
  const std::string png = *imaging::encode_png(photo(1600, 1200, 3));
  for (int i = 0; i < n; ++i) {
    fs::path p = bench_dir() / ("src-" + tag + "-" + std::to_string(i) + ".png");
    write_bytes(p, png);
    out.push_back(p);
  }
  return out;
}

// Counts callbacks down and blocks until none are left. Set left before making the first request,
// since a worker may call done at once.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int left = 0;
  void done() {
    std::lock_guard l(mu);
    --left;
    // Notifying with the lock held matters: the waiting thread cannot leave wait and destroy this
    // object while done is still using it.
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(mu);
    // The predicate covers spurious wakeups and the case where the last callback came before the
    // wait began.
    cv.wait(l, [&] { return left <= 0; });
  }
};

void BM_Service100Sources(benchmark::State& state) {
  auto srcs = sources(100, "s100");
  for (auto _ : state) {
    const fs::path cache = bench_dir() / "svc-cache";
    fs::remove_all(cache);
    preview::PreviewService service(cache, preview::cache_preview_work(), 2);
    Waiter w;
    w.left = static_cast<int>(srcs.size());
    // The clock covers computing the keys and queueing as well as the work, up to the last
    // callback.
    auto t = Clock::now();
    for (const auto& s : srcs)
      (void)service.request(s, *preview::preview_cache_key(s), 256, false, [&](auto) { w.done(); });
    // The callbacks hold a reference to w, so this wait also keeps it alive until the last of them
    // has run.
    w.wait();
    figures.service_100_ms = ms_since(t);
    // A run of 2000 ms gives 100 / 2.0 = 50 images per second.
    state.counters["images_per_s"] = 100.0 / (figures.service_100_ms / 1000.0);
  }
}
BENCHMARK(BM_Service100Sources)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UrgentWith200Queued(benchmark::State& state) {
  // 200 sources fill the queue and the last one is the urgent request.
  auto srcs = sources(201, "urgent");
  for (auto _ : state) {
    const fs::path cache = bench_dir() / "urgent-cache";
    fs::remove_all(cache);
    // Declared before the service so that it is destroyed after it; the workers' callbacks refer
    // to it.
    Waiter background;
    background.left = 200;
    preview::PreviewService service(cache, preview::cache_preview_work(), 2);
    for (int i = 0; i < 200; ++i)
      (void)service.request(srcs[i], *preview::preview_cache_key(srcs[i]), 256, false, [&](auto) { background.done(); });
    Waiter urgent;
    urgent.left = 1;
    // Started only once the 200 ordinary requests are in, so the figure is the delay an urgent
    // request sees behind them.
    auto t = Clock::now();
    (void)service.request(srcs[200], *preview::preview_cache_key(srcs[200]), 256, true, [&](auto) { urgent.done(); });
    urgent.wait();
    figures.urgent_ms = ms_since(t);
    // The urgent time is already taken. Waiting here lets the queued jobs finish, so they do not
    // run on into the single job timed below.
    background.wait();
  }
  // One job on its own, the yardstick of the urgent latency.
  const fs::path cache = bench_dir() / "one-cache";
  // An empty cache forces a real job. The key is computed inside the timed part, as it is for the
  // urgent request, so the two times compare like with like.
  fs::remove_all(cache);
  auto t = Clock::now();
  (void)preview::ensure_preview_files(cache, *preview::preview_cache_key(srcs[0]), srcs[0]);
  figures.single_job_ms = ms_since(t);
}
BENCHMARK(BM_UrgentWith200Queued)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- data URLs ----

void BM_DataUrlUncached(benchmark::State& state) {
  const std::string src = photo_jpeg().string();
  double total = 0;
  for (auto _ : state) {
    // Without this, iterations after the first would measure the cache. It runs before the local
    // clock starts, so the summary figure leaves it out.
    lumidra::media::clear_data_url_cache_for_tests();
    auto t = Clock::now();
    if (!lumidra::media::image_file_to_data_url(src).ok()) state.SkipWithError("failed");
    total += ms_since(t);
  }
  figures.url_uncached_ms = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DataUrlUncached)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DataUrlCached(benchmark::State& state) {
  const std::string src = photo_jpeg().string();
  (void)lumidra::media::image_file_to_data_url(src);
  auto t = Clock::now();
  // DoNotOptimize makes the result count as used, so the compiler cannot drop the work. The call
  // before the loop has filled the cache.
  for (auto _ : state) benchmark::DoNotOptimize(lumidra::media::image_file_to_data_url(src));
  figures.url_cached_us = ms_since(t) * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DataUrlCached)->Unit(benchmark::kMicrosecond);

// Eight different sources converted at once (copies of the same JPEG under
// other names, so eight cache keys), against one alone above.
void BM_DataUrlEightAtOnce(benchmark::State& state) {
  std::vector<std::string> sources;
  for (int i = 0; i < 8; ++i) {
    const fs::path copy = bench_dir() / ("eight-" + std::to_string(i) + ".jpg");
    // The framework may run this function again in the same folder, where copying onto an existing
    // file would otherwise be an error.
    fs::copy_file(photo_jpeg(), copy, fs::copy_options::overwrite_existing);
    sources.push_back(copy.string());
  }
  double total = 0;
  for (auto _ : state) {
    lumidra::media::clear_data_url_cache_for_tests();
    std::atomic<bool> failed{false};
    auto t = Clock::now();
    std::vector<std::thread> callers;
    for (const std::string& src : sources)
      callers.emplace_back([&, src] { failed = failed || !lumidra::media::image_file_to_data_url(src).ok(); });
    // Threads must be joined before their vector is destroyed, or the program terminates. Starting
    // and joining them is part of the measured time.
    for (std::thread& c : callers) c.join();
    total += ms_since(t);
    if (failed) state.SkipWithError("failed");
  }
  // Time for the whole batch, not per picture. Against one conversion alone, a ratio of 8 means no
  // gain from running together and 1 means perfect scaling.
  figures.url_eight_ms = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DataUrlEightAtOnce)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VipsJpeg(benchmark::State& state) {
  double total = 0;
  const std::string out = (bench_dir() / "vips.jpg").string() + "[Q=85,subsample-mode=off,strip]";
  for (auto _ : state) {
    auto r = run_child({"vips", "thumbnail", photo_jpeg().string(), out, "1024", "--no-rotate"});
    if (r.status != 0) state.SkipWithError("vips failed");
    // One process, so one start is subtracted, unlike the three of the preview run.
    const double ms = r.ms - vips_start_ms();
    total += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  figures.vips_url_ms = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VipsJpeg)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- the lossless WebP writer ----

const imaging::Image& square_rgba() {
  static imaging::Image im = imaging::to_rgba8(photo(1024, 1024, 4));
  return im;
}

void BM_OurWebp(benchmark::State& state) {
  const auto& im = square_rgba();
  double total = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto file = imaging::encode_webp_lossless(im.pixels, im.width, im.height);
    total += ms_since(t);
    // The input does not change, so the size from the last iteration stands for them all.
    figures.ours_webp_bytes = file->size();
  }
  figures.ours_webp_ms = total / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(figures.ours_webp_bytes);
}
BENCHMARK(BM_OurWebp)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibwebpZ0(benchmark::State& state) {
  const auto& im = square_rgba();
  double total = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    // Setup and the pixel import are timed too, because libwebp needs its own ARGB copy before it
    // can encode, while our writer takes the pixels directly.
    WebPConfig config;
    WebPConfigInit(&config);
    WebPConfigLosslessPreset(&config, 0);
    WebPPicture pic;
    WebPPictureInit(&pic);
    // Must be set before the import: it makes libwebp keep ARGB pixels, which lossless coding
    // needs, instead of converting them to YUV.
    pic.use_argb = 1;
    pic.width = static_cast<int>(im.width);
    pic.height = static_cast<int>(im.height);
    // The last argument is the row stride in bytes: 1024 pixels of 4 bytes make 4096.
    WebPPictureImportRGBA(&pic, im.pixels.data(), static_cast<int>(im.width * 4));
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    // WebPMemoryWrite finds its buffer through this pointer, so the writer has to be initialised
    // before encoding and outlive it.
    pic.custom_ptr = &writer;
    WebPEncode(&config, &pic);
    total += ms_since(t);
    // Read before the writer is cleared, which resets the size. The picture and the writer own
    // separate buffers, so each is released by its own call, after the clock has been read.
    figures.libwebp_bytes = writer.size;
    WebPPictureFree(&pic);
    WebPMemoryWriterClear(&writer);
  }
  figures.libwebp_ms = total / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(figures.libwebp_bytes);
}
BENCHMARK(BM_LibwebpZ0)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- peak memory on the largest source ----

// The largest source a preview decodes (256 MiB of RGB pixels), made in a
// child so that this process's high-water mark stays small: a child started
// from here inherits it into its own maximum resident size.
void make_largest(const char* path) { write_bytes(path, *imaging::encode_jpeg(photo(9400, 9500, 2), 90)); }

void measure_peak_memory() {
  const fs::path src = bench_dir() / "largest.jpg";
  // The picture is 9400 x 9500 x 3 = 267,900,000 bytes, just under the 268,435,456 byte limit
  // passed to the decoder above. If the child fails, the memory figures stay zero.
  if (run_child({"/proc/self/exe", "--make-largest", src.string()}).status != 0) return;
  const fs::path cache = bench_dir() / "peak-cache";
  auto ours = run_child({"/proc/self/exe", "--preview-job", src.string(), cache.string()});
  if (ours.status == 0) figures.ours_rss_kb = ours.max_rss_kb;
  const fs::path out = bench_dir() / "vips-peak";
  fs::create_directories(out);
  figures.vips_rss_kb = vips_previews(src, out).max_rss_kb;
  // An idle child shows what a process started from here weighs before it does any work, the floor
  // under the other two figures.
  figures.baseline_rss_kb = run_child({"/proc/self/exe", "--idle"}).max_rss_kb;
  fs::remove(src);
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes are handled before the benchmark library sees the arguments, and they return
  // without measuring anything. The exit code is how the parent learns whether the job succeeded.
  if (argc == 4 && std::string(argv[1]) == "--preview-job") {
    auto key = preview::preview_cache_key(argv[2]);
    return key.ok() && preview::ensure_preview_files(argv[3], *key, argv[2]).ok() ? 0 : 1;
  }
  if (argc == 3 && std::string(argv[1]) == "--make-largest") {
    make_largest(argv[2]);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--idle") return 0;
  // Has to come before the benchmarks: their 24 MP pictures would raise this process's high-water
  // mark, and with it the floor of each child.
  measure_peak_memory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Figures& f = figures;
  std::printf("\nSummary (ratio < 1: ours faster or smaller)\n");
  std::printf("  preview job, 24 MP JPEG:      %8.1f ms   vips %8.1f ms   ratio %.2f\n", f.job_ms, f.vips_job_ms,
              f.job_ms / f.vips_job_ms);
  std::printf("  data URL uncached, 24 MP:     %8.1f ms   vips %8.1f ms   ratio %.2f\n", f.url_uncached_ms,
              f.vips_url_ms, f.url_uncached_ms / f.vips_url_ms);
  std::printf("  data URL, 8 sources at once:  %8.1f ms   one alone %.1f ms   ratio %.2f\n", f.url_eight_ms,
              f.url_uncached_ms, f.url_eight_ms / f.url_uncached_ms);
  // The cached time is brought to milliseconds before dividing: 50 us against 100 ms is 0.05 / 100
  // = 0.0005.
  std::printf("  data URL cached:              %8.2f us   (%.5f of uncached)\n", f.url_cached_us,
              f.url_cached_us / 1000.0 / f.url_uncached_ms);
  std::printf("  preview cache hit:            %8.2f us\n", f.cache_hit_us);
  std::printf("  lossless WebP 1024², time:    %8.1f ms   libwebp -z 0 %6.1f ms   ratio %.2f\n", f.ours_webp_ms,
              f.libwebp_ms, f.ours_webp_ms / f.libwebp_ms);
  std::printf("  lossless WebP 1024², size:    %8zu B    libwebp -z 0 %8zu B   ratio %.2f\n", f.ours_webp_bytes,
              f.libwebp_bytes, double(f.ours_webp_bytes) / double(f.libwebp_bytes));
  std::printf("  100 sources, two workers:     %8.1f ms   (%.1f images/s)\n", f.service_100_ms,
              100.0 / (f.service_100_ms / 1000.0));
  std::printf("  urgent with 200 queued:       %8.1f ms   one job alone %.1f ms   ratio %.2f\n", f.urgent_ms,
              f.single_job_ms, f.urgent_ms / f.single_job_ms);
  std::printf("  peak RSS, largest source:     %8.1f MB   vips %8.1f MB   ratio %.2f   (a child's floor here: %.1f MB)\n",
              f.ours_rss_kb / 1024.0, f.vips_rss_kb / 1024.0, double(f.ours_rss_kb) / double(f.vips_rss_kb),
              f.baseline_rss_kb / 1024.0);
  // With an error code the removal does not throw, so a failed cleanup cannot spoil a finished
  // run.
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
