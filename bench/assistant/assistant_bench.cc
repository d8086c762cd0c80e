// The assistant's event-stream reader and the office text reader, each
// against a plain reference on the same bytes in the same run:
//   - the reader on a 4 MiB stream of small events fed in 1-byte and 16 KiB
//     chunks, against a bare memchr line split of the same chunks;
//   - XLSX text of a sheet near the XML item cap, against
//     `unzip -p FILE xl/worksheets/sheet1.xml | wc -c` (time and peak memory).
// The summary after the run prints each figure as a ratio.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "assistant/reply_stream.h"
#include "office_text/office_files.h"
#include "office_text/office_text.h"
#include "support/bench_support.h"

namespace {

using lumidra::assistant::AssistantStreamReader;
using lumidra::assistant::kMaxStreamBytes;

const std::string& event_stream() {
  static const std::string stream = [] {
    const std::string result = "data: {\"type\":\"result\",\"result\":{\"reply\":\"完成\"}}\n\n";
    std::string s;
    int i = 0;
    while (true) {
      std::string event = "data: {\"type\":\"reasoning\",\"text\":\"第" + std::to_string(i++) + "步：分析画面构图与光线\"}\n\n";
      if (s.size() + event.size() + result.size() > kMaxStreamBytes) break;
      s += event;
    }
    s += std::string(kMaxStreamBytes - s.size() - result.size() - 1, ':') + "\n";  // a comment line to the cap
    s += result;
    return s;
  }();
  return stream;
}

void BM_StreamReader(benchmark::State& state) {
  const std::string& in = event_stream();
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::size_t forwarded = 0;
  auto once = [&] {
    AssistantStreamReader reader;
    forwarded = 0;
    auto forward = [&forwarded](const lumidra::json::Value&) { ++forwarded; };
    for (std::size_t at = 0; at < in.size(); at += chunk) {
      auto end = reader.feed(std::string_view(in).substr(at, chunk), forward);
      if (end) {
        if (!end->ok()) std::abort();
        break;
      }
    }
  };
  lumidra::bench::run(state, in, once);
  state.counters["events"] = static_cast<double>(forwarded);
}

// The reference: lines found with memchr across the same chunks, a partial
// line carried over, nothing parsed.
void BM_MemchrLines(benchmark::State& state) {
  const std::string& in = event_stream();
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::size_t lines = 0;
  auto once = [&] {
    std::string carry;
    lines = 0;
    for (std::size_t at = 0; at < in.size(); at += chunk) {
      std::string_view piece = std::string_view(in).substr(at, chunk);
      while (!piece.empty()) {
        const void* nl = std::memchr(piece.data(), '\n', piece.size());
        if (!nl) {
          carry.append(piece);
          break;
        }
        std::size_t n = static_cast<const char*>(nl) - piece.data();
        carry.append(piece.substr(0, n));
        benchmark::DoNotOptimize(carry.data());
        carry.clear();
        ++lines;
        piece.remove_prefix(n + 1);
      }
    }
  };
  lumidra::bench::run(state, in, once);
  state.counters["lines"] = static_cast<double>(lines);
}

BENCHMARK(BM_StreamReader)->Arg(1)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrLines)->Arg(1)->Arg(16384)->Unit(benchmark::kMillisecond);

// A sheet of 96,000 cells (5 items each) and its row elements: just under
// the 500,000-item cap of one XML part.
const std::string& workbook_path() {
  static const std::string path = [] {
    std::string cells;
    for (int row = 1; row <= 9600; ++row) {
      cells += "<row r=\"" + std::to_string(row) + "\">";
      for (char col = 'A'; col <= 'J'; ++col)
        cells += std::string("<c r=\"") + col + std::to_string(row) + "\"><v>" + std::to_string(row * 10 + (col - 'A')) + "</v></c>";
      cells += "</row>";
    }
    std::string bytes = lumidra::test::make_xlsx({{"Sheet1", cells}});
    std::string p = "/tmp/lumidra-assistant-bench-" + std::to_string(::getpid()) + ".xlsx";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }();
  return path;
}

const std::string& workbook() {
  static const std::string bytes = [] {
    std::ifstream in(workbook_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

void BM_XlsxText(benchmark::State& state) {
  const std::string& in = workbook();
  std::size_t out = 0;
  lumidra::bench::run(state, in, [&] {
    auto text = lumidra::office_text::read_xlsx_text(in);
    if (!text.ok()) {
      std::fprintf(stderr, "%s\n", text.message().c_str());
      std::abort();
    }
    out = text->size();
  });
  state.counters["text_MB"] = static_cast<double>(out) / 1e6;
}

double unzip_peak_mb = 0;

// GNU time reports unzip's own peak resident set (not a child forked from
// this larger process, whose copied pages would count).
void BM_UnzipWc(benchmark::State& state) {
  const std::string& in = workbook();
  const std::string peak_file = workbook_path() + ".rss";
  const std::string command = "/usr/bin/time -f %M -o " + peak_file + " unzip -p " + workbook_path() +
                              " xl/worksheets/sheet1.xml | wc -c > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) std::abort();
  }
  std::ifstream(peak_file) >> unzip_peak_mb;
  unzip_peak_mb /= 1e3;
  std::remove(peak_file.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["unzip_peak_MB"] = unzip_peak_mb;
}

BENCHMARK(BM_XlsxText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnzipWc)->Unit(benchmark::kMillisecond);

void print_ratios(const lumidra::bench::FigureReporter& figures) {
  std::printf("\nevent-stream reader against a memchr line split of the same %zu bytes (time: reader / split)\n",
              event_stream().size());
  for (const char* arg : {"/1", "/16384"}) {
    const auto* ours = figures.find(std::string("BM_StreamReader") + arg);
    const auto* ref = figures.find(std::string("BM_MemchrLines") + arg);
    if (ours && ref)
      std::printf("  chunks of %-6s reader %8.2f ms  split %8.2f ms  ratio %.2fx  reader peak heap %.2f MB\n", arg + 1,
                  ours->ns_per_iter, ref->ns_per_iter, ours->ns_per_iter / ref->ns_per_iter, ours->peak_mb);
  }
  const auto* ours = figures.find("BM_XlsxText");
  const auto* ref = figures.find("BM_UnzipWc");
  if (ours && ref)
    std::printf("XLSX text of a %.2f MB workbook near the item cap against unzip -p | wc -c\n"
                "  ours %.2f ms, peak heap %.2f MB (the file's bytes held by the caller)  unzip|wc %.2f ms, unzip peak RSS %.2f MB\n"
                "  time ratio %.2fx  memory ratio %.2fx\n",
                static_cast<double>(workbook().size()) / 1e6, ours->ns_per_iter, ours->peak_mb, ref->ns_per_iter,
                unzip_peak_mb, ours->ns_per_iter / ref->ns_per_iter, ours->peak_mb / unzip_peak_mb);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lumidra::bench::FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  std::remove(workbook_path().c_str());
  return 0;
}
