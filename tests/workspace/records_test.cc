// Standards, folders, versions, images, results, deliveries, references,
// proposals and retries: strict records, read from all three sources.

#include <string>
#include <vector>

#include "workspace/rows.h"

namespace lumidra::workspace {
namespace {

using testing::check_rows;
using testing::Row;

// The smallest standard as it is written back, with nine of the twelve members. `folderId` is left
// out when absent, `tags` and `images` when empty, whereas empty `rules` and `versions` are still
// written. Rows that only supply `id` and `name` expect exactly this text.
const std::string kMinStandard =
    R"({"id":"a","name":"b","version":0,"status":"draft","updatedAt":"","rules":[],)"
    R"("versions":[],"pendingSource":"","summary":""})";

// Builds the expected text for rows in which one of the omitted members does appear. `folderId` is
// written ahead of `id`, while `tags` and `images` follow `summary`, so the two insertion points
// mirror the written order.
std::string standard_with(const std::string& prefix, const std::string& suffix) {
  // kMinStandard with members inserted before `id` and after `summary`.
  std::string s = kMinStandard;
  // Position 1 is just after the opening brace, so a prefix that isn't empty must end with a
  // comma.
  s.insert(1, prefix);
  // The size is taken again after the first insertion, so this still lands just before the closing
  // brace. A suffix that isn't empty must start with a comma.
  s.insert(s.size() - 1, suffix);
  return s;
}

// Covers the rules that the other record tests rely on as well: a default stands in for a missing
// key but not for null, numbers must be written as integers, key names match by exact case, and
// unknown keys are skipped even when repeated. `folderId` is the exception for null, which counts
// as absent, while an empty string counts as present and is written.
TEST(StandardRecord, Rows) {
  // Range and type errors differ: 4294967296 and -1 are integers outside u32 and give "invalid
  // value", while 1.0, 1e2 and -0 count as floating point and give "invalid type", even though the
  // first two are whole. Array elements follow the written order with `folderId` first. That
  // element may be missing, so `[]` fails at `id` and reports length 1, not 0. `status` and
  // `updatedAt` take free text, so unusual words pass through unchanged.
  check_rows<StandardRecord>({
      {"only id and name", R"({"id":"a","name":"b"})", kMinStandard},
      {"folder null is absent", R"({"folderId":null,"id":"a","name":"b"})", kMinStandard},
      {"empty folder is present", R"({"id":"a","name":"b","folderId":""})",
       standard_with(R"("folderId":"",)", "")},
      {"empty tags not written", R"({"id":"a","name":"b","tags":[]})", kMinStandard},
      {"one tag written", R"({"id":"a","name":"b","tags":["x"]})", standard_with("", R"(,"tags":["x"])")},
      {"images written when not empty", R"({"id":"a","name":"b","images":[["i"]]})",
       standard_with("", R"(,"images":[{"id":"i","localPath":"","thumbnail":"","role":"","title":"",)"
                         R"("note":"","enabled":true,"sortOrder":0}])")},
      {"version max", R"({"id":"a","name":"b","version":4294967295})",
       R"({"id":"a","name":"b","version":4294967295,"status":"draft","updatedAt":"","rules":[],)"
       R"("versions":[],"pendingSource":"","summary":""})"},
      {"version above u32", R"({"id":"a","name":"b","version":4294967296})",
       "!invalid value: integer `4294967296`, expected u32"},
      {"version negative", R"({"id":"a","name":"b","version":-1})", "!invalid value: integer `-1`, expected u32"},
      {"version minus zero", R"({"id":"a","name":"b","version":-0})",
       "!invalid type: floating point `-0.0`, expected u32"},
      {"version fraction", R"({"id":"a","name":"b","version":1.5})",
       "!invalid type: floating point `1.5`, expected u32"},
      {"version whole float", R"({"id":"a","name":"b","version":1.0})",
       "!invalid type: floating point `1.0`, expected u32"},
      {"version exponent", R"({"id":"a","name":"b","version":1e2})",
       "!invalid type: floating point `100.0`, expected u32"},
      {"version as text", R"({"id":"a","name":"b","version":"3"})",
       "!invalid type: string \"3\", expected u32"},
      {"any status word", R"({"id":"a","name":"b","status":""})",
       R"({"id":"a","name":"b","version":0,"status":"","updatedAt":"","rules":[],)"
       R"("versions":[],"pendingSource":"","summary":""})"},
      {"updatedAt display word", R"({"id":"a","name":"b","updatedAt":"刚刚","status":"weird"})",
       R"({"id":"a","name":"b","version":0,"status":"weird","updatedAt":"刚刚","rules":[],)"
       R"("versions":[],"pendingSource":"","summary":""})"},
      {"key differing in case", R"({"ID":"a","name":"b"})", "!missing field `id`"},
      {"missing name", R"({"id":"a"})", "!missing field `name`"},
      {"repeated name", R"({"id":"a","name":"b","name":"b"})", "!duplicate field `name`",
       kMinStandard},
      {"foreign key repeated", R"({"x":1,"id":"a","x":2,"name":"b"})", kMinStandard},
      {"array form", R"([null,"a","b"])", kMinStandard},
      {"empty array", "[]", "!invalid length 1, expected struct StandardRecord with 12 elements"},
      {"array of null", "[null]", "!invalid length 1, expected struct StandardRecord with 12 elements"},
      {"array without name", R"([null,"a"])",
       "!invalid length 2, expected struct StandardRecord with 12 elements"},
      {"array of 13", R"([null,"a","b",0,"s","u",[],[],"","",[],[],1])", "!trailing characters",
       "!invalid length 13, expected fewer elements in array"},
      {"null rule", R"({"id":"a","name":"b","rules":[null]})", "!invalid type: null, expected a string"},
      {"rules null", R"({"id":"a","name":"b","rules":null})", "!invalid type: null, expected a sequence"},
      {"version element not a record", R"({"id":"a","name":"b","versions":[5]})",
       "!invalid type: integer `5`, expected struct StandardVersion"},
      {"image element empty array", R"({"id":"a","name":"b","images":[[]]})",
       "!invalid length 0, expected struct StandardImage with 8 elements"},
      {"name null", R"({"id":"a","name":null})", "!invalid type: null, expected a string"},
      {"not a record", R"("a")", "!invalid type: string \"a\", expected struct StandardRecord"},
  });
}

// `collapsed` is the only member with a default, so both the object and the array form may leave
// it out. When it is given, it must be a real boolean: 0, "true" and null are refused, not
// converted.
TEST(StandardFolder, Rows) {
  // Shared by the rows that end with `collapsed` false, whether it was given or defaulted. In the
  // repeated `id` row the fourth column expects this text because the later value "f" replaces
  // "a".
  const std::string folder = R"({"id":"f","name":"n","collapsed":false})";
  // `id` comes first and has no default, so here `[]` reports length 0. `["f"]` gets one element
  // further and reports length 1. A fourth element is one too many, and its error differs between
  // sources.
  check_rows<StandardFolder>({
      {"collapsed missing", R"({"id":"f","name":"n"})", folder},
      {"collapsed true", R"({"name":"n","collapsed":true,"id":"f"})", R"({"id":"f","name":"n","collapsed":true})"},
      {"collapsed zero", R"({"id":"f","name":"n","collapsed":0})",
       "!invalid type: integer `0`, expected a boolean"},
      {"collapsed text", R"({"id":"f","name":"n","collapsed":"true"})",
       "!invalid type: string \"true\", expected a boolean"},
      {"collapsed null", R"({"id":"f","name":"n","collapsed":null})", "!invalid type: null, expected a boolean"},
      {"array form", R"(["f","n"])", folder},
      {"empty array", "[]", "!invalid length 0, expected struct StandardFolder with 3 elements"},
      {"array without name", R"(["f"])", "!invalid length 1, expected struct StandardFolder with 3 elements"},
      {"array of 4", R"(["f","n",false,1])", "!trailing characters",
       "!invalid length 4, expected fewer elements in array"},
      {"missing id", R"({"name":"n"})", "!missing field `id`"},
      {"repeated id", R"({"id":"a","id":"f","name":"n"})", "!duplicate field `id`", folder},
      {"number", "5", "!invalid type: integer `5`, expected struct StandardFolder"},
  });
}

// Only `id` is required, and an empty string satisfies it. `enabled` defaults to true, so an image
// that doesn't mention it is on. `sortOrder` is the signed 32-bit field among these records, so
// negative values such as -5 are kept.
TEST(StandardImage, Rows) {
  // The full default form of an image. Unlike a standard's `tags`, the empty texts here are
  // written out, so a reader of the output finds all eight keys.
  const std::string only_id =
      R"({"id":"i","localPath":"","thumbnail":"","role":"","title":"","note":"","enabled":true,"sortOrder":0})";
  // Takes the number as text so that the limits of the 32-bit range appear in the expectation
  // exactly as typed, with no conversion in the test that could hide a wrong digit.
  auto with_order = [](const char* n) {
    // The first literal is wrapped in std::string because `+` can't join two character arrays.
    return std::string(R"({"id":"i","localPath":"","thumbnail":"","role":"","title":"","note":"",)") +
           R"("enabled":true,"sortOrder":)" + n + "}";
  };
  // The limits are tested on both sides: 2147483647 and -2147483648 are kept, and one step beyond
  // either gives "invalid value" with the i32 name. `sortorder` in lower case is treated as an
  // unknown key, so its 3 is skipped along with the nested `extra`, and the order stays 0.
  check_rows<StandardImage>({
      {"only id", R"({"id":"i"})", only_id},
      {"array with id", R"(["i"])", only_id},
      {"empty id", R"({"id":""})",
       R"({"id":"","localPath":"","thumbnail":"","role":"","title":"","note":"","enabled":true,"sortOrder":0})"},
      {"all fields", R"(["i","p","t","odd-role","T","N",false,-5])",
       R"({"id":"i","localPath":"p","thumbnail":"t","role":"odd-role","title":"T","note":"N",)"
       R"("enabled":false,"sortOrder":-5})"},
      {"missing id", R"({"localPath":"p"})", "!missing field `id`"},
      {"empty array", "[]", "!invalid length 0, expected struct StandardImage with 8 elements"},
      {"array of 9", R"(["i","","","","","",true,0,1])", "!trailing characters",
       "!invalid length 9, expected fewer elements in array"},
      {"sortOrder max", R"({"id":"i","sortOrder":2147483647})", with_order("2147483647")},
      {"sortOrder min", R"({"id":"i","sortOrder":-2147483648})", with_order("-2147483648")},
      {"sortOrder above", R"({"id":"i","sortOrder":2147483648})",
       "!invalid value: integer `2147483648`, expected i32"},
      {"sortOrder below", R"({"id":"i","sortOrder":-2147483649})",
       "!invalid value: integer `-2147483649`, expected i32"},
      {"sortOrder whole float", R"({"id":"i","sortOrder":2.0})", "!invalid type: floating point `2.0`, expected i32"},
      {"sortOrder minus zero", R"({"id":"i","sortOrder":-0})", "!invalid type: floating point `-0.0`, expected i32"},
      {"sortOrder text", R"({"id":"i","sortOrder":"3"})", "!invalid type: string \"3\", expected i32"},
      {"enabled null", R"({"id":"i","enabled":null})", "!invalid type: null, expected a boolean"},
      {"enabled text", R"({"id":"i","enabled":"true"})", "!invalid type: string \"true\", expected a boolean"},
      {"key in other case skipped", R"({"id":"i","sortorder":3,"extra":{"deep":[1]}})", only_id},
      {"repeated id", R"({"id":"i","id":"i"})", "!duplicate field `id`", only_id},
      {"null", "null", "!invalid type: null, expected struct StandardImage"},
  });
}

// Every member has a default, so both `{}` and `[]` are accepted. For the records with a required
// member, an empty array is an error. Defaults still don't cover null: a null `rules` or `source`
// fails by type.
TEST(StandardVersion, Rows) {
  // What a version with nothing given turns into. All four keys are written, including the empty
  // list and texts.
  const std::string empty = R"({"version":0,"createdAt":"","rules":[],"source":""})";
  // The full array shows the element order: `version`, `createdAt`, `rules`, `source`. The texts
  // are not interpreted, so the Chinese `source` comes back unchanged. A null inside `rules` fails
  // the whole version and is not skipped.
  check_rows<StandardVersion>({
      {"empty object", "{}", empty},
      {"empty array", "[]", empty},
      {"full array", R"([3,"2026-01-01T00:00:00.000Z",["r1","r2"],"回滚自 v2"])",
       R"({"version":3,"createdAt":"2026-01-01T00:00:00.000Z","rules":["r1","r2"],"source":"回滚自 v2"})"},
      {"version max", R"({"version":4294967295})", R"({"version":4294967295,"createdAt":"","rules":[],"source":""})"},
      {"version negative", R"({"version":-1})", "!invalid value: integer `-1`, expected u32"},
      {"version above", R"({"version":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {"version fraction", R"({"version":1.5})", "!invalid type: floating point `1.5`, expected u32"},
      {"rules null", R"({"rules":null})", "!invalid type: null, expected a sequence"},
      {"null rule", R"({"rules":["a",null]})", "!invalid type: null, expected a string"},
      {"array of 5", R"([1,"",[],"",1])", "!trailing characters", "!invalid length 5, expected fewer elements in array"},
      {"source null", R"({"source":null})", "!invalid type: null, expected a string"},
      {"null", "null", "!invalid type: null, expected struct StandardVersion"},
  });
}

// No member has a default, so an empty object fails on `index`, the first in declared order, and a
// two-element array fails with length 2. Empty texts are accepted, since only presence and type
// are checked.
TEST(StoredGenResult, Rows) {
  // `index` takes the full 64-bit unsigned range. One above the maximum, 18446744073709551616, no
  // longer fits a 64-bit integer and is read as floating point, so it gives "invalid type" and
  // prints as 1.8446744073709552e19. This differs from the u32 fields, where 4294967296 is still
  // an integer and gives "invalid value". In the repeated `url` row, the later "v" wins where the
  // repetition is accepted.
  check_rows<StoredGenResult>({
      {"keys in any order", R"({"localPath":"p","index":1,"url":"u"})", R"({"index":1,"url":"u","localPath":"p"})"},
      {"index max", R"({"index":18446744073709551615,"url":"","localPath":""})",
       R"({"index":18446744073709551615,"url":"","localPath":""})"},
      {"index negative", R"({"index":-1,"url":"","localPath":""})", "!invalid value: integer `-1`, expected usize"},
      {"index whole float", R"({"index":2.0,"url":"","localPath":""})",
       "!invalid type: floating point `2.0`, expected usize"},
      {"index exponent", R"({"index":1e2,"url":"","localPath":""})",
       "!invalid type: floating point `100.0`, expected usize"},
      {"index beyond 64 bits", R"({"index":18446744073709551616,"url":"","localPath":""})",
       "!invalid type: floating point `1.8446744073709552e19`, expected usize"},
      {"index text", R"({"index":"1","url":"","localPath":""})", "!invalid type: string \"1\", expected usize"},
      {"missing localPath", R"({"index":0,"url":"u"})", "!missing field `localPath`"},
      {"no key", "{}", "!missing field `index`"},
      {"extra key dropped", R"({"index":0,"url":"u","localPath":"p","width":5})",
       R"({"index":0,"url":"u","localPath":"p"})"},
      {"array form", R"([1,"u","p"])", R"({"index":1,"url":"u","localPath":"p"})"},
      {"short array", R"([1,"u"])", "!invalid length 2, expected struct StoredGenResult with 3 elements"},
      {"long array", R"([1,"u","p",null])", "!trailing characters", "!invalid length 4, expected fewer elements in array"},
      {"repeated url", R"({"url":"u","index":0,"url":"v","localPath":""})", "!duplicate field `url`",
       R"({"index":0,"url":"v","localPath":""})"},
      {"null", "null", "!invalid type: null, expected struct StoredGenResult"},
  });
}

TEST(StoredVideoResult, Rows) {
  // Presence is required but content is not: two empty texts form a valid record, while a missing
  // `url` or a null one fails. The array `["u"]` stops at `localPath`, position 1.
  check_rows<StoredVideoResult>({
      {"two empty texts", R"({"url":"","localPath":""})", R"({"url":"","localPath":""})"},
      {"missing url", R"({"localPath":"p"})", "!missing field `url`"},
      {"short array", R"(["u"])", "!invalid length 1, expected struct StoredVideoResult with 2 elements"},
      {"url null", R"({"url":null,"localPath":""})", "!invalid type: null, expected a string"},
  });
}

// The shared end of the unknown-variant messages. It lists the words in a fixed order, so adding
// or reordering a status changes the message and this text has to follow. Being a plain pointer,
// it needs a std::string on the left before `+` can join it.
const char* kVariants = "expected one of `not_requested`, `succeeded`, `failed`, `unknown`";

// `status` can be read in two forms, a bare word or an object with one key whose value is null,
// but it is written as the bare word. The words match exactly, so `Failed` and ` failed` are both
// unknown.
TEST(DeliveryStep, Rows) {
  // A null `error` or `paths` means absent and is not written, while an empty text or empty list
  // is present and is written. Where the shape of `status` is wrong, such as a number, null, an
  // array or an empty object, one source reports only "expected value" and the other names what it
  // found, hence the fourth column. The truncated rows each stop at a different point, so that the
  // end of input is met both inside the object and before the value.
  check_rows<DeliveryStep>({
      {"status word", R"({"status":"failed"})", R"({"status":"failed"})"},
      {"status as single-key object", R"({"status":{"failed":null}})", R"({"status":"failed"})"},
      {"status object with spaces", "{\"status\": { \"unknown\" : null } }", R"({"status":"unknown"})"},
      {"status object value not null", R"({"status":{"failed":1}})", "!invalid type: integer `1`, expected unit"},
      {"status empty object", R"({"status":{}})", "!expected value",
       "!invalid value: map, expected map with a single key"},
      {"status two keys", R"({"status":{"failed":null,"unknown":null}})", "!expected value",
       "!invalid value: map, expected map with a single key"},
      {"status array", R"({"status":["failed"]})", "!expected value",
       "!invalid type: sequence, expected string or map"},
      {"status null", R"({"status":null})", "!expected value", "!invalid type: null, expected string or map"},
      {"status number", R"({"status":5})", "!expected value", "!invalid type: integer `5`, expected string or map"},
      {"status capitalised", R"({"status":"Failed"})", std::string("!unknown variant `Failed`, ") + kVariants},
      {"status with space", R"({"status":" failed"})", std::string("!unknown variant ` failed`, ") + kVariants},
      {"status object unknown word", R"({"status":{"done":null}})",
       std::string("!unknown variant `done`, ") + kVariants},
      {"status object key not text", R"({"status":{5:null}})", "!key must be a string", "-"},
      {"status object without colon", R"({"status":{"failed" null}})", "!expected `:`", "-"},
      {"status object ends early", R"({"status":{"failed":null)", "!EOF while parsing an object", "-"},
      {"status object ends after brace", R"({"status":{)", "!EOF while parsing an object", "-"},
      {"status object with a second member", R"({"status":{"failed":null,"x":null}})", "!expected value", "-"},
      {"status missing value", R"({"status":)", "!EOF while parsing a value", "-"},
      {"error null is absent", R"({"status":"failed","error":null})", R"({"status":"failed"})"},
      {"empty error is present", R"({"status":"failed","error":""})", R"({"status":"failed","error":""})"},
      {"empty paths written", R"({"paths":[],"status":"succeeded"})", R"({"status":"succeeded","paths":[]})"},
      {"paths null not written", R"({"status":"succeeded","paths":null})", R"({"status":"succeeded"})"},
      {"path not a text", R"({"status":"succeeded","paths":[1]})", "!invalid type: integer `1`, expected a string"},
      {"array with status", R"(["succeeded"])", R"({"status":"succeeded"})"},
      {"empty array", "[]", "!invalid length 0, expected struct DeliveryStep with 3 elements"},
      {"missing status", R"({"error":"x"})", "!missing field `status`"},
      {"unknown key dropped", R"({"status":"unknown","extra":[{}]})", R"({"status":"unknown"})"},
      {"null", "null", "!invalid type: null, expected struct DeliveryStep"},
  });
}

// Four steps are required, and `eagleFiles` may be left out. This list follows other rules than
// `paths` in a step: an empty `eagleFiles` is not written, and null is refused, not taken as
// absent.
TEST(DeliveryRecord, Rows) {
  // Four steps with just a status each, without `eagleFiles`. It serves as input and expectation,
  // and as the base for the rows below.
  const std::string four =
      R"({"cloud":{"status":"succeeded"},"download":{"status":"succeeded"},"folder":{"status":"not_requested"},)"
      R"("eagle":{"status":"not_requested"}})";
  std::string with_files = four;
  // Inserted just before the closing brace, so the text starts with a comma. The empty `error` is
  // kept on purpose: it counts as present and must survive the round trip.
  with_files.insert(with_files.size() - 1, R"(,"eagleFiles":[{"localPath":"p","status":"failed","error":""}])");
  // `four.substr(0, four.size() - 1)` cuts off the closing brace so that a row can add another
  // member and close the object itself. The array row mixes the accepted forms of a step, object,
  // array and single-key status, and all come back in the one written form. With `cloud` and
  // `eagle` both missing, the error names `cloud`, the first in declared order.
  check_rows<DeliveryRecord>({
      {"four steps", four, four},
      {"empty eagleFiles not written", four.substr(0, four.size() - 1) + R"(,"eagleFiles":[]})", four},
      {"eagleFiles written", with_files, with_files},
      {"eagleFiles null", four.substr(0, four.size() - 1) + R"(,"eagleFiles":null})",
       "!invalid type: null, expected a sequence"},
      {"eagleFiles null element", four.substr(0, four.size() - 1) + R"(,"eagleFiles":[null]})",
       "!invalid type: null, expected struct EagleFileDelivery"},
      {"missing cloud and eagle", R"({"download":{"status":"failed"},"folder":["failed"]})", "!missing field `cloud`"},
      {"array of four steps",
       R"([{"status":"succeeded"},{"status":"succeeded"},["not_requested"],{"status":{"not_requested":null}}])",
       four},
      {"empty array", "[]", "!invalid length 0, expected struct DeliveryRecord with 5 elements"},
      {"step null", R"({"cloud":null})", "!invalid type: null, expected struct DeliveryStep"},
      {"number", "5", "!invalid type: integer `5`, expected struct DeliveryRecord"},
  });
}

// `localPath` and `status` are required and `error` is optional. With both required keys missing,
// `localPath` is the one named.
TEST(EagleFileDelivery, Rows) {
  // The array row nests the single-key status form, so `{"succeeded":null}` is accepted here as
  // well as in a delivery step. `["p"]` fails at `status`, position 1. Keys given in another order
  // are written back as `localPath`, `status`, `error`.
  check_rows<EagleFileDelivery>({
      {"status without localPath", R"({"status":"failed"})", "!missing field `localPath`"},
      {"neither", "{}", "!missing field `localPath`"},
      {"missing status", R"({"localPath":"p"})", "!missing field `status`"},
      {"error kept", R"({"error":"x","status":"unknown","localPath":"p"})",
       R"({"localPath":"p","status":"unknown","error":"x"})"},
      {"array form", R"(["p",{"succeeded":null}])", R"({"localPath":"p","status":"succeeded"})"},
      {"short array", R"(["p"])", "!invalid length 1, expected struct EagleFileDelivery with 3 elements"},
      {"localPath null", R"({"localPath":null,"status":"failed"})", "!invalid type: null, expected a string"},
  });
}

// The written form of a reference given only its six required keys. `thumbnail` and `analysis` are
// filled with empty texts and written, and `importedAt` stays a text even though it holds digits.
const std::string kReference =
    R"({"id":"1","name":"a.png","localPath":"/p/a.png","thumbnail":"","source":"local","importedAt":"1765",)"
    R"("analysisStatus":"pending","analysis":""})";

// Every member is a text, so a number in `importedAt` or an object in `analysis` is refused, not
// converted. `thumbnail` has a default for a missing key, but an explicit null still fails.
TEST(ReferenceAsset, Rows) {
  check_rows<ReferenceAsset>({
      {"six required keys",
       R"({"id":"1","name":"a.png","localPath":"/p/a.png","source":"local","importedAt":"1765",)"
       R"("analysisStatus":"pending"})",
       kReference},
      {"thumbnail null",
       R"({"id":"1","name":"a","localPath":"p","thumbnail":null,"source":"s","importedAt":"1","analysisStatus":"x"})",
       "!invalid type: null, expected a string"},
      {"analysis object",
       R"({"id":"1","name":"a","localPath":"p","analysis":{},"source":"s","importedAt":"1","analysisStatus":"x"})",
       "!invalid type: map, expected a string"},
      {"missing importedAt", R"({"id":"1","name":"a","localPath":"p","source":"s","analysisStatus":"x"})",
       "!missing field `importedAt`"},
      {"missing name and source", R"({"id":"1","localPath":"p","importedAt":"1","analysisStatus":"x"})",
       "!missing field `name`"},
      {"importedAt number",
       R"({"id":"1","name":"a","localPath":"p","source":"s","importedAt":1765,"analysisStatus":"x"})",
       "!invalid type: integer `1765`, expected a string"},
      {"width and height dropped",
       R"({"width":1024,"height":768,"id":"1","name":"a.png","localPath":"/p/a.png","source":"local",)"
       R"("importedAt":"1765","analysisStatus":"pending"})",
       kReference},
      {"repeated id",
       R"({"id":"1","id":"1","name":"a.png","localPath":"/p/a.png","source":"local","importedAt":"1765",)"
       R"("analysisStatus":"pending"})",
       "!duplicate field `id`", kReference},
      {"seven texts", R"(["1","a.png","/p/a.png","","local","1765","pending"])", kReference},
      {"three texts", R"(["1","a","p"])", "!invalid length 4, expected struct ReferenceAsset with 8 elements"},
      {"nine values", R"(["1","a","p","","s","1","x","","y"])", "!trailing characters",
       "!invalid length 9, expected fewer elements in array"},
      {"escaping in name",
       R"({"id":"1","name":"q\"b\\é/\u001b\t","localPath":"","source":"","importedAt":"","analysisStatus":""})",
       R"({"id":"1","name":"q\"b\\é/\u001b\t","localPath":"","thumbnail":"","source":"","importedAt":"",)"
       R"("analysisStatus":"","analysis":""})"},
      {"null", "null", "!invalid type: null, expected struct ReferenceAsset"},
  });
}

// Checks that a reply can carry the members of a reference beside its own keys in a single flat
// object, and that such an object can still be read as a reference.
TEST(ReferenceAsset, MembersForRepliesOfTheirOwn) {
  // The values are given in the same order as the written keys, so the last, empty one is
  // `analysis`.
  ReferenceAsset asset{"split-b-1", "tile 1.png", "/a/t1.png", "data:image/png;base64,AA", "split",
                       "2026-12-16 18:00:00", "pending", ""};
  // append_reference_asset_members adds neither braces nor a trailing comma. The caller opens the
  // object, puts a comma before its own keys and closes it.
  std::string out = "{";
  append_reference_asset_members(out, asset);
  out += R"(,"row":0,"col":1})";
  EXPECT_EQ(out,
            R"({"id":"split-b-1","name":"tile 1.png","localPath":"/a/t1.png","thumbnail":"data:image/png;base64,AA",)"
            R"("source":"split","importedAt":"2026-12-16 18:00:00","analysisStatus":"pending","analysis":"",)"
            R"("row":0,"col":1})");
  // The reply item reads back as the record, its own members skipped.
  Result<ReferenceAsset> back = read_text<ReferenceAsset>(out);
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_TRUE(*back == asset);
}

// Lists stand alone as command arguments and replies.
TEST(RecordLists, ArgumentsAndReplies) {
  // The list is first parsed to a generic value and then read into records, so this covers the
  // path that starts from a parsed value, not from text.
  Result<json::Value> arg = json::parse_text(R"([{"id":"1","name":"a"},{"id":"2","name":"b","tags":["t"]}])");
  ASSERT_TRUE(arg.ok());
  Result<std::vector<StandardRecord>> standards = read_value<std::vector<StandardRecord>>(*arg);
  ASSERT_TRUE(standards.ok()) << standards.message();
  // The size must be certain before element 1 is accessed below.
  ASSERT_EQ(standards->size(), 2u);
  EXPECT_EQ((*standards)[1].tags, std::vector<std::string>{"t"});

  // A default-constructed value is null, and a null list is refused, not read as empty.
  Result<std::vector<StandardRecord>> not_a_list = read_value<std::vector<StandardRecord>>(json::Value());
  ASSERT_FALSE(not_a_list.ok());
  EXPECT_EQ(not_a_list.message(), "invalid type: null, expected a sequence");
  // One bad element fails the whole list, so the good first record is not returned by itself. The
  // message is that of the element and doesn't say which position it came from.
  Result<std::vector<StandardRecord>> one_bad =
      read_value<std::vector<StandardRecord>>(*json::parse_text(R"([{"id":"1","name":"a"},{"id":"2"}])"));
  ASSERT_FALSE(one_bad.ok());
  EXPECT_EQ(one_bad.message(), "missing field `name`");

  // One entry has no `error` and the other has one, so the output shows the key left out in the
  // first and written in the second.
  std::vector<EagleFileDelivery> reply = {{"/o/1.png", DeliveryStatus::kSucceeded, std::nullopt},
                                          {"/o/2.png", DeliveryStatus::kUnknown, "timed out"}};
  EXPECT_EQ(write_compact(reply), R"([{"localPath":"/o/1.png","status":"succeeded"},)"
                                  R"({"localPath":"/o/2.png","status":"unknown","error":"timed out"}])");
  // The function gives the same words that are used in the JSON, without quotes.
  EXPECT_EQ(delivery_status_word(DeliveryStatus::kNotRequested), "not_requested");
  EXPECT_EQ(delivery_status_word(DeliveryStatus::kFailed), "failed");
}

// The written form has six keys. The inputs mostly give five, and `pausedNotificationShown` is
// then added as false, so records stored without that key still load.
const std::string kRetry =
    R"({"taskId":"t","attempts":2,"nextRetryAt":5,"paused":false,"error":"e","pausedNotificationShown":false})";

// The first five members are required, and the error for several missing ones names the earliest:
// without `taskId` and `paused` it is `taskId`. An empty `error` is accepted, but a null one is
// not.
TEST(StoredDownloadRetry, Rows) {
  // The two counters have different widths: `attempts` ends at 4294967295, while `nextRetryAt`
  // goes up to 18446744073709551615. Both need integer notation, so 3.0 and 1e3 are refused as
  // floating point. Five array elements are enough because the sixth defaults, four stop at
  // `error`, and seven are too many.
  check_rows<StoredDownloadRetry>({
      {"five keys", R"({"taskId":"t","attempts":2,"nextRetryAt":5,"paused":false,"error":"e"})", kRetry},
      {"missing error", R"({"taskId":"t","attempts":2,"nextRetryAt":5,"paused":false})", "!missing field `error`"},
      {"error null", R"({"taskId":"t","attempts":2,"nextRetryAt":5,"paused":false,"error":null})",
       "!invalid type: null, expected a string"},
      {"missing taskId and paused", R"({"attempts":2,"nextRetryAt":5,"error":"e"})", "!missing field `taskId`"},
      {"attempts max", R"({"taskId":"t","attempts":4294967295,"nextRetryAt":5,"paused":false,"error":"e"})",
       R"({"taskId":"t","attempts":4294967295,"nextRetryAt":5,"paused":false,"error":"e","pausedNotificationShown":false})"},
      {"attempts above", R"({"taskId":"t","attempts":4294967296,"nextRetryAt":5,"paused":false,"error":"e"})",
       "!invalid value: integer `4294967296`, expected u32"},
      {"attempts negative", R"({"taskId":"t","attempts":-1,"nextRetryAt":5,"paused":false,"error":"e"})",
       "!invalid value: integer `-1`, expected u32"},
      {"attempts text", R"({"taskId":"t","attempts":"2","nextRetryAt":5,"paused":false,"error":"e"})",
       "!invalid type: string \"2\", expected u32"},
      {"attempts decimal", R"({"taskId":"t","attempts":3.0,"nextRetryAt":5,"paused":false,"error":"e"})",
       "!invalid type: floating point `3.0`, expected u32"},
      {"nextRetryAt max", R"({"taskId":"t","attempts":0,"nextRetryAt":18446744073709551615,"paused":true,"error":""})",
       R"({"taskId":"t","attempts":0,"nextRetryAt":18446744073709551615,"paused":true,"error":"",)"
       R"("pausedNotificationShown":false})"},
      {"nextRetryAt exponent", R"({"taskId":"t","attempts":0,"nextRetryAt":1e3,"paused":true,"error":""})",
       "!invalid type: floating point `1000.0`, expected u64"},
      {"unknown key", R"({"taskId":"t","attempts":2,"nextRetryAt":5,"paused":false,"error":"e","busy":3})", kRetry},
      {"array of five", R"(["t",2,5,false,"e"])", kRetry},
      {"array of four", R"(["t",2,5,false])", "!invalid length 4, expected struct StoredDownloadRetry with 6 elements"},
      {"array of seven", R"(["t",2,5,false,"e",false,1])", "!trailing characters",
       "!invalid length 7, expected fewer elements in array"},
      {"null", "null", "!invalid type: null, expected struct StoredDownloadRetry"},
  });
}

// All twelve keys as written for a proposal given just its required ones. The five lists and the
// two texts with defaults appear even when empty, unlike `tags` in a standard.
const std::string kProposal =
    R"({"id":"p","sourceHistoryIds":[],"standardName":"s","standardVersion":1,"status":"x","createdAt":"c",)"
    R"("summary":"","additions":[],"removals":[],"selectedAdditions":[],"selectedRemovals":[],"notes":""})";

// `id`, `standardName`, `standardVersion`, `status` and `createdAt` are required.
// `sourceHistoryIds` has a default but sits between them in the array form, so an array has to
// supply it to reach the later ones.
TEST(LearningProposal, Rows) {
  // `["p"]` reports length 2: position 1, `sourceHistoryIds`, can default, and position 2,
  // `standardName`, cannot. Six elements reach `createdAt`, the last required member, and
  // everything after it defaults. A list that is given must be a real list of texts, so both null
  // and `[1]` fail.
  check_rows<LearningProposal>({
      {"five required keys", R"({"id":"p","standardName":"s","standardVersion":1,"status":"x","createdAt":"c"})",
       kProposal},
      {"missing version and status", R"({"id":"p","standardName":"s","createdAt":"c"})",
       "!missing field `standardVersion`"},
      {"version as text", R"({"id":"p","standardName":"s","standardVersion":"1","status":"x","createdAt":"c"})",
       "!invalid type: string \"1\", expected u32"},
      {"additions null",
       R"({"id":"p","standardName":"s","standardVersion":1,"status":"x","createdAt":"c","additions":null})",
       "!invalid type: null, expected a sequence"},
      {"addition number",
       R"({"id":"p","standardName":"s","standardVersion":1,"status":"x","createdAt":"c","additions":[1]})",
       "!invalid type: integer `1`, expected a string"},
      {"array with id only", R"(["p"])", "!invalid length 2, expected struct LearningProposal with 12 elements"},
      {"array of six", R"(["p",[],"s",1,"x","c"])", kProposal},
      {"null", "null", "!invalid type: null, expected struct LearningProposal"},
  });
}

}  // namespace
}  // namespace lumidra::workspace
