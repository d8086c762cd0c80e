// The workspace document: defaults, the written forms, the members with
// rules of their own, the reading order of each source, and the nesting limit.

#include <string>
#include <vector>

#include "common/sha256.h"
#include "workspace/fixtures.h"
#include "workspace/rows.h"

namespace lumidra::workspace {
namespace {

using testing::check_rows;
using testing::Row;

// The written form of an empty document, with its members in output order. Many expectations below
// are cut or edited from this text, so adding or moving a member changes them too.
// workspaceWarning is missing because it is written only when set.
const std::string kDefault =
    R"({"standardFolders":[],"schemaVersion":2,"history":[],"historyCleanupBackup":[],"historyCleanupQueueIds":[],)"
    R"("historyCleanupAddedTombstones":[],"taskSnapshots":[],"standards":[],"references":[],"proposals":[],)"
    R"("downloadRetries":[],"taskQueueIds":null,"clearedTaskIds":[],"deletedHistoryTaskIds":[],"knownTaskIds":[],)"
    R"("unconfirmedKeys":[],"projectTasks":[],"projectCheckpoints":[],"canvas":null,"workspaceReadOnly":false})";

const std::string kDefaultIndented =
    "{\n"
    "  \"standardFolders\": [],\n"
    "  \"schemaVersion\": 2,\n"
    "  \"history\": [],\n"
    "  \"historyCleanupBackup\": [],\n"
    "  \"historyCleanupQueueIds\": [],\n"
    "  \"historyCleanupAddedTombstones\": [],\n"
    "  \"taskSnapshots\": [],\n"
    "  \"standards\": [],\n"
    "  \"references\": [],\n"
    "  \"proposals\": [],\n"
    "  \"downloadRetries\": [],\n"
    "  \"taskQueueIds\": null,\n"
    "  \"clearedTaskIds\": [],\n"
    "  \"deletedHistoryTaskIds\": [],\n"
    "  \"knownTaskIds\": [],\n"
    "  \"unconfirmedKeys\": [],\n"
    "  \"projectTasks\": [],\n"
    "  \"projectCheckpoints\": [],\n"
    "  \"canvas\": null,\n"
    "  \"workspaceReadOnly\": false\n"
    "}";

// kDefault with one member's written value replaced.
std::string default_with(const std::string& key, const std::string& value) {
  // The key must be one that kDefault contains: the search result is used unchecked, and a miss
  // would wrap around and replace text near the start.
  std::string s = kDefault;
  // Steps over two quotes and a colon to the first character of the value. For schemaVersion the
  // match is at 22, and 22 + 13 + 3 = 38 is where the 2 stands.
  size_t at = s.find("\"" + key + "\":") + key.size() + 3;
  // A default value holds no comma or brace, so the first one found ends it; the brace is needed
  // for the last member, workspaceReadOnly. The inserted value may hold both, since it is not
  // searched.
  size_t end = s.find_first_of(",}", at);
  return s.replace(at, end - at, value);
}

TEST(WorkspaceData, DefaultDocumentBytes) {
  // The two sizes differ by 81: each of the 20 members gains a newline, two spaces and the space
  // after its colon, which makes 80, and the closing brace gets a newline of its own.
  EXPECT_EQ(kDefault.size(), 416u);
  EXPECT_EQ(kDefaultIndented.size(), 497u);
  Result<WorkspaceData> doc = read_bytes<WorkspaceData>("{}");
  ASSERT_TRUE(doc.ok()) << doc.message();
  EXPECT_TRUE(*doc == WorkspaceData{});
  EXPECT_EQ(write_compact(*doc), kDefault);
  EXPECT_EQ(write_indented(*doc), kDefaultIndented);
  EXPECT_EQ(write_compact(default_workspace()), kDefault);
}

TEST(WorkspaceData, StoreOnlyMembers) {
  WorkspaceData doc;
  doc.workspace_warning = "已从备份恢复";
  doc.workspace_read_only = true;
  std::string out = write_compact(doc);
  // The last 26 characters of kDefault are the workspaceReadOnly member and the closing brace.
  // Cutting them keeps the comma before that member, so the warning slots in ahead of the flag.
  EXPECT_EQ(out, kDefault.substr(0, kDefault.size() - 26) +
                     R"("workspaceWarning":"已从备份恢复","workspaceReadOnly":true})");
  // Never read back.
  Result<WorkspaceData> back = read_text<WorkspaceData>(out);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_FALSE(back->workspace_warning);
  EXPECT_FALSE(back->workspace_read_only);
  EXPECT_EQ(write_compact(*back), kDefault);
}

TEST(WorkspaceData, Rows) {
  // A complete record placed before the broken one in the bad history row, so that the error can
  // only come from the second element.
  const std::string one_history =
      R"({"id":"h","createdAt":"c","prompt":"p","aspect":"1:1","status":"done","standardName":"s","standardVersion":1})";
  // An expectation starting with ! is an error message; the others are the compact text written
  // back. A fourth string gives a second outcome where sources differ, as for a repeated key.
  // 4294967296 is one above the largest u32, and 18446744073709551616 is one above the largest
  // 64-bit unsigned integer, so it turns into a double. In the array form members are taken by
  // position: [[],3] sets standardFolders and schemaVersion and leaves the rest at default. Only
  // 19 positions can be read, as the store-only members have none, so a twentieth element is
  // refused.
  check_rows<WorkspaceData>({
      {"empty object", "{}", kDefault},
      {"store-only members ignored", R"({"workspaceReadOnly":true,"workspaceWarning":"w"})", kDefault},
      {"store-only members of any kind", R"({"workspaceReadOnly":[1],"workspaceWarning":{}})", kDefault},
      {"taskQueueIds null", R"({"taskQueueIds":null})", kDefault},
      {"taskQueueIds empty", R"({"taskQueueIds":[]})", default_with("taskQueueIds", "[]")},
      {"taskQueueIds element", R"({"taskQueueIds":[1]})", "!invalid type: integer `1`, expected a string"},
      {"canvas sorted", R"({"canvas":{"b":1,"a":2}})", default_with("canvas", R"({"a":2,"b":1})")},
      {"canvas of any kind", R"({"canvas":[1e2,1.0,5,-5,-0,"x",true,18446744073709551616,1e16,0.00001,1.5e-7]})",
       default_with("canvas", R"([100.0,1.0,5,-5,-0.0,"x",true,1.8446744073709552e19,1e16,0.00001,1.5e-7])")},
      {"canvas null", R"({"canvas":null})", kDefault},
      {"unconfirmedKeys null", R"({"unconfirmedKeys":null})", "!invalid type: null, expected a sequence"},
      {"unconfirmedKeys any values", R"({"unconfirmedKeys":[1,"x",null,{}]})",
       default_with("unconfirmedKeys", R"([1,"x",null,{}])")},
      {"projectTasks object", R"({"projectTasks":{}})", "!invalid type: map, expected a sequence"},
      {"projectCheckpoints sorted keys", R"({"projectCheckpoints":[{"b":1,"a":{"d":true,"c":null}}]})",
       default_with("projectCheckpoints", R"([{"a":{"c":null,"d":true},"b":1}])")},
      {"free value repeated key keeps last", R"({"projectTasks":[{"b":1,"b":2}]})",
       default_with("projectTasks", R"([{"b":2}])")},
      {"knownTaskIds with a number", R"({"knownTaskIds":["a",5]})", "!invalid type: integer `5`, expected a string"},
      {"knownTaskIds null", R"({"knownTaskIds":null})", "!invalid type: null, expected a sequence"},
      {"schemaVersion 3", R"({"schemaVersion":3})", default_with("schemaVersion", "3")},
      {"schemaVersion negative", R"({"schemaVersion":-1})", "!invalid value: integer `-1`, expected u32"},
      {"schemaVersion above", R"({"schemaVersion":4294967296})",
       "!invalid value: integer `4294967296`, expected u32"},
      {"schemaVersion null", R"({"schemaVersion":null})", "!invalid type: null, expected u32"},
      {"taskSnapshots null", R"({"taskSnapshots":null})", kDefault},
      {"taskSnapshots object", R"({"taskSnapshots":{"a":[1]}})", kDefault},
      {"history repeated", R"({"history":[],"history":[]})", "!duplicate field `history`", kDefault},
      {"foreign key repeated", R"({"x":1,"x":{"y":[]}})", kDefault},
      {"history null", R"({"history":null})", "!invalid type: null, expected a sequence"},
      {"bad history element", R"({"history":[)" + one_history + R"(,{"id":"x"}],"standards":[]})",
       "!missing field `createdAt`"},
      {"one bad standard among many",
       R"({"standards":[{"id":"1","name":"a"},{"id":"2","name":"b"},{"name":"c"},{"id":"4","name":"d"}]})",
       "!missing field `id`"},
      {"standardFolders element", R"({"standardFolders":[5]})",
       "!invalid type: integer `5`, expected struct StandardFolder"},
      {"references null element", R"({"references":[null]})", "!invalid type: null, expected struct ReferenceAsset"},
      {"references object", R"({"references":{}})", "!invalid type: map, expected a sequence"},
      {"downloadRetries null element", R"({"downloadRetries":[null]})",
       "!invalid type: null, expected struct StoredDownloadRetry"},
      {"proposals object", R"({"proposals":{}})", "!invalid type: map, expected a sequence"},
      {"proposals empty", R"({"proposals":[]})", kDefault},
      {"array form", R"([[],3])", default_with("schemaVersion", "3")},
      {"array of 20", "[[],2,[],[],[],[],[],[],[],[],[],null,[],[],[],[],[],[],null,false]",
       "!trailing characters", "!invalid length 20, expected fewer elements in array"},
      {"not a document", "5", "!invalid type: integer `5`, expected struct WorkspaceData"},
      {"text", R"("{}")", "!invalid type: string \"{}\", expected struct WorkspaceData"},
  });
}

TEST(WorkspaceData, SyntaxErrorsCarryPositions) {
  struct Case {
    std::string input;
    std::string message;
  };
  std::vector<Case> cases = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\n  \"history\": 5\n}", "invalid type: integer `5`, expected a sequence at line 2 column 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    for (bool bytes : {true, false}) {
      Result<WorkspaceData> r = bytes ? read_bytes<WorkspaceData>(c.input) : read_text<WorkspaceData>(c.input);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.message);
    }
  }
}

// The document holds two problems, a number in place of a list and a record without an id, so the
// message shows which member was visited first.
TEST(WorkspaceData, FirstProblemInReadingOrder) {
  // From text, the order of the input decides; in memory, keys are visited in
  // sorted order, so "history" comes before "knownTaskIds".
  const std::string doc = R"({"knownTaskIds":5,"history":[{}]})";
  Result<WorkspaceData> text = read_text<WorkspaceData>(doc);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.message().rfind("invalid type: integer `5`, expected a sequence at line 1", 0), 0u);
  Result<WorkspaceData> memory = read_value<WorkspaceData>(*json::parse_text(doc));
  ASSERT_FALSE(memory.ok());
  EXPECT_EQ(memory.message(), "missing field `id`");
  // A content error before a later syntax error wins.
  Result<WorkspaceData> early = read_text<WorkspaceData>(R"({"history":5,)");
  // The input stops after the comma, so a parser that checked the whole text first would report
  // the end of input rather than the 5.
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.message().rfind("invalid type: integer `5`", 0), 0u) << early.message();
}

TEST(WorkspaceData, Utf8CheckedOnlyWhereRead) {
  // The byte 0xFF cannot occur in valid UTF-8, so a string holding it is refused when it is
  // decoded.
  const std::string bad_known = "{\"knownTaskIds\":[\"a\xFF\"]}";
  Result<WorkspaceData> r = read_bytes<WorkspaceData>(bad_known);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message().rfind("invalid unicode code point at line 1 column ", 0), 0u) << r.message();
  // The same byte under an unknown key is skipped without being decoded.
  const std::string bad_ignored = "{\"legacy\":[\"a\xFF\"]}";
  EXPECT_TRUE(read_bytes<WorkspaceData>(bad_ignored).ok());
}

std::string nested(size_t depth, const std::string& key) {
  // {"key": [[[...]]]} with `depth` containers in all, the root counted.
  std::string s = "{\"" + key + "\":";
  // One level is already spent on the root object, so depth 3 with the key canvas gives
  // {"canvas":[[]]}. The depth must be at least 1, as 0 would wrap to a huge count.
  s += std::string(depth - 1, '[');
  s += std::string(depth - 1, ']');
  return s + "}";
}

TEST(WorkspaceData, NestingLimit) {
  for (bool bytes : {true, false}) {
    SCOPED_TRACE(bytes);
    auto read = [&](const std::string& s) { return bytes ? read_bytes<WorkspaceData>(s) : read_text<WorkspaceData>(s); };
    EXPECT_TRUE(read(nested(127, "canvas")).ok());
    Result<WorkspaceData> deep = read(nested(128, "canvas"));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.message().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << deep.message();
    // The value of an ignored key is passed over without the limit.
    EXPECT_TRUE(read(nested(600, "legacy")).ok());
    // Request snapshots are free values first: the limit holds there too.
    EXPECT_FALSE(read(nested(128, "taskSnapshots")).ok());
  }
}

// `depth` arrays nested in one another.
json::Value nested_arrays(int depth) {
  // Starts with one array and wraps it depth - 1 times, so 3 gives [[[]]]. Moving the inner value
  // at each turn hands the growing tower over instead of copying it.
  json::Value v = json::Value::array();
  for (int i = 1; i < depth; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// A saved document must read back: the in-memory source refuses what the
// stored form could not hold, with the same text and no position.
TEST(WorkspaceData, InMemoryNestingLimit) {
  struct Case {
    const char* name;
    std::string key;
    json::Value value;
    bool fits;
  };
  std::vector<Case> cases;
  // The root object counts: 126 more fit, 127 do not.
  cases.push_back({"canvas fits", "canvas", nested_arrays(126), true});
  cases.push_back({"canvas too deep", "canvas", nested_arrays(127), false});
  // Inside a list the list counts too.
  cases.push_back({"list element fits", "unconfirmedKeys", json::Value::array({nested_arrays(125)}), true});
  // One root, one list and 126 arrays make 128, one over the limit; the row before, with 125,
  // lands exactly on 127.
  cases.push_back({"list element too deep", "projectCheckpoints", json::Value::array({nested_arrays(126)}), false});
  // Snapshots are free values first, as from bytes.
  cases.push_back({"snapshots too deep", "taskSnapshots", nested_arrays(127), false});
  // An ignored key is passed over.
  cases.push_back({"ignored key", "legacy", nested_arrays(300), true});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value doc = json::Value::object();
    doc.set(c.key, std::move(c.value));
    Result<WorkspaceData> r = read_value<WorkspaceData>(doc);
    if (c.fits) {
      ASSERT_TRUE(r.ok()) << r.message();
      // What the in-memory source accepts is written and read from bytes, which shows that the two
      // limits agree at the edge. For the ignored key it holds because the deep value was dropped
      // and is not written.
      EXPECT_TRUE(read_bytes<WorkspaceData>(write_compact(*r)).ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), "recursion limit exceeded");
    }
  }
}

TEST(WorkspaceData, GeneratedWorkspaceRoundTrips) {
  fixtures::Fixture f = fixtures::make_workspace(300000, 7);
  Result<WorkspaceData> from_bytes = read_bytes<WorkspaceData>(f.json);
  ASSERT_TRUE(from_bytes.ok()) << from_bytes.message();
  // The fixture counted its entries while it generated the text, so these numbers check the reader
  // without a second parse.
  EXPECT_EQ(from_bytes->history.size(), f.history);
  EXPECT_EQ(from_bytes->task_snapshots.size(), f.task_snapshots);
  EXPECT_EQ(from_bytes->project_checkpoints.size(), f.project_checkpoints);
  EXPECT_EQ(from_bytes->references.size(), f.references);
  EXPECT_FALSE(from_bytes->workspace_warning);

  Result<WorkspaceData> from_text = read_text<WorkspaceData>(f.json);
  ASSERT_TRUE(from_text.ok());
  EXPECT_TRUE(*from_text == *from_bytes);
  Result<json::Value> value = json::parse_text(f.json);
  ASSERT_TRUE(value.ok());
  Result<WorkspaceData> from_value = read_value<WorkspaceData>(*value);
  ASSERT_TRUE(from_value.ok()) << from_value.message();
  EXPECT_TRUE(*from_value == *from_bytes);

  // The generated text is not compared with the written one, because it holds members that reading
  // drops, such as workspaceWarning. The comparison of bytes starts from this first write.
  std::string compact = write_compact(*from_bytes);
  Result<WorkspaceData> again = read_bytes<WorkspaceData>(compact);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_TRUE(*again == *from_bytes);
  // Writing must be stable: a second round gives the same bytes, not just an equal document.
  EXPECT_EQ(write_compact(*again), compact);

  std::string indented = write_indented(*from_bytes);
  Result<WorkspaceData> from_indented = read_bytes<WorkspaceData>(indented);
  ASSERT_TRUE(from_indented.ok()) << from_indented.message();
  EXPECT_TRUE(*from_indented == *from_bytes);
  // Same content, only the layout differs.
  Result<json::Value> a = json::parse_text(indented), b = json::parse_text(compact);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(*a == *b);
}

// The written bytes of generated workspaces, pinned by size and digest: the
// writer may change how it builds the text, never the text.
TEST(WorkspaceData, GeneratedWorkspacesAreWrittenToTheSameBytes) {
  // The first two forms come from the document type, the value forms from the same fixture parsed
  // as plain JSON. The latter still hold members the document drops, so their sizes and digests
  // differ.
  struct Case {
    std::size_t target;
    std::uint64_t seed;
    std::size_t compact_size;
    std::string_view compact;
    std::size_t indented_size;
    std::string_view indented;
    std::size_t value_size;
    std::string_view value;
    std::size_t value_indented_size;
    std::string_view value_indented;
  };
  // The digests depend on the fixture generator as much as on the writers. A changed draw in the
  // generator can alter all four forms, so a mismatch in every one points there first.
  const Case cases[] = {
      {300000, 7, 325544, "5d912cc7b238eed61ade2b4a3b9e78d175096620c7f276a1d33f01ef41b1ae3f", 413521,
       "4ea57be0fd2c8e70c06112c72e7e473bd8b0d8aa42956cd42b786e0f8ded5bbf", 325815,
       "fb1c5c0e88b7f3f9d29813f0036f5e5eb031aa889971fb416fc4e25c62775c53", 413858,
       "c569c402a18d238645806e6122f555e088d9850611ff25565fc49d15ab2b26fe"},
      {3000000, 42, 3058082, "451d0ff3305ca4820d1c48e211ab70f85ccb713f0c7bd4e4db8e8895b6c7e9da", 3900154,
       "428f6282cde877f3813ae3b53b877088d6920b453eda62c09487eab60cca5b95", 3059916,
       "91809752e5ef1c00ecb2bc7660bb93e1964e497273f6ec23bffc76a26b1fa1b8", 3902570,
       "1a06f1692eb7c3ca63d95c904632215c2db91c42e5639fe59f86174147b3460b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fixtures::Fixture f = fixtures::make_workspace(c.target, c.seed);
    Result<WorkspaceData> doc = read_bytes<WorkspaceData>(f.json);
    ASSERT_TRUE(doc.ok()) << doc.message();
    Result<json::Value> value = json::parse_text(f.json);
    ASSERT_TRUE(value.ok()) << value.message();
    const std::pair<std::string, std::pair<std::size_t, std::string_view>> written[] = {
        {write_compact(*doc), {c.compact_size, c.compact}},
        {write_indented(*doc), {c.indented_size, c.indented}},
        {json::to_compact(*value), {c.value_size, c.value}},
        {json::to_indented(*value), {c.value_indented_size, c.value_indented}},
    };
    for (const auto& [text, expected] : written) {
      // The size is checked beside the digest because it tells how far the text has moved, which a
      // digest cannot. Both checks are non-fatal, so one wrong form does not hide the others.
      EXPECT_EQ(text.size(), expected.first);
      EXPECT_EQ(sha256_hex(text), expected.second);
    }
  }
}

}  // namespace
}  // namespace lumidra::workspace
