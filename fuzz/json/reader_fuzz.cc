// Reads arbitrary bytes as a free value and as a record, and checks what the
// sources must agree on: a value that reads writes back to the same text,
// and a record that reads from bytes reads alike from text and from memory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace {

using namespace lumidra;

enum class Word { one, two, three };

// The spellings stand in the same order as the enumerators of Word, so the two lists must change
// together. The array is static because the returned span only points at it and outlives the call.
std::span<const std::string_view> json_words(const Word*) {
  static constexpr std::string_view words[] = {"one", "two", "three"};
  return words;
}

struct Inner {
  std::string id;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::int32_t order = 0;
};

// The pointer parameter is unnamed and never read; its type alone picks this overload over the one
// for Outer. The table is a function-local static, built on the first call and handed out by
// reference afterwards.
const json::Table<Inner>& json_table(const Inner*) {
  static const json::Table<Inner> t("Inner", {
                                                 json::field<&Inner::id>("id").required(),
                                                 json::field<&Inner::note>("note").omit_absent(),
                                                 json::field<&Inner::tags>("tags").omit_empty(),
                                                 json::field<&Inner::order>("order"),
                                             });
  return t;
}

// Keeps the strings and skips every other item without an error, so ["a", 1, "b"] appends "a" and
// "b" and still returns ok. A record can therefore write back less than it was given, which is why
// the checks below compare written forms with each other and not with the input.
Status lenient(const json::Value& v, std::vector<std::string>& out) {
  for (const json::Value& item : v.items())
    if (item.is_string()) out.emplace_back(item.as_string());
  return ok_status();
}

// Mixes nested records, optionals, free values, an enum, integers of different widths and a
// custom-read list, so that one input can reach many kinds of field reading. It defines no
// equality; two records are compared through their written text.
struct Outer {
  std::string name;
  std::uint32_t version = 2;
  std::vector<Inner> items;
  std::optional<Inner> one;
  std::optional<json::Value> canvas;
  std::vector<json::Value> free;
  std::optional<Word> word;
  std::uint64_t big = 0;
  json::Usize index;
  bool flag = false;
  std::vector<std::string> loose;
};

const json::Table<Outer>& json_table(const Outer*) {
  static const json::Table<Outer> t("Outer", {
                                                 json::field<&Outer::name>("name").required(),
                                                 json::field<&Outer::version>("version"),
                                                 json::field<&Outer::items>("items"),
                                                 json::field<&Outer::one>("one"),
                                                 json::field<&Outer::canvas>("canvas"),
                                                 json::field<&Outer::free>("free"),
                                                 json::field<&Outer::word>("word").omit_absent(),
                                                 json::field<&Outer::big>("big"),
                                                 json::field<&Outer::index>("index"),
                                                 json::field<&Outer::flag>("flag").null_default(),
                                                 json::field<&Outer::loose>("loose").read_with(lenient),
                                             });
  return t;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto value = json::parse_bytes(input);
  if (value.ok()) {
    // The compact text is the yardstick, since the input may differ from it in spacing alone: {
    // "a": 1 } and {"a":1} hold the same value. Parsing either written form must lead back to this
    // exact text.
    std::string compact = json::to_compact(*value);
    auto again = json::parse_bytes(compact);
    check(again.ok() && json::to_compact(*again) == compact);
    auto indented = json::parse_bytes(json::to_indented(*value));
    check(indented.ok() && json::to_compact(*indented) == compact);
    // Checked one way only: what reads as bytes must read as text, while text accepted after bytes
    // were refused is no failure.
    check(json::parse_text(input).ok());
  } else {
    check(!value.message().empty());
  }

  auto bytes = json::read_bytes<Outer>(input);
  auto text = json::read_text<Outer>(input);
  if (bytes.ok()) {
    std::string written = json::write(*bytes);
    check(text.ok() && json::write(*text) == written);
    // Guards the dereference below, and leaves room for input that reads as a record though the
    // free-value parse refuses it.
    if (value.ok()) {
      auto memory = json::read_value<Outer>(*value);
      check(memory.ok() && json::write(*memory) == written);
    }
    // Writing must settle after one pass: reading the written record and writing it again gives
    // identical text, also by way of the indented form.
    auto back = json::read_bytes<Outer>(written);
    check(back.ok() && json::write(*back) == written);
    auto back_indented = json::read_bytes<Outer>(json::write_indented(*bytes));
    check(back_indented.ok() && json::write(*back_indented) == written);
  } else if (value.ok()) {
    // Here the bytes were refused as a record but parsed as a free value. The in-memory reader may
    // still accept that value; then its written form must be readable from bytes, though the text
    // is not compared.
    auto memory = json::read_value<Outer>(json::Value(*value));
    if (memory.ok()) check(json::read_bytes<Outer>(json::write(*memory)).ok());
  }
  return 0;
}
