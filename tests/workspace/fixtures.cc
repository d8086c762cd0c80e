/*
 * Generates a large workspace JSON text from nothing but a target size and a seed, for the
 * document tests to read and write back. A seeded generator picks the content and a small builder
 * appends it to one string, placing the commas. The main function writes the sections in a fixed
 * order, growing some to a share of the target, and returns the text with the entry counts of
 * several of them. Adding, removing or reordering a draw shifts the values drawn after it, and
 * with them the digests that the tests pin.
 */
#include "workspace/fixtures.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

namespace lumidra::workspace::fixtures {
namespace {

// Uses only 64-bit unsigned arithmetic, whose wraparound is defined, so one seed gives the same
// sequence on every platform. The standard distributions would not do, as their results may differ
// between libraries.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // chance(20) is true for the draws 0 to 19 out of 0 to 99. One draw is used whatever the answer.
  bool chance(unsigned percent) { return below(100) < percent; }
  // Keeps the top 53 bits, which a double holds exactly, and divides by 2 to the power 53, so the
  // result is at least 0 and below 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

 private:
  uint64_t s_;
};

// A tiny JSON text builder: commas are placed by the nesting it tracks.
class Out {
 public:
  explicit Out(std::string& s) : s_(s) {}
  void open(char c) {
    // The separator goes first, while the parent's flag is still on top of the stack.
    sep();
    s_ += c;
    first_.push_back(true);
  }
  void close(char c) {
    s_ += c;
    first_.pop_back();
  }
  void key(std::string_view k) {
    sep();
    quote(k);
    s_ += ':';
    after_key_ = true;
  }
  void str(std::string_view v) {
    sep();
    quote(v);
  }
  void raw(std::string_view v) {
    sep();
    s_ += v;
  }
  void num(uint64_t v) { raw(std::to_string(v)); }
  void snum(int64_t v) { raw(std::to_string(v)); }
  void real(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    raw(buf);
  }
  void boolean(bool v) { raw(v ? "true" : "false"); }
  void kstr(std::string_view k, std::string_view v) { key(k), str(v); }
  void knum(std::string_view k, uint64_t v) { key(k), num(v); }
  void kbool(std::string_view k, bool v) { key(k), boolean(v); }
  size_t size() const { return s_.size(); }

 private:
  // For [1,2] the flag is true at the 1, which clears it, and false at the 2, which gets the
  // comma. A value right after its key takes none, and outside a container nothing is added.
  void sep() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) s_ += ',';
      first_.back() = false;
    }
  }
  // Bytes of multi-byte UTF-8 characters never equal an ASCII character, so copying byte by byte
  // keeps them whole. Control characters other than newline and tab are not escaped, so callers
  // must not pass them.
  void quote(std::string_view v) {
    s_ += '"';
    for (char c : v) {
      switch (c) {
        case '"': s_ += "\\\""; break;
        case '\\': s_ += "\\\\"; break;
        case '\n': s_ += "\\n"; break;
        case '\t': s_ += "\\t"; break;
        default: s_ += c;
      }
    }
    s_ += '"';
  }
  std::string& s_;
  // One flag per open container, innermost last: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Mixes multi-byte text with quotes and backslashes, so that generated strings need escaping.
constexpr std::array<std::string_view, 16> kWords = {
    "商业摄影", "柔和的自然光", "产品特写", "极简背景", "高级质感", "studio lighting",
    "soft shadows", "35mm lens", "白色大理石台面", "清晨的薄雾", "\"hero\" shot", "cinematic",
    "浅景深", "rim light", "品牌主色调", "C:\\素材\\参考"};

// Methods either return a drawn string or append JSON through o, drawing from r as they go. Two
// draws must not share an expression whose order is open, or the bytes would vary by compiler.
class Gen {
 public:
  Gen(std::string& s, uint64_t seed) : o(s), r(seed) {}

  std::string text(size_t min_chars, size_t max_chars) {
    std::string t;
    size_t want = min_chars + r.below(max_chars - min_chars + 1);
    size_t chars = 0;
    while (chars < want) {
      std::string_view w = kWords[r.below(kWords.size())];
      t += w;
      // The length is a rough count, half the bytes plus one, so "35mm lens" with 9 bytes counts
      // as 5. The loop stops after the word that reaches the goal, so the text can run past it.
      chars += w.size() / 2 + 1;
      t += r.chance(8) ? "\n" : (r.chance(50) ? "，" : " ");
    }
    return t;
  }
  std::string uuid() {
    static constexpr char hex[] = "0123456789abcdef";
    std::string u(36, '-');
    for (size_t i = 0; i < 36; ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) u[i] = hex[r.below(16)];
    // Position 14 is drawn like the others and then overwritten with the version digit 4, so a
    // call takes 32 draws.
    u[14] = '4';
    return u;
  }
  std::string timestamp() {
    char buf[40];
    // Drawn one by one: the order of a call's arguments is the compiler's
    // choice, and the pinned digests must not depend on it.
    const size_t ms = r.below(1000), sec = r.below(60), min = r.below(60), hour = r.below(24);
    const size_t day = 1 + r.below(28), month = 1 + r.below(12);
    std::snprintf(buf, sizeof buf, "2026-%02zu-%02zuT%02zu:%02zu:%02zu.%03zuZ", month, day, hour, min, sec, ms);
    return buf;
  }
  std::string path() {
    return r.chance(50) ? "/home/user/.lumidra/assets/references/" + uuid() + ".png"
                        : "C:\\Users\\设计师\\Pictures\\Lumidra\\" + uuid() + ".jpg";
  }
  std::string base64(size_t bytes) {
    static constexpr char b64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s = "data:image/jpeg;base64,";
    // The parameter counts the letters written after the prefix, not the bytes they would decode
    // to.
    for (size_t i = 0; i < bytes; ++i) s += b64[r.next() & 63];
    return s;
  }

  void text_list(std::string_view key, size_t n, size_t chars) {
    o.key(key);
    o.open('[');
    for (size_t i = 0; i < n; ++i) o.str(text(chars / 2, chars));
    o.close(']');
  }

  void snapshot(const std::string& prompt) {
    bool video = r.chance(20);
    o.open('{');
    o.kstr("model", video ? "video-gen-2" : "image-gen-pro");
    o.kstr("prompt", prompt);
    o.kstr("brief", text(20, 200));
    o.kstr("negative", text(5, 60));
    o.kstr("aspect", "16:9");
    o.kstr("resolution", "2K");
    o.kstr("standardName", "品牌主视觉");
    o.knum("standardVersion", 1 + r.below(9));
    o.kstr("standardId", uuid());
    o.kstr("mediaType", video ? "video" : "image");
    o.key("referencePaths");
    o.open('[');
    // The count is drawn once, in the loop's initialiser; in the condition it would be drawn again
    // at each turn.
    for (size_t i = 0, n = video ? r.below(3) : r.below(5); i < n; ++i) o.str(path());
    o.close(']');
    o.kbool("useReferenceImages", r.chance(60));
    text_list("standardRules", 2 + r.below(8), 60);
    o.knum("count", 1);
    if (video) {
      o.key("videoParameters");
      o.open('{');
      o.kstr("method", r.chance(50) ? "text" : "omni");
      o.key("durationSeconds");
      o.snum(r.chance(30) ? -1 : static_cast<int64_t>(1 + r.below(120)));
      o.kbool("generateAudio", r.chance(50));
      o.kstr("catalogMode", "standard");
      o.close('}');
    }
    if (r.chance(10)) o.kstr("legacyField", "dropped on read");
    o.close('}');
  }

  void step(std::string_view key, std::string_view status, bool with_paths) {
    o.key(key);
    o.open('{');
    o.kstr("status", status);
    if (status == "failed") o.kstr("error", "连接已重置（connection reset）");
    if (with_paths) {
      o.key("paths");
      o.open('[');
      o.str(path());
      o.close(']');
    }
    o.close('}');
  }

  void history_record() {
    // Drawn before anything else and handed to the snapshot at the end, so record and snapshot
    // carry the same prompt.
    std::string prompt = text(60, 600);
    bool video = r.chance(20);
    bool failed = r.chance(10);
    o.open('{');
    o.kstr("id", uuid());
    o.kstr("createdAt", timestamp());
    o.kstr("prompt", prompt);
    o.kstr("brief", text(10, 150));
    o.kstr("aspect", "16:9");
    o.key("results");
    o.open('[');
    // The choice covers the whole sum: a video or failed record gets 0 results, others 1 to 4. No
    // draw is made in the first case.
    for (size_t i = 0, n = video || failed ? 0 : 1 + r.below(4); i < n; ++i) {
      o.open('{');
      o.knum("index", i);
      o.kstr("url", "https://gateway.example.com/v1/files/" + uuid() + ".png");
      o.kstr("localPath", path());
      o.close('}');
    }
    o.close(']');
    o.kstr("status", failed ? "failed" : "done");
    o.kbool("excellent", r.chance(15));
    o.kstr("standardName", "品牌主视觉");
    o.knum("standardVersion", 1 + r.below(9));
    o.kstr("eagleState", r.chance(50) ? "saved" : "pending");
    o.kstr("learningState", r.chance(20) ? "learned" : "");
    o.kstr("reversePrompt", r.chance(20) ? text(20, 200) : "");
    o.kstr("learningSummary", "");
    text_list("learnedRules", r.below(3), 40);
    o.knum("durationMs", 1000 + r.below(90000));
    o.kstr("sourceTaskId", "task_" + uuid());
    o.kstr("projectId", r.chance(50) ? uuid() : "");
    o.kstr("standardId", uuid());
    o.kstr("downloadError", "");
    o.kstr("mediaType", video ? "video" : "image");
    o.key("video");
    if (video) {
      o.open('{');
      o.kstr("url", "https://gateway.example.com/v1/files/" + uuid() + ".mp4");
      o.kstr("localPath", path());
      o.close('}');
    } else {
      o.raw("null");
    }
    o.key("delivery");
    if (r.chance(80)) {
      o.open('{');
      step("cloud", failed ? "failed" : "succeeded", false);
      step("download", failed ? "not_requested" : "succeeded", false);
      bool folder = r.chance(30);
      step("folder", folder ? "succeeded" : "not_requested", folder);
      step("eagle", r.chance(50) ? "succeeded" : "unknown", false);
      if (!failed && r.chance(50)) {
        o.key("eagleFiles");
        o.open('[');
        o.open('{');
        o.kstr("localPath", path());
        o.kstr("status", "succeeded");
        o.close('}');
        o.close(']');
      }
      o.close('}');
    } else {
      o.raw("null");
    }
    if (r.chance(90)) {
      o.key("generation");
      // The snapshot draws its own media type, so it need not match that of the record.
      snapshot(prompt);
    }
    o.close('}');
  }

  void node(size_t i) {
    o.open('{');
    // Deliberately not in byte order.
    o.kstr("type", r.chance(50) ? "imageNode" : "promptNode");
    o.kstr("id", "node-" + std::to_string(i));
    o.key("position");
    o.open('{');
    o.key("y");
    o.real(r.unit() * 4000 - 2000);
    o.key("x");
    o.real(r.unit() * 4000 - 2000);
    o.close('}');
    o.key("data");
    o.open('{');
    o.kstr("prompt", text(10, 120));
    o.kstr("label", "节点 " + std::to_string(i));
    o.key("width");
    o.num(1024);
    o.key("height");
    o.num(768);
    o.key("zoom");
    o.real(0.5 + r.unit());
    o.close('}');
    o.close('}');
  }

  void canvas(size_t nodes) {
    o.open('{');
    o.key("nodes");
    o.open('[');
    for (size_t i = 0; i < nodes; ++i) node(i);
    o.close(']');
    o.key("edges");
    o.open('[');
    // Starts at 1 so that below(i) has a valid range. Each source has a lower number than its
    // target, so edges join existing nodes, none is a self-link, and n nodes give n - 1 edges.
    for (size_t i = 1; i < nodes; ++i) {
      o.open('{');
      o.kstr("target", "node-" + std::to_string(i));
      o.kstr("source", "node-" + std::to_string(r.below(i)));
      o.kstr("id", "edge-" + std::to_string(i));
      o.close('}');
    }
    o.close(']');
    o.key("viewport");
    o.open('{');
    o.key("zoom");
    o.real(0.75);
    o.key("y");
    o.real(-120.5);
    o.key("x");
    o.real(33.25);
    o.close('}');
    o.close('}');
  }

  void checkpoint(size_t nodes) {
    o.open('{');
    o.kstr("projectId", uuid());
    o.knum("baseRevision", r.below(500));
    o.key("canvas");
    canvas(nodes);
    o.key("baseCanvas");
    // The second canvas is drawn afresh, so the two have the same number of nodes but not the same
    // content.
    canvas(nodes);
    o.close('}');
  }

  void reference() {
    o.open('{');
    // Drawn in its own statement because two draws in the next expression could run in either
    // order.
    const std::string serial = std::to_string(r.below(99));
    o.kstr("id", std::to_string(1765000000000ULL + r.below(1000000)) + "-" + serial);
    o.kstr("name", "参考图 " + uuid().substr(0, 8) + ".png");
    o.kstr("localPath", path());
    o.kstr("thumbnail", base64(20000 + r.below(20000)));
    o.kstr("source", r.chance(50) ? "local" : "eagle");
    o.kstr("importedAt", std::to_string(1765000000000ULL + r.below(1000000)));
    o.kstr("analysisStatus", "pending");
    o.kstr("analysis", "");
    o.key("width");
    o.num(1024);
    o.close('}');
  }

  void standard() {
    o.open('{');
    if (r.chance(50)) o.kstr("folderId", "folder-1");
    o.kstr("id", uuid());
    o.kstr("name", "规范 " + text(2, 8));
    o.knum("version", 3);
    o.kstr("status", "active");
    o.kstr("updatedAt", timestamp());
    text_list("rules", 8, 80);
    o.key("versions");
    o.open('[');
    // An unsigned counter works here because the loop ends when it reaches 0, before it could
    // wrap.
    for (unsigned v = 3; v >= 1; --v) {
      o.open('{');
      o.knum("version", v);
      o.kstr("createdAt", timestamp());
      text_list("rules", 8, 80);
      o.kstr("source", "正式发布");
      o.close('}');
    }
    o.close(']');
    o.kstr("pendingSource", "");
    o.kstr("summary", text(10, 40));
    text_list("tags", 3, 6);
    o.key("images");
    o.open('[');
    for (int i = 0; i < 2; ++i) {
      o.open('{');
      o.kstr("id", uuid());
      o.kstr("localPath", path());
      o.kstr("thumbnail", "");
      o.kstr("role", i ? "style" : "subject");
      o.kstr("title", "参考");
      o.kstr("note", "");
      o.kbool("enabled", true);
      o.key("sortOrder");
      // Gives -1 and 0, so a negative order is in the data too.
      o.snum(i - 1);
      o.close('}');
    }
    o.close(']');
    o.close('}');
  }

  void id_list(std::string_view key, size_t n) {
    o.key(key);
    o.open('[');
    for (size_t i = 0; i < n; ++i) o.str("task_" + uuid());
    o.close(']');
  }

  Out o;
  Rng r;
};

}  // namespace

Fixture make_workspace(size_t target_bytes, uint64_t seed) {
  Fixture f;
  // An eighth more than the target is reserved because sections run past their shares.
  f.json.reserve(target_bytes + target_bytes / 8);
  Gen g(f.json, seed);
  Out& o = g.o;
  // Shares of the document by section; each section grows until it reaches its
  // share, and holds at least one entry.
  auto until = [&](double share, size_t& count, auto&& emit) {
    // The goal is measured from where the section starts, so overshoot in one section does not
    // shorten the next. With a target of 300000, a share of 0.40 means 120000 more bytes.
    size_t stop = o.size() + static_cast<size_t>(share * static_cast<double>(target_bytes));
    // The size is tested after the entry is written, so a share of 0.0 gives exactly one entry,
    // and a section passes its goal by no more than its last entry.
    do {
      emit();
      ++count;
    } while (o.size() < stop);
  };
  size_t folders = 0, retries = 0, proposals = 0;

  o.open('{');
  o.kstr("workspaceWarning", "ignored on read");
  o.key("standardFolders");
  o.open('[');
  until(0.0, folders, [&] {
    o.open('{');
    o.kstr("id", "folder-1");
    o.kstr("name", "主视觉");
    o.kbool("collapsed", false);
    o.close('}');
  });
  o.close(']');
  o.knum("schemaVersion", 2);
  o.key("history");
  o.open('[');
  until(0.40, f.history, [&] { g.history_record(); });
  o.close(']');
  o.key("historyCleanupBackup");
  o.open('[');
  until(0.03, f.history_cleanup_backup, [&] { g.history_record(); });
  o.close(']');
  g.id_list("historyCleanupQueueIds", 3);
  g.id_list("historyCleanupAddedTombstones", 2);
  o.key("taskSnapshots");
  o.open('[');
  until(0.20, f.task_snapshots, [&] {
    o.open('{');
    o.kstr("taskId", "task_" + g.uuid());
    o.key("snapshot");
    g.snapshot(g.text(60, 600));
    o.close('}');
  });
  o.close(']');
  o.key("standards");
  o.open('[');
  until(0.01, f.standards, [&] { g.standard(); });
  o.close(']');
  o.key("references");
  o.open('[');
  until(0.08, f.references, [&] { g.reference(); });
  o.close(']');
  o.key("proposals");
  o.open('[');
  until(0.0, proposals, [&] {
    o.open('{');
    o.kstr("id", g.uuid());
    o.key("sourceHistoryIds");
    o.open('[');
    o.str(g.uuid());
    o.close(']');
    o.kstr("standardName", "品牌主视觉");
    o.knum("standardVersion", 2);
    o.kstr("status", "pending");
    o.kstr("createdAt", g.timestamp());
    o.close('}');
  });
  o.close(']');
  o.key("downloadRetries");
  o.open('[');
  until(0.0, retries, [&] {
    o.open('{');
    o.kstr("taskId", "task_" + g.uuid());
    o.knum("attempts", 2);
    o.knum("nextRetryAt", 1765000000000ULL);
    o.kbool("paused", false);
    o.kstr("error", "HTTP 429");
    o.close('}');
  });
  o.close(']');
  // A quoted entry takes 43 bytes: 5 for task_, 36 for the id and 2 quotes. With 300000 that is
  // 6000 / 43 = 139 ids. The minimum of 4 keeps the quarter used for taskQueueIds at 1 or more.
  size_t ids = std::max<size_t>(4, target_bytes / 50 / 43);  // about 2% per list
  g.id_list("taskQueueIds", ids / 4);
  g.id_list("clearedTaskIds", ids);
  g.id_list("deletedHistoryTaskIds", ids);
  g.id_list("knownTaskIds", ids);
  o.key("unconfirmedKeys");
  o.open('[');
  for (int i = 0; i < 3; ++i) {
    o.open('{');
    o.kstr("projectId", g.uuid());
    o.kstr("key", g.uuid());
    o.knum("createdAt", 1765000000000ULL);
    o.kstr("fingerprint", "sha256:" + g.uuid());
    o.close('}');
  }
  o.close(']');
  o.key("projectTasks");
  o.open('[');
  for (int i = 0; i < 3; ++i) {
    o.open('{');
    o.kstr("taskId", "task_" + g.uuid());
    o.kstr("nodeId", "node-1");
    o.key("snapshot");
    g.snapshot(g.text(20, 80));
    o.close('}');
  }
  o.close(']');
  o.key("projectCheckpoints");
  o.open('[');
  size_t budget = static_cast<size_t>(0.20 * static_cast<double>(target_bytes));
  size_t per = std::max<size_t>(1, budget / 3);
  // A target of 300000 gives a budget of 60000, 20000 per checkpoint and 20000 / 2 / 330 = 30
  // nodes for each of its two canvases. The minimum of two nodes gives each canvas at least one
  // edge.
  size_t nodes = std::max<size_t>(2, per / 2 / 330);
  until(0.20, f.project_checkpoints, [&] { g.checkpoint(nodes); });
  o.close(']');
  o.key("canvas");
  g.canvas(5);
  o.kbool("workspaceReadOnly", true);
  o.close('}');
  return f;
}

}  // namespace lumidra::workspace::fixtures
