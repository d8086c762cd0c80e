// Skills benchmarks, each a ratio against a reference measured in the same run:
//   delivery   deliver_artifacts of 10 media files (200 MiB each; LUMIDRA_BENCH_MIB
//              overrides) into a new delivery folder, against `cp` of the same files
//   library    save_skill_workspace_task of a 15 MiB library, against a bare
//              write + fsync + rename + folder fsync of the same bytes
//   docx       write_docx of 1 MiB of Markdown-like text, against serialising the
//              same text as a JSON string
// Median of the runs; prints one line per benchmark.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/data_dir.h"
#include "json/value.h"
#include "skill_delivery/delivery.h"
#include "skill_docx/docx_writer.h"
#include "skill_workspace/skill_workspace.h"

namespace {
namespace fs = std::filesystem;
using namespace lumidra;
using Clock = std::chrono::steady_clock;

// Times one call on the monotonic clock, so a change of the system time can't distort it. Whatever
// fn does counts, so callers prepare folders and data outside it.
double seconds(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its own copy because sorting reorders it. The input must not be empty. With an even count
// it picks the upper of the two middle values; the 3, 7 and 9 runs used here give index 1, 3 and
// 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Both times arrive in seconds and print in milliseconds. A ratio above 1 means slower than the
// reference: 0.3 against 0.2 prints 300.0 ms, 200.0 ms and ratio 1.50.
void report(const char* name, double measured, double reference, const char* reference_name) {
  std::printf("%-9s %9.1f ms   %-28s %9.1f ms   ratio %.2f\n", name, measured * 1e3, reference_name,
              reference * 1e3, measured / reference);
}

// Fills one 1 MiB chunk with pseudo-random bytes and writes it repeatedly, so a large file needs
// little memory. The seed is fixed, so two files of one size have identical content.
void write_random_file(const fs::path& p, std::size_t bytes) {
  std::string chunk(1 << 20, '\0');
  unsigned x = 12345;
  // Unsigned arithmetic wraps by definition. The top eight bits are used because the low bits of
  // such a generator repeat after short periods.
  for (char& c : chunk) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  FILE* f = std::fopen(p.c_str(), "wb");
  for (std::size_t done = 0; done < bytes; done += chunk.size()) {
    // The MiB index goes into the first byte so neighbouring chunks differ; as a single byte it
    // starts over after 256 MiB. The last write is cut to the bytes still missing.
    chunk[0] = static_cast<char>(done >> 20);
    std::fwrite(chunk.data(), 1, std::min(chunk.size(), bytes - done), f);
  }
  std::fclose(f);
}

// Alternates a delivery and a cp of the same ten sources, three times. At the default size the
// sources take 2000 MiB and each run adds up to two more copies, so about 6000 MiB of disk must be
// free.
void bench_delivery(const fs::path& home) {
  const char* env = std::getenv("LUMIDRA_BENCH_MIB");
  // Text that isn't a number reads as 0 and gives empty source files.
  const std::size_t mib = env ? std::strtoul(env, nullptr, 10) : 200;
  const fs::path assets = home / ".lumidra" / "assets";
  fs::create_directories(assets);
  std::vector<skill_delivery::DeliveryItem> items;
  // The command grows by one shell-quoted source per file; each run only appends its own target
  // folder.
  std::string cp = "cp";
  for (int i = 0; i < 10; ++i) {
    const fs::path source = assets / ("clip" + std::to_string(i) + ".mp4");
    write_random_file(source, mib << 20);
    skill_delivery::DeliveryItem item;
    item.id = "m" + std::to_string(i);
    item.name = "clip" + std::to_string(i);
    item.kind = "video";
    item.local_path = source.string();
    items.push_back(item);
    cp += " '" + source.string() + "'";
  }
  std::vector<double> delivered, copied;
  for (int run = 0; run < 3; ++run) {
    const fs::path target = home / ("out" + std::to_string(run));
    const fs::path cp_target = home / ("cp" + std::to_string(run));
    fs::create_directories(target);
    fs::create_directories(cp_target);
    // The runs share the UUID and the registry path; only the target folder changes.
    skill_delivery::DeliveryRequest request{target.string(), "67e55044-10b1-426f-9247-bb680e5fe0c8", 1, items,
                                            std::nullopt};
    delivered.push_back(seconds([&] {
      auto r = skill_delivery::deliver_artifacts(request, {assets}, home / ".lumidra" / "registry.json");
      // An incomplete delivery would have copied less than cp and look too fast, so it ends the
      // program.
      if (!r.ok() || !r->complete) std::abort();
    }));
    // With several sources cp needs an existing directory as its target, which is why cp_target is
    // created before the timing starts. The measured time includes starting the shell and cp.
    const std::string cmd = cp + " '" + cp_target.string() + "/'";
    copied.push_back(seconds([&] {
      if (std::system(cmd.c_str()) != 0) std::abort();
    }));
    // Both copies go before the next run, so every run starts with new folders and disk use
    // doesn't grow.
    fs::remove_all(target);
    fs::remove_all(cp_target);
  }
  std::printf("delivery: 10 files of %zu MiB\n", mib);
  report("delivery", median(delivered), median(copied), "cp");
  fs::remove_all(assets);
}

// Builds the document once, then times seven saves of it, each followed by a bare durable write of
// its compact form.
void bench_library(const fs::path& home) {
  json::Value skills = json::Value::array();
  std::size_t made = 0;
  // The limit is 15,728,640 bytes. Each skill counts as 2030: 2000 of instructions and a rough 30
  // for the rest. The cap of 1000 skills is reached first, at 2,030,000 bytes.
  for (int i = 0; made < 15u << 20; ++i) {
    json::Value skill = json::Value::object(
        {{"id", "skill-" + std::to_string(i)}, {"instructions", std::string(2000, static_cast<char>('a' + i % 26))}});
    made += 2030;
    skills.push_back(std::move(skill));
    if (skills.size() == 1000) break;
  }
  json::Value sessions = json::Value::array();
  // Sessions fill what the skills left: 13,698,640 bytes at 16,030 each makes 855 sessions. These
  // are estimates; the real size is printed below.
  for (int i = 0; made < 15u << 20; ++i) {
    sessions.push_back(json::Value::object({{"id", "s-" + std::to_string(i)}, {"log", std::string(16000, 'x')}}));
    made += 16030;
  }
  json::Value doc = skill_workspace::empty_skill_workspace();
  doc.set("skills", std::move(skills));
  doc.set("sessions", std::move(sessions));
  const fs::path path = home / ".lumidra" / "skill-workspace.json";
  fs::create_directories(path.parent_path());
  // Serialised once and outside the timing, so the reference pays for disk work only, while the
  // save is handed the document as a JSON value.
  const std::string bytes = json::to_compact(doc);
  std::vector<double> saved, bare;
  for (std::uint64_t rev = 0; rev < 7; ++rev) {
    // The revision in the document and the one passed to the save move together, and setting it
    // stays outside the timing.
    doc.set("revision", rev);
    saved.push_back(seconds([&] {
      if (!skill_workspace::save_skill_workspace_task(path, doc, rev).ok()) std::abort();
    }));
    // Both names lie in the same folder, so the rename stays within one file system and replaces
    // the previous run's file in one step.
    const fs::path tmp = home / "bare.tmp", target = home / "bare.json";
    bare.push_back(seconds([&] {
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
      ::fsync(fd);
      ::close(fd);
      ::rename(tmp.c_str(), target.c_str());
      // Syncing the file doesn't cover its new name; the folder needs its own fsync for the rename
      // to last through a crash.
      int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY);
      ::fsync(dir);
      ::close(dir);
    }));
  }
  std::printf("library: %.1f MiB compact\n", static_cast<double>(bytes.size()) / (1 << 20));
  report("library", median(saved), median(bare), "write+fsync+rename");
}

void bench_docx() {
  std::string text;
  // One pass adds about 118 bytes at most, so stopping 200 short keeps the text under 1 MiB. The
  // resize below then cuts nothing and can't split a multi-byte character.
  for (int i = 0; text.size() < (1u << 20) - 200; ++i) {
    // Headings come at every tenth i and tables at every seventh, so 0 and 70 get both and most
    // passes add only the body line.
    text += i % 10 == 0 ? "# 标题 " + std::to_string(i) + "\n" : "";
    text += i % 7 == 0 ? "| 项目 | **数量** |\n|---|---|\n| 海报 | 3 |\n" : "";
    text += "正文 **重点** 与 `代码` & <br> 第二行 " + std::to_string(i) + "\n";
  }
  text.resize(std::min<std::size_t>(text.size(), 1u << 20));
  std::vector<double> written, reference;
  std::size_t out = 0;
  for (int run = 0; run < 9; ++run) {
    written.push_back(seconds([&] {
      auto r = skill_docx::write_docx(text);
      if (!r.ok()) std::abort();
      out = r->size();
    }));
    reference.push_back(seconds([&] {
      if (json::to_compact(json::Value(text)).empty()) std::abort();
    }));
  }
  std::printf("docx: %.2f MiB text -> %.2f MiB document\n", static_cast<double>(text.size()) / (1 << 20),
              static_cast<double>(out) / (1 << 20));
  report("docx", median(written), median(reference), "JSON string of the text");
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in place, so the pattern has to be a writable string and holds the
  // real path afterwards.
  std::string pattern = (fs::temp_directory_path() / "lumidra-skills-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path home(pattern);
  ::setenv("HOME", home.c_str(), 1);
  // HOME already points into the temporary folder here, so paths derived from it stay out of the
  // user's own home.
  bench_docx();
  bench_library(home);
  bench_delivery(home);
  fs::remove_all(home);
  return 0;
}
