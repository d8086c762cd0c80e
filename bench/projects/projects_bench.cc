// The project library against the raw file work of the same bytes, in the
// same run:
//   - listing 10, 100 and 500 projects of 16 KiB and 1 MiB canvases, against
//     reading every "project.json": once the documents have not changed for a
//     while (the library as a user meets it); after a restart, the process's
//     cache of read documents emptied before each listing but the heads saved
//     by the last one at hand; and at the very first start, with no saved
//     heads either;
//   - saving 64 KiB .. 8 MiB canvases (with peak heap), against write + fsync
//     + rename of a document of the same size after each save (medians), and
//     beside it the bare file steps a save takes;
//   - reconciling 500 evidence items against a 32 MiB "workspace.json",
//     against reading that file (the workspace unchanged for a while, and
//     cold);
//   - force-deleting a project of 10,000 files, against `rm -rf` of a copy.
// The summary after the run prints each figure as a ratio.
//
//   build/release/bench/projects/projects_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/io.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "projects/deletion_records.h"
#include "projects/index.h"
#include "projects/list_cache.h"
#include "projects/operations.h"
#include "projects/reconcile.h"
#include "support/bench_support.h"
#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace lumidra::projects {
namespace {

namespace fs = std::filesystem;

// A canvas of about `bytes` compact bytes: nodes with positions, prompts and
// statuses, as the interface writes them.
std::string canvas_text(std::size_t bytes, int links = 0) {
  std::string nodes, task_links;
  for (int i = 0; nodes.size() < bytes || i < links; ++i) {
    if (i) nodes += ',';
    std::string id = "node-" + std::to_string(i);
    nodes += "{\"id\":\"" + id + "\",\"position\":{\"x\":" + std::to_string(i * 13.25) + ",\"y\":" +
             std::to_string(i * 7.5) + "},\"type\":\"image\",\"data\":{\"kind\":\"image\",\"prompt\":\"" +
             std::string(160, 'p') + "\",\"status\":\"running\",\"taskId\":\"task-" + std::to_string(i) + "\"}}";
    if (i < links) {
      if (i) task_links += ',';
      task_links += "{\"taskId\":\"task-" + std::to_string(i) + "\",\"nodeId\":\"" + id + "\"}";
    }
  }
  return "{\"edges\":[],\"nodes\":[" + nodes + "],\"taskLinks\":[" + task_links + "],\"viewport\":{\"x\":0,\"y\":0,\"zoom\":1}}";
}

std::string document_text(const std::string& id, const std::string& canvas) {
  return "{\"schemaVersion\":1,\"id\":\"" + id +
         "\",\"name\":\"基准项目\",\"createdAt\":\"2026-03-01T08:00:00Z\",\"updatedAt\":\"2026-03-01T08:05:09Z\","
         "\"revision\":1,\"canvas\":" + canvas + "}";
}

struct Library100 {
  test::TempDir dir;
  fs::path root = dir / "projects";
  std::vector<fs::path> files;
};

// One library per (count, size), made once.
Library100& library(int count, int kib) {
  static std::map<std::pair<int, int>, std::unique_ptr<Library100>> made;
  auto& slot = made[{count, kib}];
  if (!slot) {
    slot = std::make_unique<Library100>();
    std::string canvas = canvas_text(static_cast<std::size_t>(kib) << 10);
    for (int i = 0; i < count; ++i) {
      std::string id = new_uuid_v4_string();
      fs::path file = slot->root / id / "project.json";
      if (!test::write_file(file, document_text(id, canvas))) std::abort();
      slot->files.push_back(file);
    }
    // Documents changed moments ago are read again on every listing until
    // their change time is well past (projects/file_cache.h).
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    (void)list_local_projects(slot->root);  // the first listing of a process reads them all
  }
  return *slot;
}

void BM_ListLocalProjects(benchmark::State& state) {
  Library100& lib = library(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    Result<ProjectIndex> listed = list_local_projects(lib.root);
    if (!listed.ok() || listed->projects.size() != lib.files.size()) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
}

// `first`: no saved heads either, as at the very first start.
void list_after_restart(benchmark::State& state, bool first) {
  Library100& lib = library(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      fs::remove(saved_heads_path(fs::canonical(lib.root)));
      state.ResumeTiming();
    }
    forget_cached_library_files();
    Result<ProjectIndex> listed = list_local_projects(lib.root);
    if (!listed.ok() || listed->projects.size() != lib.files.size()) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
  // What the next start would find.
  (void)list_local_projects(lib.root);
  if (!fs::is_regular_file(saved_heads_path(fs::canonical(lib.root)))) state.SkipWithError("no saved heads");
}

void BM_ListLocalProjectsCold(benchmark::State& state) { list_after_restart(state, false); }
void BM_ListLocalProjectsFirst(benchmark::State& state) { list_after_restart(state, true); }

void BM_ReadProjectFiles(benchmark::State& state) {
  Library100& lib = library(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::size_t total = 0;
    for (const fs::path& f : lib.files) total += read_file_to_string(f, 64u << 20, "").value().size();
    benchmark::DoNotOptimize(total);
  }
}

// write + fsync + rename + folder fsync of `text`, the reference; its time in ms.
double bare_write(const fs::path& dir, const std::string& text) {
  auto start = std::chrono::steady_clock::now();
  fs::path tmp = dir / "bare.json.tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!write_fd_all(fd.get(), text).ok() || ::fsync(fd.get()) != 0) std::abort();
  fd.reset();
  if (::rename(tmp.c_str(), (dir / "bare.json").c_str()) != 0) std::abort();
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  (void)::fsync(d.get());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// What the disk must do for a save, with no serialising and no checks: the
// index's and the document's temporary files written and synced at once, the
// current files linked as backups, both renames, the document's folder
// synced (the index's rename needs not be durable: the listing rebuilds it).
// Neither the reference nor a goal: it shows how much of the save's time is
// the file steps themselves.
double bare_save_steps(const fs::path& dir, const std::string& index_text, const std::string& doc_text) {
  const fs::path folder = dir / "steps" / "p";
  if (!fs::exists(folder / "project.json")) {
    fs::create_directories(folder);
    if (!test::write_file(dir / "steps" / "index.json", index_text) ||
        !test::write_file(folder / "project.json", doc_text))
      std::abort();
  }
  auto start = std::chrono::steady_clock::now();
  auto write_synced = [](const fs::path& file, const std::string& text) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!write_fd_all(fd.get(), text).ok() || ::fsync(fd.get()) != 0) std::abort();
  };
  auto put_in_place = [](const fs::path& target) {
    fs::path link = target.string() + ".bak.tmp", tmp = target.string() + ".tmp";
    if (::link(target.c_str(), link.c_str()) != 0 || ::rename(link.c_str(), (target.string() + ".bak").c_str()) != 0 ||
        ::rename(tmp.c_str(), target.c_str()) != 0)
      std::abort();
  };
  auto sync_folder = [](const fs::path& d) {
    UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    (void)::fsync(fd.get());
  };
  const fs::path index = dir / "steps" / "index.json", doc = folder / "project.json";
  std::thread document([&] { write_synced(doc.string() + ".tmp", doc_text); });
  write_synced(index.string() + ".tmp", index_text);
  document.join();
  put_in_place(index);
  put_in_place(doc);
  sync_folder(folder);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median save and reference times by canvas size in KiB, for the summary.
struct SaveFigure {
  double save_ms = 0, reference_ms = 0, peak_mb = 0, steps_ms = 0;
};
std::map<int, SaveFigure>& save_figures() {
  static std::map<int, SaveFigure> figures;
  return figures;
}

// Each save is followed by the reference write of a document of the same
// size in the same folder, so the two meet the same load on the machine.
void BM_SaveLocalProject(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 10;
  test::TempDir dir;
  Library lib{dir / "projects", dir / "workspace.json"};
  json::Value canvas = *json::parse_text(canvas_text(bytes - bytes / 16));
  Result<ProjectDocument> doc = create_project(lib, "基准项目", canvas);
  if (!doc.ok()) {
    state.SkipWithError(doc.message().c_str());
    return;
  }
  const std::string reference_text = document_text(doc->id, json::write(canvas));
  std::uint64_t revision = 1;
  // The command hands over the canvas it parsed; the copy made for each call
  // here is not part of the save.
  // The reply holds the canvas handed over; letting it go is the caller's
  // business, after the save has answered, and is not timed.
  auto save = [&](json::Value sent) {
    Result<ProjectDocument> saved = save_local_project(lib, doc->id, revision, "基准项目", std::move(sent));
    if (!saved.ok()) std::abort();
    revision = saved->revision;
    return saved;
  };
  json::Value sent = canvas;
  const double peak = bench::peak_mb([&] { (void)save(std::move(sent)); });
  state.counters["peak_MB"] = peak;
  std::vector<double> saves, references, steps;
  std::string index_text;
  if (auto stored = read_file_to_string(lib.root / "index.json", 1u << 20, ""); stored.ok()) index_text = *stored;
  for (auto _ : state) {
    // The backup the last save replaced is freed after it returned.
    wait_for_replaced_files_freed();
    sent = canvas;
    auto start = std::chrono::steady_clock::now();
    Result<ProjectDocument> saved = save(std::move(sent));
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    saved = make_error("");
    state.SetIterationTime(ms / 1000.0);
    saves.push_back(ms);
    wait_for_replaced_files_freed();
    references.push_back(bare_write(dir.path(), reference_text));
    steps.push_back(bare_save_steps(dir.path(), index_text, reference_text));
  }
  SaveFigure figure{median(saves), median(references), peak, median(steps)};
  state.counters["save_median_ms"] = figure.save_ms;
  state.counters["reference_median_ms"] = figure.reference_ms;
  save_figures()[static_cast<int>(state.range(0))] = figure;
}

// 500 linked nodes; a history of about 32 MiB holding both outcomes of
// every linked task, so each call flips all 500 nodes and writes.
struct ReconcileFixture {
  test::TempDir dir;
  Library lib{dir / "projects", dir / "workspace.json"};
  std::string id;
  std::vector<LocalProjectTaskEvidence> succeeded, failed;
  ReconcileFixture() {
    json::Value canvas = *json::parse_text(canvas_text(0, 500));
    id = create_project(lib, "协调", canvas).value().id;
    std::string history;
    auto record = [&](int n, const std::string& task, const char* status, std::size_t pad) {
      if (!history.empty()) history += ',';
      history += "{\"id\":\"h" + std::to_string(n) + "\",\"createdAt\":\"2026-03-01T08:00:00Z\",\"prompt\":\"" +
                 std::string(pad, 'p') + "\",\"aspect\":\"1:1\",\"standardName\":\"s\",\"standardVersion\":1,"
                 "\"status\":\"" + status + "\",\"sourceTaskId\":\"" + task + "\",\"projectId\":\"" + id + "\"}";
    };
    int n = 0;
    for (int i = 0; i < 500; ++i) {
      record(n++, "task-" + std::to_string(i), "done", 200);
      record(n++, "task-" + std::to_string(i), "failed", 200);
      succeeded.push_back({"task-" + std::to_string(i), "succeeded", id});
      failed.push_back({"task-" + std::to_string(i), "failed", id});
    }
    while (history.size() < (32u << 20) - 4096) {
      record(n, "other-" + std::to_string(n), "succeeded", 2000);
      ++n;
    }
    if (!test::write_file(lib.workspace, "{\"history\":[" + history + "]}")) std::abort();
    // As with the listing: a workspace changed moments ago is read again each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  }
};

ReconcileFixture& reconcile_fixture() {
  static ReconcileFixture f;
  return f;
}

// `cold`: the history read and parsed by every call, as by the first call of a process.
void reconcile_in_turn(benchmark::State& state, bool cold) {
  ReconcileFixture& f = reconcile_fixture();
  std::uint64_t revision = load_project(f.lib.root, f.id).value().revision;
  bool flip = false;
  auto call = [&] {
    Result<ProjectDocument> doc =
        reconcile_project_tasks(f.lib, f.id, revision, flip ? f.failed : f.succeeded, false);
    if (!doc.ok()) return false;
    revision = doc->revision;
    flip = !flip;
    return true;
  };
  if (!call()) state.SkipWithError("reconciliation failed");
  for (auto _ : state) {
    if (cold) forget_cached_history();
    if (!call()) {
      state.SkipWithError("reconciliation failed");
      return;
    }
  }
}

void BM_ReconcileProjectTasks(benchmark::State& state) { reconcile_in_turn(state, false); }
void BM_ReconcileProjectTasksCold(benchmark::State& state) { reconcile_in_turn(state, true); }

void BM_ReadWorkspaceFile(benchmark::State& state) {
  ReconcileFixture& f = reconcile_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_file_to_string(f.lib.workspace, 64u << 20, "").value());
}

// 100 folders of 100 small files.
void make_tree(const fs::path& dir) {
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(dir / ("d" + std::to_string(d)));
    for (int i = 0; i < 100; ++i) {
      UniqueFd fd(::open((dir / ("d" + std::to_string(d)) / ("f" + std::to_string(i))).c_str(),
                         O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      if (!fd || ::write(fd.get(), "0123456789abcdef", 16) != 16) std::abort();
    }
  }
}

void BM_ForceDeleteProject(benchmark::State& state) {
  test::TempDir dir;
  Library lib{dir / "projects", dir / "workspace.json"};
  for (auto _ : state) {
    state.PauseTiming();
    std::string id = new_uuid_v4_string();
    make_tree(lib.root / id / "assets");
    if (!test::write_file(lib.root / id / "project.json", document_text(id, "{}"))) std::abort();
    state.ResumeTiming();
    Result<ForceDeleteOutcome> out = force_delete_local_project(lib, id);
    if (!out.ok() || out->cleanup_pending) state.SkipWithError("forced deletion failed");
  }
}

void BM_RmRfCopy(benchmark::State& state) {
  test::TempDir dir;
  for (auto _ : state) {
    state.PauseTiming();
    make_tree(dir / "copy" / "assets");
    std::string target = (dir / "copy").string();
    state.ResumeTiming();
    char* argv[] = {const_cast<char*>("rm"), const_cast<char*>("-rf"), target.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

BENCHMARK(BM_ListLocalProjects)->ArgsProduct({{10, 100, 500}, {16, 1024}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListLocalProjectsCold)->ArgsProduct({{10, 100, 500}, {16, 1024}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListLocalProjectsFirst)->ArgsProduct({{10, 100, 500}, {16, 1024}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadProjectFiles)->ArgsProduct({{10, 100, 500}, {16, 1024}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveLocalProject)->RangeMultiplier(4)->Range(64, 8192)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ReconcileProjectTasks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReconcileProjectTasksCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadWorkspaceFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForceDeleteProject)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RmRfCopy)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_ratios(const bench::FigureReporter& figures) {
  auto ratio = [&](const std::string& ours, const std::string& reference, const char* label) {
    const auto* a = figures.find(ours + "/real_time");
    const auto* b = figures.find(reference + "/real_time");
    if (!a || !b) return;
    std::printf("  %-34s %9.2f ms  reference %9.2f ms  ratio %5.2fx", label, a->ns_per_iter, b->ns_per_iter,
                a->ns_per_iter / b->ns_per_iter);
    if (a->peak_mb > 0) std::printf("  peak heap %.1f MB", a->peak_mb);
    std::printf("\n");
  };
  std::printf("\nproject library against the raw file work of the same bytes\n");
  for (int count : {10, 100, 500}) {
    for (int kib : {16, 1024}) {
      std::string arg = "/" + std::to_string(count) + "/" + std::to_string(kib);
      std::string label = "list " + std::to_string(count) + " x " + std::to_string(kib) + " KiB";
      ratio("BM_ListLocalProjects" + arg, "BM_ReadProjectFiles" + arg, label.c_str());
      ratio("BM_ListLocalProjectsCold" + arg, "BM_ReadProjectFiles" + arg, (label + ", restart").c_str());
      ratio("BM_ListLocalProjectsFirst" + arg, "BM_ReadProjectFiles" + arg, (label + ", first start").c_str());
    }
  }
  for (const auto& [kib, f] : save_figures()) {
    if (f.reference_ms <= 0) continue;
    std::string label = "save " + std::to_string(kib) + " KiB";
    std::printf("  %-34s %9.2f ms  reference %9.2f ms  ratio %5.2fx  peak heap %.1f MB\n", label.c_str(), f.save_ms,
                f.reference_ms, f.save_ms / f.reference_ms, f.peak_mb);
    std::printf("  %-34s %9.2f ms  (%.2fx the reference; the save is %.2fx them)\n", "  its bare file steps",
                f.steps_ms, f.steps_ms / f.reference_ms, f.save_ms / f.steps_ms);
  }
  ratio("BM_ReconcileProjectTasks", "BM_ReadWorkspaceFile", "reconcile 500 items, 32 MiB");
  ratio("BM_ReconcileProjectTasksCold", "BM_ReadWorkspaceFile", "reconcile 500 items, 32 MiB, cold");
  ratio("BM_ForceDeleteProject/iterations:5", "BM_RmRfCopy/iterations:5", "force delete 10,000 files");
}

}  // namespace
}  // namespace lumidra::projects

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lumidra::bench::FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  lumidra::projects::print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
