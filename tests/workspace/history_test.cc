// History records: required keys, defaults, nested results and deliveries, and
// the request snapshot that never fails the record.

#include <string>
#include <vector>

#include "workspace/rows.h"

namespace lumidra::workspace {
namespace {

using testing::check_rows;
using testing::Row;

// The seven members a record can't do without, kept free of braces so that a test can append more
// before closing the object. `written` spells out the same values, so a change here must be made
// there too, and in the rows that repeat these keys by hand to alter one of them.
const std::string kRequired =
    R"("id":"h","createdAt":"c","prompt":"p","aspect":"1:1","status":"done","standardName":"s","standardVersion":1)";

// `more` is pasted in raw and must bring its own leading comma. It may repeat a key from
// kRequired, which is how the repeated `status` row gets its input.
std::string record(const std::string& more = "") { return "{" + kRequired + more + "}"; }

// The minimal record written back: 23 keys, `video` and `delivery` null.
std::string written(const std::string& eagle_state = "pending", const std::string& tail = "") {
  // The key order matters, since rows expect this exact text. `eagle_state` goes between quotes
  // unescaped, and `tail` needs a leading comma. An absent `generation` is left out altogether,
  // while an absent `video` or `delivery` is written as null.
  return R"({"id":"h","createdAt":"c","prompt":"p","brief":"","aspect":"1:1","results":[],"status":"done",)"
         R"("excellent":false,"standardName":"s","standardVersion":1,"eagleState":")" +
         eagle_state +
         R"(","learningState":"","reversePrompt":"","learningSummary":"","learnedRules":[],"durationMs":0,)"
         R"("sourceTaskId":"","projectId":"","standardId":"","downloadError":"","mediaType":"","video":null,)"
         R"("delivery":null)" +
         tail + "}";
}

std::string written_with_version(const std::string& version) {
  std::string s = written();
  // 19 is the length of the searched text: 17 for the quoted key, one for the colon, one for the
  // digit. `version` is pasted as text, so 4294967295 arrives digit for digit. If `written`
  // stopped containing the text, find would return npos and replace would throw.
  s.replace(s.find(R"("standardVersion":1)"), 19, R"("standardVersion":)" + version);
  return s;
}

TEST(HistoryRecord, Rows) {
  // What remains of a snapshot given only `prompt`, `model` and an unknown `extra`: the keys come
  // out in written order, missing ones get defaults and `extra` is dropped.
  const std::string snapshot =
      R"("generation":{"model":"m","prompt":"p","brief":"","negative":"","aspect":"","resolution":"",)"
      R"("standardName":"","standardVersion":0})";
  std::string with_video = written();
  // Swaps the 12 characters of `"video":null` for an object, giving the outcome where a later
  // `video` replaces an earlier null.
  with_video.replace(with_video.find(R"("video":null)"), 12, R"("video":{"url":"","localPath":""})");
  // A leading `!` marks an expected error; a fourth column gives the outcome where sources
  // disagree, as with repeated keys. A `generation` of the wrong shape is dropped, but broken
  // syntax inside it still fails the record. In arrays, the reported length is the position of the
  // first missing element without a default: `["h","c","p"]` lacks `brief` at 3, which defaults,
  // then `aspect` at 4, hence "invalid length 4".
  check_rows<HistoryRecord>({
      {"seven required keys", record(), written()},
      {"empty eagleState stays empty", record(R"(,"eagleState":"")"), written("")},
      {"generation null", record(R"(,"generation":null)"), written()},
      {"generation number", record(R"(,"generation":5)"), written()},
      {"generation empty object", record(R"(,"generation":{})"), written()},
      {"generation without text model", record(R"(,"generation":{"model":1,"prompt":"p"})"), written()},
      {"generation kept", record(R"(,"generation":{"prompt":"p","model":"m","extra":[1,{"x":2}]})"),
       written("pending", "," + snapshot)},
      {"generation not well-formed", record(R"(,"generation":{"model":tru})"), "!expected ident", "-"},
      {"generation repeated", record(R"(,"generation":null,"generation":null)"), "!duplicate field `generation`",
       written()},
      {"video repeated after null", record(R"(,"video":null,"video":{"url":"","localPath":""})"),
       "!duplicate field `video`", with_video},
      {"video and delivery null", record(R"(,"video":null,"delivery":null)"), written()},
      {"sourceTaskId null", record(R"(,"sourceTaskId":null)"), "!invalid type: null, expected a string"},
      {"standardVersion max", R"({"id":"h","createdAt":"c","prompt":"p","aspect":"1:1","status":"done",)"
                              R"("standardName":"s","standardVersion":4294967295})",
       written_with_version("4294967295")},
      {"standardVersion above", R"({"id":"h","createdAt":"c","prompt":"p","aspect":"1:1","status":"done",)"
                                R"("standardName":"s","standardVersion":4294967296})",
       "!invalid value: integer `4294967296`, expected u32"},
      {"standardVersion whole float", R"({"id":"h","createdAt":"c","prompt":"p","aspect":"1:1","status":"done",)"
                                      R"("standardName":"s","standardVersion":1.0})",
       "!invalid type: floating point `1.0`, expected u32"},
      {"durationMs negative", record(R"(,"durationMs":-1)"), "!invalid value: integer `-1`, expected u64"},
      {"durationMs fraction", record(R"(,"durationMs":2.5)"), "!invalid type: floating point `2.5`, expected u64"},
      {"excellent null", record(R"(,"excellent":null)"), "!invalid type: null, expected a boolean"},
      {"excellent one", record(R"(,"excellent":1)"), "!invalid type: integer `1`, expected a boolean"},
      {"excellent text", record(R"(,"excellent":"true")"), "!invalid type: string \"true\", expected a boolean"},
      {"createdAt number", R"({"id":"h","createdAt":5})", "!invalid type: integer `5`, expected a string"},
      {"malformed result", record(R"(,"results":[{"index":0,"url":"u","localPath":"p"},{"index":1}])"),
       "!missing field `url`"},
      {"results null", record(R"(,"results":null)"), "!invalid type: null, expected a sequence"},
      {"video without url", record(R"(,"video":{"localPath":"p"})"), "!missing field `url`"},
      {"video as text", record(R"(,"video":"v")"), "!invalid type: string \"v\", expected struct StoredVideoResult"},
      {"delivery as number", record(R"(,"delivery":5)"), "!invalid type: integer `5`, expected struct DeliveryRecord"},
      {"repeated status", record(R"(,"status":"done")"), "!duplicate field `status`", written()},
      {"createdAt in other case", R"({"id":"h","CreatedAt":"c","prompt":"p","aspect":"1:1","status":"done",)"
                                  R"("standardName":"s","standardVersion":1})",
       "!missing field `createdAt`"},
      {"required keys in order", R"({"standardVersion":1,"id":"h"})", "!missing field `createdAt`"},
      {"array of ten", R"(["h","c","p","","1:1",[],"done",false,"s",1])", written()},
      {"array of nine", R"(["h","c","p","","1:1",[],"done",false,"s"])",
       "!invalid length 9, expected struct HistoryRecord with 24 elements"},
      {"array of three", R"(["h","c","p"])", "!invalid length 4, expected struct HistoryRecord with 24 elements"},
      {"array of 25",
       R"(["h","c","p","","1:1",[],"done",false,"s",1,"pending","","","",[],0,"","","","","",null,null,null,1])",
       "!trailing characters", "!invalid length 25, expected fewer elements in array"},
      {"not a record", R"("h")", "!invalid type: string \"h\", expected struct HistoryRecord"},
  });
}

TEST(HistoryRecord, FullRecordRoundTrips) {
  // Already compact and in written key order, with optional members present, so reading and
  // writing must give back the same bytes. The raw literal keeps `\n` and `\"` as JSON escapes,
  // while the Chinese text must stay unescaped. The `durationMs` value is the largest 64-bit
  // unsigned number, which a double could not hold exactly.
  const std::string full =
      R"({"id":"h","createdAt":"2026-01-02T03:04:05.678Z","prompt":"产品\n\"特写\"","brief":"b","aspect":"16:9",)"
      R"("results":[{"index":0,"url":"https://x/0.png","localPath":"/o/0.png"}],"status":"failed","excellent":true,)"
      R"("standardName":"s","standardVersion":3,"eagleState":"saved","learningState":"l","reversePrompt":"r",)"
      R"("learningSummary":"ls","learnedRules":["a","b"],"durationMs":18446744073709551615,"sourceTaskId":"t",)"
      R"("projectId":"pr","standardId":"si","downloadError":"HTTP 404","mediaType":"video",)"
      R"("video":{"url":"u","localPath":"l"},)"
      R"("delivery":{"cloud":{"status":"failed","error":"生成失败"},"download":{"status":"not_requested"},)"
      R"("folder":{"status":"succeeded","paths":["/f/0.png"]},"eagle":{"status":"unknown","error":""},)"
      R"("eagleFiles":[{"localPath":"/o/0.png","status":"unknown","error":"timed out"}]},)"
      R"("generation":{"model":"m","prompt":"p","brief":"","negative":"","aspect":"","resolution":"",)"
      R"("standardName":"","standardVersion":7,"standardId":"si","mediaType":"video","referencePaths":[],)"
      R"("useReferenceImages":false,"standardRules":["r"],"count":1,)"
      R"("videoParameters":{"method":"text","durationSeconds":-1,"generateAudio":true,"catalogMode":""}}})";
  // The same string serves as input and expectation, so a dropped member, a changed order or a
  // lost digit shows up as a difference.
  check_rows<HistoryRecord>({{"every field", full, full}});
}

}  // namespace
}  // namespace lumidra::workspace
