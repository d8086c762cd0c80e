/*
 * Checks how structs are read from and written to JSON through tables that tie members to keys. A
 * `json_table` or `json_words` overload, picked by pointer type, tells the reader and writer how a
 * struct or an enum looks, and nested types are resolved the same way. Most tests go through
 * `read_all`, which reads one text as bytes, as text and from a parsed value and demands
 * agreement, or through `error_of`, which builds on it. Inputs on which the sources differ by
 * design call `read_bytes`, `read_text` or `read_value` directly. The expected messages are
 * compared whole, columns included, so changing a table or a field's place can change them.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumidra::json {
namespace {

// Small records in the shapes the workspace uses: required and defaulted
// texts, integers of several widths, lists, nested records, optionals that
// are written as null or left out, free values, an enumerated word and a
// lenient field with a reader of its own.

struct Folder {
  // Both texts are required in the table, so `{"id":"f"}` is refused for its missing `name`, while
  // a missing `collapsed` keeps the initializer below.
  std::string id;
  std::string name;
  bool collapsed = false;
};

// The pointer parameter has no name and is not read; it only selects the overload. The static
// table is built on the first call and lives on, so the returned reference stays valid. The name
// given here, not the C++ name, appears in messages as "struct StandardFolder".
const Table<Folder>& json_table(const Folder*) {
  static const Table<Folder> t("StandardFolder", {
                                                     field<&Folder::id>("id").required(),
                                                     field<&Folder::name>("name").required(),
                                                     field<&Folder::collapsed>("collapsed"),
                                                 });
  return t;
}

enum class Delivery { not_requested, succeeded, failed, unknown };

// The words stand in enumerator order: "failed" is at index 2, the value of `Delivery::failed`.
// Keep both lists in step when adding or moving one. The array must be static, because the
// returned span only points at it.
std::span<const std::string_view> json_words(const Delivery*) {
  static constexpr std::string_view words[] = {"not_requested", "succeeded", "failed", "unknown"};
  return words;
}

// Two words give the message form "expected `image` or `video`", where the four of `Delivery` give
// "expected one of ...". Both wordings are covered because both enums exist.
enum class Mode { image, video };

std::span<const std::string_view> json_words(const Mode*) {
  static constexpr std::string_view words[] = {"image", "video"};
  return words;
}

// An absent `error` or `paths` is left out when written, but an empty text or list counts as
// present and is written as `""` or `[]`.
struct Step {
  Delivery status = Delivery::not_requested;
  std::optional<std::string> error;
  std::optional<std::vector<std::string>> paths;
};

const Table<Step>& json_table(const Step*) {
  static const Table<Step> t("DeliveryStep", {
                                                 field<&Step::status>("status").required(),
                                                 field<&Step::error>("error").omit_absent(),
                                                 field<&Step::paths>("paths").omit_absent(),
                                             });
  return t;
}

// Gets the raw value in place of the normal list reader, so a null or a text under "snapshots" is
// no type error. The result is built in `out`, which is cleared first so that nothing from before
// remains.
Status keep_snapshots(const Value& v, std::vector<std::string>& out) {
  // Lenient: anything but an array is empty, non-text entries vanish.
  out.clear();
  // The loop relies on `items()` giving nothing for a value that is not an array; null input ends
  // up as an empty list this way.
  for (const Value& item : v.items())
    if (item.is_string()) out.emplace_back(item.as_string());
  if (v.is_string() && v.as_string() == "refuse") return make_error("自定义读取失败");
  return ok_status();
}

// Members cover one kind of field each or a pairing of kind and option. The initializers matter:
// they are what a key missing from the input leaves behind, as with "draft" for `status` and true
// for `enabled`.
struct Doc {
  std::optional<std::string> folder_id;
  std::string id;
  std::uint32_t version = 0;
  std::string status = "draft";
  std::vector<std::string> rules;
  std::vector<Folder> folders;
  std::vector<std::string> tags;
  std::int32_t sort_order = 0;
  std::uint8_t small = 0;
  std::uint64_t duration = 0;
  // A type of its own, so that errors say "expected usize"; the plain 64-bit `duration` says
  // "expected u64".
  Usize index;
  std::int64_t offset = 0;
  std::optional<Step> step;
  // Null reads as absent, and absent is written as null, since the table does not mark this field
  // for omission. `step` behaves alike.
  std::optional<Value> canvas;
  std::vector<Value> keys;
  std::vector<std::string> snapshots;
  std::optional<Mode> mode;
  bool enabled = true;
  std::optional<std::string> warning;
  bool read_only = false;
};

// The order of entries is the order of written keys and also the order of elements in the array
// form. Of the 20 entries, two are write-only, which leaves the 18 elements named in the length
// errors. Adding, removing or moving a readable entry therefore changes both expected texts and
// array inputs.
const Table<Doc>& json_table(const Doc*) {
  static const Table<Doc> t("Doc", {
                                       field<&Doc::folder_id>("folderId").omit_absent(),
                                       field<&Doc::id>("id").required(),
                                       field<&Doc::version>("version"),
                                       field<&Doc::status>("status"),
                                       field<&Doc::rules>("rules"),
                                       field<&Doc::folders>("folders"),
                                       field<&Doc::tags>("tags").omit_empty(),
                                       field<&Doc::sort_order>("sortOrder"),
                                       field<&Doc::small>("small"),
                                       field<&Doc::duration>("durationMs"),
                                       field<&Doc::index>("index"),
                                       field<&Doc::offset>("offset"),
                                       field<&Doc::step>("step"),
                                       field<&Doc::canvas>("canvas"),
                                       field<&Doc::keys>("keys"),
                                       field<&Doc::snapshots>("snapshots").read_with(keep_snapshots),
                                       field<&Doc::mode>("mode").omit_absent(),
                                       field<&Doc::enabled>("enabled").null_default(),
                                       field<&Doc::warning>("warning").write_only().omit_absent(),
                                       field<&Doc::read_only>("readOnly").write_only(),
                                   });
  return t;
}

// The written form of a document given only an id. `folderId`, `tags`, `mode` and `warning` are
// missing because they are omitted when absent or empty; `step` and `canvas` are not omitted and
// show as null.
constexpr const char* kDefaultDoc =
    R"({"id":"a","version":0,"status":"draft","rules":[],"folders":[],"sortOrder":0,"small":0,)"
    R"("durationMs":0,"index":0,"offset":0,"step":null,"canvas":null,"keys":[],"snapshots":[],)"
    R"("enabled":true,"readOnly":false})";

// Reads text from all three sources and checks they agree; returns the
// bytes source's result.
Result<Doc> read_all(std::string_view text) {
  // Invalid UTF-8 must not come through here when it sits in a text that is kept: the bytes source
  // refuses it and the text source accepts it, so the agreement check would fail.
  Result<Doc> bytes = read_bytes<Doc>(text);
  Result<Doc> txt = read_text<Doc>(text);
  EXPECT_EQ(bytes.ok(), txt.ok()) << text;
  if (bytes.ok() && txt.ok()) {
    EXPECT_EQ(write(*bytes), write(*txt));
  } else if (!bytes.ok() && !txt.ok()) {
    // Failures must match to the letter, position included, so one expected message serves both
    // sources.
    EXPECT_EQ(bytes.message(), txt.message());
  }
  // A text with a syntax error gives no value to read from, so the in-memory comparison is skipped
  // for it. The same holds for nesting beyond the limit, even inside a key the record would pass
  // over.
  Result<Value> v = parse_text(text);
  if (v.ok()) {
    Result<Doc> mem = read_value<Doc>(*v);
    // Only success is compared in full. On failure the in-memory message may differ, as it has no
    // position and members come in another order, so it is enough that reading fails too.
    if (bytes.ok()) {
      EXPECT_TRUE(mem.ok()) << text << ": " << (mem.ok() ? "" : mem.message());
      if (mem.ok()) {
        EXPECT_EQ(write(*bytes), write(*mem));
      }
    } else if (bytes.message().rfind("duplicate field", 0) != 0) {
      // An in-memory object cannot hold a key twice.
      EXPECT_FALSE(mem.ok()) << text;
    }
  }
  return bytes;
}

// An unexpected success is recorded as a failure and gives an empty text, so the caller's
// comparison fails as well and no message is asked of a good result.
std::string error_of(std::string_view text) {
  Result<Doc> d = read_all(text);
  EXPECT_FALSE(d.ok()) << text;
  return d.ok() ? "" : d.message();
}

// Reads from memory only. The text has to parse, since the value is used right after the check.
std::string value_error_of(std::string_view text) {
  Result<Value> v = parse_text(text);
  EXPECT_TRUE(v.ok()) << text;
  Result<Doc> d = read_value<Doc>(*v);
  EXPECT_FALSE(d.ok()) << text;
  return d.ok() ? "" : d.message();
}

TEST(Record, DefaultsAndWrittenForm) {
  Result<Doc> d = read_all(R"({"id":"a"})");
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d->status, "draft");
  EXPECT_TRUE(d->enabled);
  EXPECT_FALSE(d->folder_id);
  EXPECT_EQ(write(*d), kDefaultDoc);
}

// `Small` is local to the test, so no `json_table` overload at namespace scope can name it, and
// its table is handed to `write_record` directly.
TEST(Record, WrittenInDeclarationOrderCompactAndIndented) {
  struct Small {
    std::string id;
    std::vector<std::string> tags;
    std::uint32_t n = 0;
  };
  static const Table<Small> table("Small", {
                                               field<&Small::id>("id"),
                                               field<&Small::tags>("tags"),
                                               field<&Small::n>("n"),
                                           });
  Small s{"a", {}, 2};
  // The writer's text is complete once it is gone.
  std::string compact;
  {
    detail::Writer w(compact, false);
    detail::write_record(w, table, &s);
  }
  EXPECT_EQ(compact, R"({"id":"a","tags":[],"n":2})");
  std::string indented;
  {
    detail::Writer wi(indented, true);
    detail::write_record(wi, table, &s);
  }
  // An empty list stays `[]` on one line even when indented.
  EXPECT_EQ(indented, "{\n  \"id\": \"a\",\n  \"tags\": [],\n  \"n\": 2\n}");
}

TEST(Record, IndentedNestedRecords) {
  Result<Doc> d = read_all(R"({"id":"a","folders":[{"id":"f","name":"n"}],"step":{"status":"failed"}})");
  ASSERT_TRUE(d.ok()) << d.message();
  std::string text = write_indented(*d);
  // Each level adds two spaces: the key at two, the folder's brace at four, its members at six.
  // `collapsed` was not in the input and is written with its default.
  EXPECT_NE(text.find("  \"folders\": [\n    {\n      \"id\": \"f\",\n      \"name\": \"n\",\n"
                      "      \"collapsed\": false\n    }\n  ],\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"step\": {\n    \"status\": \"failed\"\n  },\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  // Line breaks and indentation must not change what is read: the compact forms before and after
  // are equal.
  Result<Doc> back = read_bytes<Doc>(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(write(*back), write(*d));
}

// A scalar is consumed before its type is judged, so the column is that of its last character:
// `4294967296` starts at column 21 and is reported at 30. A list or object is only peeked at, so
// `{"id":"a","status":["x"]}` reports 19, one before the bracket at 20. A missing field is
// reported at the closing brace, a duplicate one at the end of the second key, before its value is
// read.
TEST(Record, ContentErrors) {
  // Integers must be written as integers: `2.0` and `1e2` are refused although they are whole, and
  // `-0` counts as the floating point number `-0.0`. Values one past the range, such as 256 for
  // u8, are an "invalid value" rather than an "invalid type". Keys and words are case-sensitive,
  // so "ID" does not fill `id` and "Failed" is no variant.
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {R"({"id":"a","version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"id":"a","version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"id":"a","version":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 23"},
      {R"({"id":"a","version":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 23"},
      {R"({"id":"a","version":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 22"},
      {R"({"id":"a","version":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 23"},
      {R"({"id":"a","version":1e20})", "invalid type: floating point `1e20`, expected u32 at line 1 column 24"},
      {R"({"id":"a","version":null})", "invalid type: null, expected u32 at line 1 column 24"},
      {R"({"id":"a","small":256})", "invalid value: integer `256`, expected u8 at line 1 column 21"},
      {R"({"id":"a","sortOrder":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 32"},
      {R"({"id":"a","sortOrder":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 33"},
      {R"({"id":"a","durationMs":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 25"},
      {R"({"id":"a","index":-1})", "invalid value: integer `-1`, expected usize at line 1 column 20"},
      {R"({"id":"a","index":1.5})", "invalid type: floating point `1.5`, expected usize at line 1 column 21"},
      {R"({"id":"a","offset":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 39"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","status":true})", "invalid type: boolean `true`, expected a string at line 1 column 23"},
      {R"({"id":"a","status":["x"]})", "invalid type: sequence, expected a string at line 1 column 19"},
      {R"({"id":"a","status":{}})", "invalid type: map, expected a string at line 1 column 19"},
      {R"({"id":"a","version":"\"\t"})", "invalid type: string \"\\\"\\t\", expected u32 at line 1 column 26"},
      {R"({"id":"a","enabled":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 26"},
      {R"({"id":"a","enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 21"},
      {R"({"id":"a","rules":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      {R"({"id":"a","rules":["x",5]})", "invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"id":"a","keys":{}})", "invalid type: map, expected a sequence at line 1 column 17"},
      {R"({"id":"a","folders":[5]})", "invalid type: integer `5`, expected struct StandardFolder at line 1 column 22"},
      {R"({"id":"a","folders":[{"id":"f"}]})", "missing field `name` at line 1 column 31"},
      {R"({"id":"a","folders":[{"name":"n","ID":"f"}]})", "missing field `id` at line 1 column 42"},
      {R"({"id":"a","folders":[[]]})",
       "invalid length 0, expected struct StandardFolder with 3 elements at line 1 column 23"},
      {R"({"id":"a","folders":[["f"]]})",
       "invalid length 1, expected struct StandardFolder with 3 elements at line 1 column 26"},
      {R"({"id":"a","folders":[{"id":"f","name":"n","collapsed":0}]})",
       "invalid type: integer `0`, expected a boolean at line 1 column 55"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","version":1,"version":1})", "duplicate field `version` at line 1 column 31"},
      {R"({"version":1})", "missing field `id` at line 1 column 13"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"(5)", "invalid type: integer `5`, expected struct Doc at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Doc at line 1 column 3"},
      {R"({"id":"a","step":{"status":"Failed"}})",
       "unknown variant `Failed`, expected one of `not_requested`, `succeeded`, `failed`, `unknown` at line 1 column "
       "35"},
      {R"({"id":"a","mode":"text"})", "unknown variant `text`, expected `image` or `video` at line 1 column 23"},
      {R"({"id":"a","snapshots":"refuse"})", "自定义读取失败 at line 1 column 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(error_of(c.in), c.message);
  }
}

TEST(Record, InMemoryErrorsCarryNoPosition) {
  // The same content errors as from text, with no " at line" part, as a parsed value no longer
  // knows where it came from.
  EXPECT_EQ(value_error_of(R"({"id":"a","version":-1})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(value_error_of(R"({"version":1})"), "missing field `id`");
  EXPECT_EQ(value_error_of(R"({"id":null})"), "invalid type: null, expected a string");
  // Members are visited in ascending key order: "id" before "version".
  EXPECT_EQ(value_error_of(R"({"version":"x","id":5})"), "invalid type: integer `5`, expected a string");
  // The text sources meet `version` first, in the order of the input, and so report a different
  // problem for the same document.
  EXPECT_EQ(error_of(R"({"version":"x","id":5})"), "invalid type: string \"x\", expected u32 at line 1 column 14");
  // A fourth element for a three-field record is counted in memory, but from text it is only seen
  // as something standing where the closing bracket belongs, at column 37.
  EXPECT_EQ(value_error_of(R"({"id":"a","folders":[["f","n",false,1]]})"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(error_of(R"({"id":"a","folders":[["f","n",false,1]]})"), "trailing characters at line 1 column 37");
  EXPECT_EQ(value_error_of(R"({"id":"a","folders":[[]]})"),
            "invalid length 0, expected struct StandardFolder with 3 elements");
  // The length named is the position of the first required field without an element. `folderId` at
  // 0 is optional and may be missing, `id` at 1 may not, hence 1 for an empty list.
  EXPECT_EQ(value_error_of("[]"), "invalid length 1, expected struct Doc with 18 elements");
}

TEST(Record, NullHandling) {
  // Null is accepted by optionals, by `enabled` through its null default and by the lenient
  // `snapshots`. A plain field such as `version` refuses it.
  Result<Doc> d = read_all(R"({"id":"a","folderId":null,"step":null,"canvas":null,"enabled":null,"snapshots":null})");
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_FALSE(d->folder_id);
  EXPECT_FALSE(d->step);
  EXPECT_FALSE(d->canvas);
  EXPECT_TRUE(d->enabled);
  EXPECT_EQ(write(*d), kDefaultDoc);
  // An empty `folderId` is a value and not an absence, so it is kept, while the empty `tags`
  // vanishes under its own option.
  d = read_all(R"({"id":"a","folderId":"","tags":[],"canvas":{"b":1,"a":2}})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->folder_id, "");
  // The first 17 characters reach just into the following key, which shows that the empty text is
  // written and that `id` comes next.
  EXPECT_EQ(write(*d).substr(0, 17), R"({"folderId":"","i)");
  // Members of a free value come out in ascending key order, whatever the order of the input.
  EXPECT_NE(write(*d).find(R"("canvas":{"a":2,"b":1})"), std::string::npos);
  EXPECT_EQ(write(*d).find("tags"), std::string::npos);
}

TEST(Record, OmittedWhenAbsentOrEmpty) {
  // A word may also be given as an object with that word as its one key and null as its value. It
  // is written back as the plain word.
  Result<Doc> d = read_all(
      R"({"id":"a","tags":["t"],"mode":"video","step":{"status":{"failed":null},"error":"","paths":[]}})");
  ASSERT_TRUE(d.ok()) << d.message();
  std::string out = write(*d);
  EXPECT_NE(out.find(R"("tags":["t"])"), std::string::npos);
  EXPECT_NE(out.find(R"("step":{"status":"failed","error":"","paths":[]})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("mode":"video")"), std::string::npos);
  // Null clears both optionals of the step, so they are omitted, and the unknown `x` inside a
  // nested record is passed over like one at the top.
  d = read_all(R"({"id":"a","step":{"status":"failed","error":null,"paths":null,"x":1}})");
  ASSERT_TRUE(d.ok());
  EXPECT_NE(write(*d).find(R"("step":{"status":"failed"})"), std::string::npos);
}

TEST(Record, WriteOnlyFieldsAreNotRead) {
  // On reading, a write-only key counts as unknown: the second `readOnly` is no duplicate and its
  // 5 no type error.
  Result<Doc> d = read_all(R"({"id":"a","warning":"w","readOnly":true,"readOnly":5})");
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_FALSE(d->warning);
  EXPECT_FALSE(d->read_only);
  d->warning = "注意";
  d->read_only = true;
  std::string out = write(*d);
  // Both are last in the table, so the searched text can end with the closing brace of the
  // document.
  EXPECT_NE(out.find(R"("warning":"注意","readOnly":true})"), std::string::npos);
}

TEST(Record, UnknownKeysArePassedOver) {
  // 300 levels are far beyond the nesting limit, yet allowed here because a passed-over value is
  // not built. `parse_text` refuses such depth, so `read_all` compares just the two text sources.
  std::string deep = std::string(300, '[') + std::string(300, ']');
  Result<Doc> d = read_all(R"({"x":1,"id":"a","x":{"y":[true,null,"\ud800"]},"ID":"b","z":)" + deep + "}");
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d->id, "a");
  // Only syntax is checked in a passed-over value, and its own texts.
  EXPECT_TRUE(read_bytes<Doc>("{\"id\":\"a\",\"x\":\"\xff\"}").ok());
  // The byte at column 8 is reported at 9, the closing quote, as a kept text is checked once it
  // has been read to its end.
  EXPECT_EQ(read_bytes<Doc>("{\"id\":\"\xff\"}").message(), "invalid unicode code point at line 1 column 9");
  EXPECT_TRUE(read_text<Doc>("{\"id\":\"\xff\"}").ok());
  EXPECT_EQ(error_of(R"({"id":"a","x":[1,]})"), "expected value at line 1 column 18");
  EXPECT_EQ(error_of(R"({"id":"a","x":{"a":1,}})"), "key must be a string at line 1 column 22");
  EXPECT_EQ(error_of(R"({"id":"a","x":"\q"})"), "invalid escape at line 1 column 17");
  EXPECT_EQ(error_of(R"({"id":"a","x":01})"), "invalid number at line 1 column 16");
  EXPECT_EQ(error_of(R"({"id":"a","x":[1 2]})"), "expected `,` or `]` at line 1 column 18");
  // The number is too large for a double, but when passed over it only has to be well formed.
  EXPECT_TRUE(read_bytes<Doc>(R"({"id":"a","x":1e400})").ok());
}

// Reading stops at the first problem met. The wrong type of `version` wins over the garbage after
// it, and what follows the document is looked at only once the record is complete.
TEST(Record, FirstProblemInReadingOrder) {
  EXPECT_EQ(error_of(R"({"id":"a","version":"x", garbage)"),
            "invalid type: string \"x\", expected u32 at line 1 column 23");
  EXPECT_EQ(error_of(R"({"id":"a"} x)"), "trailing characters at line 1 column 12");
  EXPECT_EQ(error_of(R"({"id":"a")"), "EOF while parsing an object at line 1 column 9");
  EXPECT_EQ(error_of(R"({"id":)"), "EOF while parsing a value at line 1 column 6");
  // Nothing was consumed, hence column 0. A byte order mark is not skipped either and fails as the
  // first character of a value.
  EXPECT_EQ(error_of(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(error_of("\xEF\xBB\xBF{\"id\":\"a\"}"), "expected value at line 1 column 1");
}

TEST(Record, ArrayForm) {
  // Elements go to the readable fields in table order: null to `folderId`, "a" to `id`, 3 to
  // `version`, "active" to `status` and the list to `rules`. Fields beyond the end keep their
  // defaults.
  Result<Doc> d = read_all(R"([null,"a",3,"active",["r"]])");
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d->version, 3u);
  EXPECT_EQ(d->rules, std::vector<std::string>{"r"});
  EXPECT_EQ(error_of(R"([null])"), "invalid length 1, expected struct Doc with 18 elements at line 1 column 6");
  EXPECT_EQ(error_of(R"([])"), "invalid length 1, expected struct Doc with 18 elements at line 1 column 2");
  EXPECT_EQ(error_of(R"({"id":"a","folders":[["f","n",false,]]})"), "trailing comma at line 1 column 37");
  // The first folder stops after its two required fields and gets `collapsed` from the default;
  // the second sets all three.
  Result<Doc> folders = read_all(R"({"id":"a","folders":[["f","n"],["g","m",true]]})");
  ASSERT_TRUE(folders.ok());
  EXPECT_EQ(write(folders->folders), R"([{"id":"f","name":"n","collapsed":false},{"id":"g","name":"m","collapsed":true}])");
  Result<Step> step = read_bytes<Step>(R"(["succeeded"])");
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(write(*step), R"({"status":"succeeded"})");
  EXPECT_EQ(read_bytes<Step>("[]").message(),
            "invalid length 0, expected struct DeliveryStep with 3 elements at line 1 column 2");
}

// Text and memory accept the same forms of an enumerated word but describe bad ones differently,
// so every row holds a message for each.
TEST(Record, EnumForms) {
  struct Case {
    const char* in;
    const char* bytes_error;  // nullptr: reads as failed
    // Null when the value reads as failed, and also in rows whose text does not parse, where the
    // in-memory half is not reached.
    const char* value_error;
  } cases[] = {
      {R"("failed")", nullptr, nullptr},
      {R"({"failed":null})", nullptr, nullptr},
      {R"( { "failed" : null } )", nullptr, nullptr},
      {R"({"failed":1})", "invalid type: integer `1`, expected unit at line 1 column 11",
       "invalid type: integer `1`, expected unit"},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {R"({"failed":null,"unknown":null})", "expected value at line 1 column 14",
       "invalid value: map, expected map with a single key"},
      {R"(["failed"])", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"},
      {R"(null)", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {R"(5)", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
      {R"({5:null})", "key must be a string at line 1 column 2", nullptr},
      {R"({"failed" null})", "expected `:` at line 1 column 11", nullptr},
      {R"(" failed")",
       "unknown variant ` failed`, expected one of `not_requested`, `succeeded`, `failed`, `unknown` at line 1 column 9",
       "unknown variant ` failed`, expected one of `not_requested`, `succeeded`, `failed`, `unknown`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string in = std::string(R"({"status":)") + c.in + "}";
    Result<Step> b = read_bytes<Step>(in);
    if (!c.bytes_error) {
      ASSERT_TRUE(b.ok()) << b.message();
      EXPECT_EQ(b->status, Delivery::failed);
    } else {
      ASSERT_FALSE(b.ok());
      // Positions above are within the status value, which starts at column 11.
      std::string want = c.bytes_error;
      // The column is the last word of each message, so the final space marks where the number
      // begins. The ten characters of `{"status":` are added: 11 in the table becomes 21 in the
      // real message.
      std::size_t col = want.rfind(' ');
      want = want.substr(0, col + 1) + std::to_string(std::stoi(want.substr(col + 1)) + 10);
      EXPECT_EQ(b.message(), want);
    }
    Result<Value> v = parse_text(in);
    if (!v.ok()) continue;
    Result<Step> m = read_value<Step>(*v);
    if (!c.value_error) {
      ASSERT_TRUE(m.ok()) << m.message();
      EXPECT_EQ(m->status, Delivery::failed);
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.message(), c.value_error);
    }
  }
  // Input that ends inside the object form is reported at its last character, at whichever of the
  // three stages it breaks off.
  EXPECT_EQ(read_bytes<Step>(R"({"status":{"failed")").message(), "EOF while parsing an object at line 1 column 19");
  EXPECT_EQ(read_bytes<Step>(R"({"status":{"failed":null)").message(),
            "EOF while parsing an object at line 1 column 24");
  EXPECT_EQ(read_bytes<Step>(R"({"status":{)").message(), "EOF while parsing an object at line 1 column 11");
}

TEST(Record, NestingLimit) {
  // The root object counts: 126 more levels inside a free value read.
  auto doc = [](int inner) {
    return R"({"id":"a","canvas":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
  };
  EXPECT_TRUE(read_all(doc(126)).ok());
  auto objects = [](int inner) {
    std::string s = R"({"id":"a","canvas":)";
    for (int i = 0; i < inner; ++i) s += R"({"a":)";
    s += "1";
    return s + std::string(inner, '}') + "}";
  };
  EXPECT_TRUE(read_all(objects(126)).ok());
  // Each level is five characters, `{"a":`, so the 127th brace stands at 19 + 126 * 5 + 1 = 650.
  EXPECT_EQ(error_of(objects(127)), "recursion limit exceeded at line 1 column 650");
  EXPECT_EQ(error_of(doc(127)), "recursion limit exceeded at line 1 column 146");
  Result<Value> deep = parse_text(R"({"canvas":)" + std::string(200, '[') + std::string(200, ']') + R"(,"id":"a"})");
  EXPECT_FALSE(deep.ok());
  // An in-memory value deeper than a file could hold is refused by default.
  Value v = Value::object({{"id", "a"}});
  Value* inner = &v.set("canvas", Value::array());
  // The pointer moves to the array just added, so each round goes one level deeper instead of
  // adding a sibling. With the root and the first array this makes 132 levels.
  for (int i = 0; i < 130; ++i) inner = &inner->push_back(Value::array());
  EXPECT_EQ(read_value<Doc>(v).message(), "recursion limit exceeded");
  // The limit can be switched off for values built in memory.
  EXPECT_TRUE(read_value<Doc>(v, {.depth_limit = false}).ok());
  // Lists of records count like any array.
  std::string nested_lists = R"({"id":"a","keys":)" + std::string(127, '[');
  // The text breaks off after its last bracket, so the limit must be reported as that bracket is
  // met, before the end of input.
  EXPECT_EQ(read_bytes<Doc>(nested_lists).message(), "recursion limit exceeded at line 1 column 144");
}

TEST(Record, InMemoryValuesMoveOut) {
  Value v = Value::object({{"id", "a"}, {"canvas", Value::object({{"big", std::string(100, 'x')}})}});
  // Reading from an lvalue has to leave the source whole, which the check on `canvas` confirms.
  // The second read is given the value to consume, so `v` is not looked at after it.
  Result<Doc> copied = read_value<Doc>(v);
  ASSERT_TRUE(copied.ok());
  EXPECT_TRUE(v["canvas"].is_object());
  Result<Doc> moved = read_value<Doc>(std::move(v));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(write(*moved), write(*copied));
  EXPECT_EQ((*moved->canvas)["big"].as_string(), std::string(100, 'x'));
}

TEST(Record, FreeValuesAndBytesTextAgree) {
  // In a raw string the escape reaches the parser as written, so a direct and an escaped letter
  // must give the same text. `-0` turns into `-0.0`, and `canvas` is written before `keys` because
  // the table says so.
  const char* in = R"({"id":"é\u00e9","keys":[1,"x",null,{},-0,1.5e300,{"b":[],"a":-7}],"canvas":[]})";
  Result<Doc> d = read_all(in);
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d->id, "éé");
  EXPECT_NE(write(*d).find(R"("canvas":[],"keys":[1,"x",null,{},-0.0,1.5e300,{"a":-7,"b":[]}])"), std::string::npos)
      << write(*d);
  // A free value can be the target itself, and then `write` must agree with the value's own
  // compact form.
  Result<Value> v = read_bytes<Value>(in);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write(*v), to_compact(*v));
}

TEST(Record, MapsOfFreeKeys) {
  using Map = std::map<std::string, std::uint32_t>;
  // Unlike a record, a map accepts a repeated key and the last one wins: `b` is 3. The keys come
  // out sorted because `std::map` keeps them so.
  Result<Map> m = read_bytes<Map>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ(write(*m), R"({"a":2,"b":3})");
  EXPECT_EQ(read_bytes<Map>(R"({"a":-1})").message(), "invalid value: integer `-1`, expected u32 at line 1 column 7");
  // The bracket is only peeked at, so no character has been consumed and the column is 0.
  EXPECT_EQ(read_bytes<Map>(R"([])").message(), "invalid type: sequence, expected a map at line 1 column 0");
  Result<Value> v = parse_bytes(R"({"z":{"x":[]},"y":{}})");
  ASSERT_TRUE(v.ok());
  using Nested = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
  Result<Nested> n = read_value<Nested>(*v);
  ASSERT_TRUE(n.ok()) << n.message();
  // An empty object stays on one line as `{}`, as an empty list does.
  EXPECT_EQ(write_indented(*n), "{\n  \"y\": {},\n  \"z\": {\n    \"x\": []\n  }\n}");
  EXPECT_EQ(read_value<Map>(Value(5)).message(), "invalid type: integer `5`, expected a map");
}

// Code that checks values by hand can build the same wording as the reader. Quotes inside a text
// are escaped, and a whole floating point number keeps its `.0`, so it cannot be mistaken for an
// integer.
TEST(Record, MessagesForHandChecks) {
  EXPECT_EQ(describe(Value(-3)), "integer `-3`");
  EXPECT_EQ(describe(Value("a\"b")), "string \"a\\\"b\"");
  EXPECT_EQ(invalid_type_message(Value::object(), "a channel id"), "invalid type: map, expected a channel id");
  EXPECT_EQ(invalid_type_message(Value(2.0), "u32"), "invalid type: floating point `2.0`, expected u32");
}

}  // namespace
}  // namespace lumidra::json
