/*
 * Turns raw standards into records of one fixed shape, or returns the first error.
 * validate_standard_records makes three passes over the list: size limits on the input as
 * received, then cleaning and rebuilding of the version history, then a check that the rebuilt
 * records hold together. The order matters, because the last check expects the sorted, merged
 * history that the second pass builds. No state is kept between calls; records are taken by value
 * and handed back.
 */
#include "standard_transfer/standard_checks.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "common/utf8.h"
#include "common/whitespace.h"

namespace lumidra::standard_transfer {

namespace {

constexpr std::size_t kIdLimit = 128;
constexpr std::size_t kNameLimit = 120;
constexpr std::size_t kMaxTags = 20;
constexpr std::size_t kTagLimit = 32;
constexpr std::size_t kMaxRules = 500;
constexpr std::size_t kRuleLimit = 2000;
constexpr std::size_t kCreatedAtLimit = 80;
constexpr std::size_t kSourceLimit = 500;
constexpr std::size_t kKeptSnapshots = 3;

std::size_t chars(std::string_view s) { return utf8_char_count(s); }

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

Error about(const StandardRecord& r, std::string_view tail) {
  return make_error("规范“" + r.name + "”" + std::string(tail));
}

// Counts are taken before trimming and deduplication, so 21 copies of one tag are refused although
// normalise would leave a single tag. updated_at has no limit here; normalise handles a long one.
Status check_limits(const StandardRecord& r) {
  LUMIDRA_CHECK(check_text_field(r.id, "规范 ID", kIdLimit));
  LUMIDRA_CHECK(check_text_field(r.name, "规范名称", kNameLimit));
  if (r.tags.size() > kMaxTags) return about(r, "标签数量或长度超过限制。");
  for (const auto& tag : r.tags) {
    if (chars(tag) > kTagLimit) return about(r, "标签数量或长度超过限制。");
  }
  if (r.rules.size() > kMaxRules) return about(r, "规则数量超过限制。");
  for (const auto& rule : r.rules) {
    if (chars(rule) > kRuleLimit) return make_error("规范规则长度超过限制。");
  }
  for (const auto& v : r.versions) {
    if (v.rules.size() > kMaxRules) return about(r, "的历史版本规则过多。");
    if (chars(v.created_at) > kCreatedAtLimit) return about(r, "的版本时间长度超过限制。");
    if (chars(v.source) > kSourceLimit) return about(r, "的版本来源长度超过限制。");
    for (const auto& rule : v.rules) {
      if (chars(rule) > kRuleLimit) return make_error("历史规则长度超过限制。");
    }
  }
  return {};
}

std::vector<std::string> clean_rules(const std::vector<std::string>& rules) {
  std::vector<std::string> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) {
    std::string t = trimmed(rule);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

bool is_published(const std::string& status) { return status == "active" || status == "archived"; }

const StandardVersion* find_version(const std::vector<StandardVersion>& versions, std::uint32_t n) {
  for (const auto& v : versions) {
    if (v.version == n) return &v;
  }
  return nullptr;
}

Status normalise(StandardRecord& r) {
  if (!is_published(r.status)) r.status = "draft";
  r.rules = clean_rules(r.rules);
  std::vector<std::string> tags;
  for (const auto& tag : r.tags) {
    std::string t = trimmed(tag);
    if (!t.empty()) tags.push_back(std::move(t));
  }
  // unique removes neighbours only, so the tags must be sorted first.
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  r.tags = std::move(tags);
  r.pending_source = trimmed(r.pending_source);
  r.updated_at = trimmed(r.updated_at);

  std::vector<StandardVersion> history;
  for (auto& v : r.versions) {
    if (v.version == 0) continue;
    v.created_at = trimmed(v.created_at);
    v.source = trimmed(v.source);
    if (v.source.empty()) v.source = "历史发布";
    v.rules = clean_rules(v.rules);
    history.push_back(std::move(v));
  }
  // Fields are cleaned before this merge because it compares them to choose between snapshots of
  // one number. Nothing is cut yet; the result is newest first, so its front is the highest
  // number.
  history = merge_version_snapshots(std::move(history), std::numeric_limits<std::size_t>::max());
  const std::uint32_t top = history.empty() ? 0 : history.front().version;

  if (r.status == "draft") {
    // A draft at version 2 whose newest snapshot is 5 moves up to 5.
    r.version = std::max(r.version, top);
    if (history.size() > kKeptSnapshots) history.resize(kKeptSnapshots);
    r.versions = std::move(history);
    return {};
  }

  // A published record behind its history gets a fresh number: version 3 with newest snapshot 5
  // becomes 6, so it does not claim a number that already has its own rules. Version 0 with no
  // history becomes 1.
  if (r.version < top) {
    if (top == std::numeric_limits<std::uint32_t>::max()) {
      return make_error("规范版本号已超过可支持范围。");
    }
    r.version = top + 1;
  } else if (r.version == 0) {
    r.version = 1;
  }
  StandardVersion snapshot;
  snapshot.version = r.version;
  // This pointer leads into history, so what is needed from it is copied before the loop below
  // moves the entries out.
  const StandardVersion* same = find_version(history, r.version);
  // An earlier publication time is kept. Otherwise updated_at serves, unless it exceeds 80
  // characters, in which case the time stays empty.
  if (same && !same->created_at.empty()) {
    snapshot.created_at = same->created_at;
  } else if (chars(r.updated_at) <= kCreatedAtLimit) {
    snapshot.created_at = r.updated_at;
  }
  snapshot.rules = r.rules;
  snapshot.source = same ? same->source : "正式发布";

  std::vector<StandardVersion> rebuilt;
  for (auto& v : history) {
    if (v.version != snapshot.version) rebuilt.push_back(std::move(v));
  }
  rebuilt.push_back(std::move(snapshot));
  std::stable_sort(rebuilt.begin(), rebuilt.end(),
                   [](const StandardVersion& a, const StandardVersion& b) { return a.version > b.version; });
  // The current version is at least as high as any in history, so it sorts first and survives the
  // cut: 6 added to 5, 4, 3 leaves 6, 5, 4.
  if (rebuilt.size() > kKeptSnapshots) rebuilt.resize(kKeptSnapshots);
  r.versions = std::move(rebuilt);
  return {};
}

Status check_contract(const StandardRecord& r) {
  if (r.versions.size() > kKeptSnapshots) return about(r, "的正式版本快照超过限制。");
  for (std::size_t i = 1; i < r.versions.size(); ++i) {
    // Equal numbers fail as well, so this also rules out duplicates.
    if (r.versions[i - 1].version <= r.versions[i].version) {
      return about(r, "的正式版本快照没有按版本从新到旧排序。");
    }
  }
  if (is_published(r.status)) {
    const StandardVersion* current = find_version(r.versions, r.version);
    if (!current) return about(r, "缺少当前正式版本快照。");
    if (current->rules != r.rules) return about(r, "的当前正式内容与版本快照不一致。");
  } else if (!r.versions.empty() && r.version == 0) {
    return about(r, "草稿版本号与正式快照不一致。");
  }
  return {};
}

}  // namespace

Status check_text_field(std::string_view value, std::string_view label, std::size_t limit) {
  // Trimming is for this test alone: the value stays as given, so surrounding spaces count toward
  // the limit.
  if (trim(value).empty()) return make_error(std::string(label) + "不能为空。");
  if (chars(value) > limit) return make_error(std::string(label) + "长度超过限制。");
  return {};
}

bool snapshot_greater(const StandardVersion& a, const StandardVersion& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  if (a.source != b.source) return a.source > b.source;
  // Swapping the ranges turns less into greater. Identical snapshots give false, so a merge keeps
  // the first.
  return std::lexicographical_compare(b.rules.begin(), b.rules.end(), a.rules.begin(), a.rules.end());
}

std::vector<StandardVersion> merge_version_snapshots(std::vector<StandardVersion> snapshots,
                                                     std::size_t keep) {
  // The number of entries a file may carry is not limited: index by number.
  std::vector<StandardVersion> kept;
  std::unordered_map<std::uint32_t, std::size_t> at;
  for (auto& s : snapshots) {
    // The map holds positions rather than pointers, which push_back could invalidate. For a new
    // number, kept.size() is the slot the next push_back fills.
    auto [it, fresh] = at.try_emplace(s.version, kept.size());
    if (fresh) {
      kept.push_back(std::move(s));
    } else if (snapshot_greater(s, kept[it->second])) {
      kept[it->second] = std::move(s);
    }
  }
  std::sort(kept.begin(), kept.end(),
            [](const StandardVersion& a, const StandardVersion& b) { return a.version > b.version; });
  if (kept.size() > keep) kept.resize(keep);
  return kept;
}

// Each pass finishes for the whole list before the next begins, so a limit broken by the last
// record is reported before a version overflow in the first.
Result<std::vector<StandardRecord>> validate_standard_records(std::vector<StandardRecord> records) {
  if (records.empty()) return records;
  if (records.size() > kMaxStandardsPerCall) {
    return make_error("单次最多导入 " + std::to_string(kMaxStandardsPerCall) + " 套规范。");
  }
  for (const auto& r : records) LUMIDRA_CHECK(check_limits(r));
  for (auto& r : records) LUMIDRA_CHECK(normalise(r));
  for (const auto& r : records) LUMIDRA_CHECK(check_contract(r));
  return records;
}

std::vector<StandardRecord> clear_standard_images(std::vector<StandardRecord> records) {
  for (auto& r : records) r.images.clear();
  return records;
}

}  // namespace lumidra::standard_transfer
