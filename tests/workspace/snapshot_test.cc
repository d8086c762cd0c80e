// Request snapshots are examined leniently: content never fails, texts are cut
// on character boundaries, bad members, elements and entries vanish.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "workspace/snapshot.h"
#include "workspace/workspace.h"

namespace lumidra::workspace {
namespace {

// The two required members without their braces, so that a row can append further members and add
// the braces itself.
const std::string kBase = R"("model":"m","prompt":"p")";
// What the writer gives for kBase alone. The other texts are written even when empty and
// standardVersion even when 0, while optional members such as count or mediaType are left out. A
// row that expects kMinimal therefore says that its extra member vanished.
const std::string kMinimal =
    R"({"model":"m","prompt":"p","brief":"","negative":"","aspect":"","resolution":"","standardName":"",)"
    R"("standardVersion":0})";

// Cuts the closing brace off kMinimal and puts it back after `more`, so `more` has to begin with a
// comma and list its members in the writer's order. For example, `,"count":8` gives a text ending
// in `"standardVersion":0,"count":8}`.
std::string with(const std::string& more) { return kMinimal.substr(0, kMinimal.size() - 1) + more + "}"; }

// The snapshot examined from a parsed value, written compact, or "absent".
std::string examine(const std::string& input) {
  Result<json::Value> value = json::parse_text(input);
  // A row whose input is not JSON gets its own text here, so it cannot pass by accident as
  // "absent".
  if (!value.ok()) return "parse error: " + value.message();
  std::optional<GenerationSnapshot> s = read_generation_snapshot(*value);
  if (!s) return "absent";
  std::string out = write_compact(*s);
  // The writer emits nothing the reader would change.
  Result<json::Value> again = json::parse_text(out);
  // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and this one
  // returns a string.
  EXPECT_TRUE(again.ok());
  std::optional<GenerationSnapshot> back = read_generation_snapshot(*again);
  // Examining the written form a second time must give an equal snapshot. A cut that left a text
  // over its limit, or a kept value the reader refuses, would show up here in whichever row caused
  // it.
  EXPECT_TRUE(back && *back == *s) << out;
  return out;
}

// n counts units, not bytes: "界" takes three bytes in UTF-8, so 20000 of them make 60000 bytes.
std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Items go in as raw JSON, so a text must bring its own quotes. The size is 1 while only "[" has
// been written, which is how the first item goes without a comma; no items give "[]".
std::string array_of(const std::vector<std::string>& items) {
  std::string s = "[";
  for (const std::string& item : items) s += (s.size() > 1 ? "," : "") + item;
  return s + "]";
}

// `path` is a JSON literal with its quotes; paths(2) gives ["/p","/p"].
std::string paths(size_t n, const std::string& path = R"("/p")") {
  return array_of(std::vector<std::string>(n, path));
}

// Input form without a leading comma; rows put the comma between kBase and this.
const std::string kVideo = R"("videoParameters":{"method":"first_last","durationSeconds":5,"generateAudio":false,)"
                           R"("catalogMode":"c"})";
// The same object as the writer gives it, with the leading comma that with() needs.
const std::string kVideoWritten =
    R"(,"videoParameters":{"method":"first_last","durationSeconds":5,"generateAudio":false,"catalogMode":"c"})";

// `,"videoParameters":{...}}` with the given method and duration.
std::string video(const std::string& method, const std::string& duration) {
  // The duration goes in unquoted, so a row can pass 5.0, a number beyond 64 bits or a quoted
  // text. The result closes the snapshot object as well as videoParameters, which is why rows
  // using it add no final brace.
  return R"(,"videoParameters":{"method":")" + method + R"(","durationSeconds":)" + duration +
         R"(,"generateAudio":true,"catalogMode":""}})";
}

// `input` goes through examine(), and `expect` is the compact snapshot or "absent".
struct Case {
  const char* name;
  std::string input;
  std::string expect;
};

// Only a model or prompt that is missing or not a text, or an input that is not an object, makes
// the whole snapshot absent. Elsewhere an overlong text is cut, and a value of the wrong type or
// out of range is dropped or falls back to its default. Numbers are not clamped: standardVersion
// 1000001 becomes 0, not 1000000.
TEST(GenerationSnapshot, LenientReading) {
  // The prompt limit counts characters: 20000 wide ones are kept whole although they take 60000
  // bytes.
  std::string a20k = repeat("a", 20000), wide20k = repeat("界", 20000);
  // 110 elements, of which the first 50 are relative paths. Only the first 100 are examined, so 50
  // valid ones are kept; a limit on kept elements would have given 60.
  std::vector<std::string> invalid_then_valid(50, R"("rel")");
  invalid_then_valid.insert(invalid_then_valid.end(), 60, R"("/p")");
  std::string mixed = array_of(invalid_then_valid);
  // The only text stands at position 101, behind 100 numbers. The expected list is empty, since
  // refused elements use up the limit too.
  std::vector<std::string> numbers(100, "1");
  numbers.push_back(R"("x")");
  std::string hundred_numbers_then_text = array_of(numbers);
  // videoParameters stands or falls as a whole: one bad or missing member drops the object, though
  // an overlong catalogMode is merely cut to 200. Its duration may be -1 or 1 to 120. With method
  // first_last, more than two paths or one invalid path drops the entire referencePaths list,
  // whereas otherwise only the invalid elements go. That stricter rule applies only if
  // videoParameters itself survived, as the last row shows.
  std::vector<Case> cases = {
      {"model and prompt only", "{" + kBase + "}", kMinimal},
      {"model missing", R"({"prompt":"p"})", "absent"},
      {"prompt a number", R"({"model":"m","prompt":5})", "absent"},
      {"not an object", R"(["m","p"])", "absent"},
      {"null", "null", "absent"},
      {"prompt cut to 20000", R"({"model":"m","prompt":")" + repeat("a", 25000) + R"("})",
       R"({"model":"m","prompt":")" + a20k + R"(","brief":"","negative":"","aspect":"","resolution":"",)"
       R"("standardName":"","standardVersion":0})"},
      {"prompt of 20000 wide characters kept", R"({"model":"m","prompt":")" + wide20k + R"("})",
       R"({"model":"m","prompt":")" + wide20k + R"(","brief":"","negative":"","aspect":"","resolution":"",)"
       R"("standardName":"","standardVersion":0})"},
      {"cut on a character boundary", R"({"model":"m","prompt":")" + wide20k + R"(界界"})",
       R"({"model":"m","prompt":")" + wide20k + R"(","brief":"","negative":"","aspect":"","resolution":"",)"
       R"("standardName":"","standardVersion":0})"},
      {"short texts cut", R"({"model":")" + repeat("m", 201) + R"(","prompt":"p","aspect":")" + repeat("é", 40) +
                              R"(","resolution":5,"standardName":")" + repeat("s", 300) + R"("})",
       R"({"model":")" + repeat("m", 200) + R"(","prompt":"p","brief":"","negative":"","aspect":")" +
           repeat("é", 32) + R"(","resolution":"","standardName":")" + repeat("s", 200) +
           R"(","standardVersion":0})"},
      {"standardVersion limit kept", "{" + kBase + R"(,"standardVersion":1000000})",
       R"({"model":"m","prompt":"p","brief":"","negative":"","aspect":"","resolution":"","standardName":"",)"
       R"("standardVersion":1000000})"},
      {"standardVersion above limit", "{" + kBase + R"(,"standardVersion":1000001})", kMinimal},
      {"standardVersion negative", "{" + kBase + R"(,"standardVersion":-1})", kMinimal},
      {"standardVersion fraction", "{" + kBase + R"(,"standardVersion":1.5})", kMinimal},
      {"standardVersion exponent", "{" + kBase + R"(,"standardVersion":1e2})", kMinimal},
      {"standardVersion in a text", "{" + kBase + R"(,"standardVersion":"5"})", kMinimal},
      {"standardId cut", "{" + kBase + R"(,"standardId":")" + repeat("i", 201) + R"("})",
       with(R"(,"standardId":")" + repeat("i", 200) + R"(")")},
      {"standardId not a text", "{" + kBase + R"(,"standardId":5})", kMinimal},
      {"count zero", "{" + kBase + R"(,"count":0})", kMinimal},
      {"count nine", "{" + kBase + R"(,"count":9})", kMinimal},
      {"count eight", "{" + kBase + R"(,"count":8})", with(R"(,"count":8)")},
      {"mediaType other case", "{" + kBase + R"(,"mediaType":"Image"})", kMinimal},
      {"mediaType text", "{" + kBase + R"(,"mediaType":"text"})", kMinimal},
      {"mediaType video", "{" + kBase + R"(,"mediaType":"video"})", with(R"(,"mediaType":"video")")},
      {"useReferenceImages text", "{" + kBase + R"(,"useReferenceImages":"yes"})", kMinimal},
      {"useReferenceImages false", "{" + kBase + R"(,"useReferenceImages":false})",
       with(R"(,"useReferenceImages":false)")},
      {"standardRules keeps texts", "{" + kBase + R"(,"standardRules":[1,"a","",null,"b"]})",
       with(R"(,"standardRules":["a","","b"])")},
      {"standardRules cut", "{" + kBase + R"(,"standardRules":[")" + repeat("r", 4001) + R"("]})",
       with(R"(,"standardRules":[")" + repeat("r", 4000) + R"("])")},
      {"standardRules first 100 only",
       "{" + kBase + R"(,"standardRules":)" + hundred_numbers_then_text + "}",
       with(R"(,"standardRules":[])")},
      {"standardRules not a list", "{" + kBase + R"(,"standardRules":"r"})", kMinimal},
      {"repeated model takes the last", R"({"model":"a","prompt":"p","model":"m"})", kMinimal},
      {"unknown key not kept", "{" + kBase + R"(,"seed":42})", kMinimal},
      {"video duration 0", "{" + kBase + video("text", "0"), kMinimal},
      {"video duration -2", "{" + kBase + video("text", "-2"), kMinimal},
      {"video duration 121", "{" + kBase + video("text", "121"), kMinimal},
      {"video duration 5.0", "{" + kBase + video("text", "5.0"), kMinimal},
      {"video duration beyond i64", "{" + kBase + video("text", "9223372036854775808"), kMinimal},
      {"video duration as text", "{" + kBase + video("text", R"("5")"), kMinimal},
      {"video method other case", "{" + kBase + video("Text", "1"), kMinimal},
      {"video duration 1", "{" + kBase + video("text", "1"),
       with(R"(,"videoParameters":{"method":"text","durationSeconds":1,"generateAudio":true,"catalogMode":""})")},
      {"video without catalogMode", "{" + kBase + R"(,"videoParameters":{"method":"text","durationSeconds":1,)"
                                                  R"("generateAudio":true}})",
       kMinimal},
      {"video generateAudio text", "{" + kBase + R"(,"videoParameters":{"method":"omni","durationSeconds":1,)"
                                                 R"("generateAudio":"true","catalogMode":""}})",
       kMinimal},
      {"video duration -1 and 120",
       "{" + kBase + R"(,"videoParameters":{"method":"omni","durationSeconds":-1,"generateAudio":true,)"
                     R"("catalogMode":")" + repeat("c", 250) + R"("}})",
       with(R"(,"videoParameters":{"method":"omni","durationSeconds":-1,"generateAudio":true,"catalogMode":")" +
            repeat("c", 200) + R"("})")},
      {"video duration 120", "{" + kBase + R"(,"videoParameters":{"durationSeconds":120,"method":"text",)"
                                           R"("generateAudio":false,"catalogMode":"m","x":1}})",
       with(R"(,"videoParameters":{"method":"text","durationSeconds":120,"generateAudio":false,"catalogMode":"m"})")},
      {"150 paths keep 100", "{" + kBase + R"(,"referencePaths":)" + paths(150) + "}",
       with(R"(,"referencePaths":)" + paths(100))},
      {"50 invalid then 60 valid keep 50",
       "{" + kBase + R"(,"referencePaths":)" + mixed + "}",
       with(R"(,"referencePaths":)" + paths(50))},
      {"paths not a list", "{" + kBase + R"(,"referencePaths":"/p"})", kMinimal},
      {"first_last with three paths", "{" + kBase + "," + kVideo + R"(,"referencePaths":)" + paths(3) + "}",
       with(kVideoWritten)},
      {"first_last with two paths", "{" + kBase + "," + kVideo + R"(,"referencePaths":["/a","C:\\b"]})",
       with(R"(,"referencePaths":["/a","C:\\b"])" + kVideoWritten)},
      {"first_last with a relative path", "{" + kBase + "," + kVideo + R"(,"referencePaths":["/a","b"]})",
       with(kVideoWritten)},
      {"first_last with an empty list", "{" + kBase + "," + kVideo + R"(,"referencePaths":[]})",
       with(R"(,"referencePaths":[])" + kVideoWritten)},
      {"omni with three paths",
       "{" + kBase + R"(,"videoParameters":{"method":"omni","durationSeconds":5,"generateAudio":false,)"
                     R"("catalogMode":"c"},"referencePaths":)" + paths(3) + "}",
       with(R"(,"referencePaths":)" + paths(3) +
            R"(,"videoParameters":{"method":"omni","durationSeconds":5,"generateAudio":false,"catalogMode":"c"})")},
      {"first_last rule off when video dropped",
       "{" + kBase + R"(,"videoParameters":{"method":"first_last","durationSeconds":0,"generateAudio":false,)"
                     R"("catalogMode":"c"},"referencePaths":)" + paths(3) + "}",
       with(R"(,"referencePaths":)" + paths(3))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(examine(c.input), c.expect);
  }
}

// Accepted are a drive letter with a colon and either slash, a UNC path with a server name and a
// further backslash, and a path starting with exactly one slash. The limit is 4096 characters, not
// bytes: "/" and 4095 wide characters pass at 12286 bytes, while "/" and 4096 letters fail.
// Overlong paths are refused rather than cut, since a shortened path would name another file.
TEST(GenerationSnapshot, ReferencePaths) {
  struct PathCase {
    std::string json;  // one JSON value
    // Whether a path comes back at all; its text is not compared.
    bool valid;
  };
  std::vector<PathCase> cases = {
      {R"("C:\\x")", true},         {R"("c:/x")", true},          {R"("C:\\a\tb")", false},
      {R"("\\\\server\\share")", true}, {R"("\\\\server\\")", true}, {R"("\\\\server")", false},
      {R"("\\\\\\x")", false},     {R"("/")", true},             {R"("/home/u/a.png")", true},
      {R"("//x")", false},          {R"("rel/x")", false},        {R"("C:")", false},
      {R"("C:x")", false},          {R"("1:\\x")", false},        {R"("")", false},
      {R"("/a\u007fb")", true},     {R"("/a\u001fb")", false},    {R"("/a\u0085b")", true},
      {"5", false},                 {"null", false},              {R"(["/a"])", false},
      {"\"/" + repeat("a", 4095) + "\"", true},
      {"\"/" + repeat("a", 4096) + "\"", false},
      {"\"/" + repeat("界", 4095) + "\"", true},
  };
  for (const PathCase& c : cases) {
    // The longest rows hold thousands of characters, so the trace shows only the first 40 bytes.
    SCOPED_TRACE(c.json.substr(0, 40));
    Result<json::Value> value = json::parse_text(c.json);
    ASSERT_TRUE(value.ok()) << value.message();
    std::optional<std::string> path = snapshot_reference_path(*value);
    EXPECT_EQ(path.has_value(), c.valid);
  }
}

// Unlike snapshot texts, a taskId is limited in bytes and is refused, not cut, when too long: 66
// wide characters and "tt" make 66 * 3 + 2 = 200 and pass, 67 wide ones make 201 and fail. Ids
// also refuse U+007F and U+0085, which reference paths accept. Entries with equal ids are both
// kept.
TEST(TaskSnapshots, ListRules) {
  // The id is passed as JSON, quotes included, so that a row can also give a number.
  auto entry = [](const std::string& task_id_json, const std::string& snapshot = "{\"model\":\"m\",\"prompt\":\"p\"}") {
    return R"({"taskId":)" + task_id_json + R"(,"snapshot":)" + snapshot + "}";
  };
  // Here the id comes without quotes and is inserted unescaped, so the U+00A0 row expects the
  // character itself in the output, not an escape.
  auto written_entry = [](const std::string& task_id) {
    return R"({"taskId":")" + task_id + R"(","snapshot":)" + kMinimal + "}";
  };
  struct ListCase {
    const char* name;
    std::string list;
    std::string expect;  // the written taskSnapshots array
  };
  std::vector<ListCase> cases = {
      {"null", "null", "[]"},
      {"object", R"({"taskId":"t"})", "[]"},
      {"number", "5", "[]"},
      {"200 bytes pass", array_of({entry("\"" + repeat("t", 200) + "\"")}),
       "[" + written_entry(repeat("t", 200)) + "]"},
      {"201 bytes fail", array_of({entry("\"" + repeat("t", 201) + "\"")}), "[]"},
      {"200 bytes of wide characters", array_of({entry("\"" + repeat("界", 66) + "tt\"")}),
       "[" + written_entry(repeat("界", 66) + "tt") + "]"},
      {"wide characters over 200 bytes", array_of({entry("\"" + repeat("界", 67) + "\"")}), "[]"},
      {"empty id", array_of({entry(R"("")")}), "[]"},
      {"id with U+0085", array_of({entry(R"("a\u0085")")}), "[]"},
      {"id with U+007F", array_of({entry(R"("a\u007f")")}), "[]"},
      {"id with U+001F", array_of({entry(R"("a\u001f")")}), "[]"},
      {"id with U+00A0", array_of({entry(R"("a\u00a0")")}), "[" + written_entry("a\u00a0") + "]"},
      {"id not a text", array_of({entry("5")}), "[]"},
      {"snapshot missing", R"([{"taskId":"t"}])", "[]"},
      {"bad entry dropped, neighbours kept",
       array_of({entry(R"("a")"), entry(R"("b")", R"({"prompt":"p"})"), "null", entry(R"("a")")}),
       "[" + written_entry("a") + "," + written_entry("a") + "]"},
      {"repeated taskId key takes the last", R"([{"taskId":"a","snapshot":{"model":"m","prompt":"p"},"taskId":"b"}])",
       "[" + written_entry("b") + "]"},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc = R"({"taskSnapshots":)" + c.list + "}";
    // 0 reads bytes, 1 reads text and 2 reads an already parsed value; all three must give the
    // same list.
    for (int source = 0; source < 3; ++source) {
      SCOPED_TRACE(source);
      Result<WorkspaceData> data = source == 0   ? read_bytes<WorkspaceData>(doc)
                                   : source == 1 ? read_text<WorkspaceData>(doc)
                                                 : read_value<WorkspaceData>(*json::parse_text(doc));
      // Even a list that is null or a number leaves the document readable; it just comes out
      // empty.
      ASSERT_TRUE(data.ok()) << data.message();
      std::string out = write_compact(*data);
      // 16 is the length of `"taskSnapshots":`, so `at` points to the opening bracket of the
      // array.
      size_t at = out.find(R"("taskSnapshots":)") + 16;
      // Relies on the writer putting standards directly after taskSnapshots.
      size_t end = out.find(R"(,"standards":)");
      EXPECT_EQ(out.substr(at, end - at), c.expect);
    }
  }
}

// All 20001 entries are valid and have distinct ids, t0 to t20000, so the last id kept shows that
// the surplus is dropped from the end.
TEST(TaskSnapshots, AtMost20000Examined) {
  std::string doc = R"({"taskSnapshots":[)";
  for (int i = 0; i < 20001; ++i) {
    if (i) doc += ',';
    doc += R"({"taskId":"t)" + std::to_string(i) + R"(","snapshot":{"model":"m","prompt":"p"}})";
  }
  doc += "]}";
  Result<WorkspaceData> data = read_bytes<WorkspaceData>(doc);
  ASSERT_TRUE(data.ok()) << data.message();
  // Fatal, because back() on an empty list would be undefined.
  ASSERT_EQ(data->task_snapshots.size(), 20000u);
  EXPECT_EQ(data->task_snapshots.back().task_id, "t19999");
}

// Leniency covers content only: broken JSON syntax inside the list still fails the entire
// document.
TEST(TaskSnapshots, MalformedValueFailsTheDocument) {
  Result<WorkspaceData> data = read_text<WorkspaceData>(R"({"taskSnapshots":[{"taskId":"t",}]})");
  ASSERT_FALSE(data.ok());
  // rfind with position 0 finds a match only at the start, so this tests the prefix and leaves the
  // column number open.
  EXPECT_EQ(data.message().rfind("trailing comma at line 1 column ", 0), 0u) << data.message();
}

}  // namespace
}  // namespace lumidra::workspace
