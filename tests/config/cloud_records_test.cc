/*
 * Checks how cloud capability and catalogue records are read from JSON text and written back.
 * Helpers turn a read into one string so a table row can state the whole expected result, and
 * small builders splice a model or a key into an otherwise minimal catalogue. Wrong types and
 * repeated fields fail the read, while unknown keys are skipped. In the catalogue table, a row
 * that reads well is written and read again and must come back equal.
 */
#include "config/cloud_records.h"

#include <string>

#include <gtest/gtest.h>

#include "json/value.h"

namespace lumidra::config {
namespace {

// The written form of what was read, or "error".
std::string caps(std::string_view text) {
  // A failed read gives the bare word error, which no written record can equal since those start
  // with a brace, so one comparison covers both outcomes.
  auto read = read_cloud_capabilities(text);
  return read.ok() ? json::write(*read) : "error";
}

std::string catalog(std::string_view text) {
  auto read = read_cloud_catalog(text);
  return read.ok() ? json::write(*read) : "error";
}

// Written records name all seven flags in this order, whatever the input held. The comparison is
// by text, so a changed order breaks the rows.
constexpr const char* kAllFalse =
    R"({"model3d":false,"brainPrompt":false,"visionDescribe":false,"imageGenerate":false,)"
    R"("standardsAssistant":false,"multimodalPromptAuthor":false,"dynamicVideoBilling":false})";

TEST(CloudCapabilitiesTest, ReadingRules) {
  struct Case {
    const char* input;
    const char* written;  // "error" when the read fails
  };
  // A snake_case alias and its camelCase name are one field, so giving both fails even when the
  // values differ. Names match exactly: model_3d and BrainPrompt are unknown and skipped. An array
  // is read by position: [true,false] sets model3d to true and brainPrompt to false and leaves the
  // other five false, while eight values are one too many.
  const Case cases[] = {
      {R"({"brainPrompt":true})",
       R"({"model3d":false,"brainPrompt":true,"visionDescribe":false,"imageGenerate":false,"standardsAssistant":false,"multimodalPromptAuthor":false,"dynamicVideoBilling":false})"},
      {R"({"brain_prompt":true,"brainPrompt":false})", "error"},
      {R"({"model3d":true,"model3d":false})", "error"},
      {R"({"dynamic_video_billing":true})",
       R"({"model3d":false,"brainPrompt":false,"visionDescribe":false,"imageGenerate":false,"standardsAssistant":false,"multimodalPromptAuthor":false,"dynamicVideoBilling":true})"},
      {R"({"model_3d":true,"BrainPrompt":true,"other":{"x":[1]}})", kAllFalse},
      {R"({"imageGenerate":null})", "error"},
      {R"({"imageGenerate":"true"})", "error"},
      {R"({"imageGenerate":1})", "error"},
      {"{}", kAllFalse},
      {"[true,false]",
       R"({"model3d":true,"brainPrompt":false,"visionDescribe":false,"imageGenerate":false,"standardsAssistant":false,"multimodalPromptAuthor":false,"dynamicVideoBilling":false})"},
      {"[true,true,true,true,true,true,true,true]", "error"},
      {R"({"vision_describe":true})",
       R"({"model3d":false,"brainPrompt":false,"visionDescribe":true,"imageGenerate":false,"standardsAssistant":false,"multimodalPromptAuthor":false,"dynamicVideoBilling":false})"},
      {"true", "error"},
      {"\"x\"", "error"},
      {"null", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(caps(c.input), c.written);
  }
}

TEST(CloudCapabilitiesTest, KeyAndAliasInAParsedValueFail) {
  // The parser accepts this text because the two spellings are different keys to it. The clash
  // shows up when the record reader maps both to one field.
  auto value = json::parse_bytes(R"({"brainPrompt":true,"brain_prompt":true})");
  ASSERT_TRUE(value.ok());
  auto read = read_cloud_capabilities_value(*value);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.message().find("brainPrompt"), std::string::npos) << read.message();
}

// Written form of the input {}. It has six flags, without model3d, unlike the capabilities record.
// The text must end in []} because written_with_model cuts exactly those three characters.
constexpr const char* kEmptyCatalog =
    R"({"maintenance":{"enabled":false,"message":""},"flags":{"brainPrompt":false,"visionDescribe":false,)"
    R"("imageGenerate":false,"standardsAssistant":false,"multimodalPromptAuthor":false,"dynamicVideoBilling":false},)"
    R"("models":[]})";

// The text goes between the brackets unchanged, so a comma-separated list of models works too.
std::string with_model(std::string_view model) { return std::string(R"({"models":[)") + std::string(model) + "]}"; }

// The written form of a catalogue holding one model with the given written form.
std::string written_with_model(std::string_view model) {
  std::string out = kEmptyCatalog;
  out.replace(out.size() - 3, 3, "[" + std::string(model) + "]}");
  return out;
}

// Keys missing here, such as billingMode, supportedMethods and maxImageReferences, are optional
// ones that are left out when unset rather than written as null or as an empty list.
constexpr const char* kMinimalModelWritten =
    R"({"id":"m1","name":"Model","shortName":"","description":"","badge":"","purpose":"","adapter":"","mediaType":"",)"
    R"("capabilities":{"aspectRatios":[],"resolutions":[],"durationsSeconds":[],"generationModes":[],)"
    R"("supportsTextToVideo":false,"supportsImageReferences":false,"supportsVideoReferences":false,)"
    R"("supportsAudioReferences":false,"supportsGenerateAudio":false,"supportsUpscale":false},)"
    R"("aspects":[],"imageSizes":[],"prices":[],"status":""})";

std::string minimal_with(std::string_view key, std::string_view value_json) {
  // The key is given bare, but the value must be complete JSON text with its own quotes: status
  // and "x" give {"id":"m1","name":"Model","status":"x"}. Passing id or name would repeat a key
  // and fail the read.
  return with_model(R"({"id":"m1","name":"Model",")" + std::string(key) + "\":" + std::string(value_json) + "}");
}

TEST(CloudCatalogTest, EmptyObjectAndMinimalModel) {
  EXPECT_EQ(catalog("{}"), kEmptyCatalog);
  EXPECT_EQ(catalog(with_model(R"({"id":"m1","name":"Model"})")), written_with_model(kMinimalModelWritten));
  EXPECT_EQ(catalog(with_model(R"(["m1","Model"])")), written_with_model(kMinimalModelWritten));
}

TEST(CloudCatalogTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    std::string must_contain = "";  // in the written form (ok) or the error (failed)
  };
  // One bad model fails the whole catalogue, even with a good one after it. Credits of 1e3 are
  // refused although the value is whole; 9223372036854775808 is one past the i64 maximum, as
  // 2147483648 is for i32. A model has fourteen fields, the thirteen in kMinimalModelWritten plus
  // billingMode, so fifteen values are too many. Aliases depend on the record:
  // dynamic_video_billing is read in the capabilities but skipped in the catalogue flags.
  const Case cases[] = {
      {"model without name", with_model(R"({"id":"a"},{"id":"m1","name":"ok"})"), false, "missing field `name`"},
      {"id in capitals", with_model(R"({"ID":"a","name":"n"})"), false, "missing field `id`"},
      {"snake_case model key skipped", minimal_with("short_name", "\"S\""), true, R"("shortName":"")"},
      {"billingMode null", minimal_with("billingMode", "null"), true},
      {"billingMode present", minimal_with("billingMode", "\"perSecond\""), true, R"("billingMode":"perSecond")"},
      {"capabilities null", minimal_with("capabilities", "null"), false},
      {"models null", R"({"models":null})", false},
      {"flags null", R"({"flags":null})", false},
      {"maintenance null", R"({"maintenance":null})", false},
      {"estimated_credits alias", minimal_with("prices", R"([{"quality":"hd","credits":3,"estimated_credits":5}])"), true,
       R"("prices":[{"quality":"hd","credits":3,"estimatedCredits":5}])"},
      {"estimated credits twice", minimal_with("prices", R"([{"quality":"hd","credits":3,"estimatedCredits":1,"estimated_credits":5}])"),
       false, "duplicate field `estimatedCredits`"},
      {"no estimated credits", minimal_with("prices", R"([{"quality":"hd","credits":3}])"), true, R"("estimatedCredits":0)"},
      {"credits 10.5", minimal_with("prices", R"([{"quality":"hd","credits":10.5}])"), false},
      {"credits as text", minimal_with("prices", R"([{"quality":"hd","credits":"10"}])"), false},
      {"credits 1e3", minimal_with("prices", R"([{"quality":"hd","credits":1e3}])"), false},
      {"credits -3", minimal_with("prices", R"([{"quality":"hd","credits":-3}])"), true, R"("credits":-3)"},
      {"credits beyond i64", minimal_with("prices", R"([{"quality":"hd","credits":9223372036854775808}])"), false},
      {"price positional", minimal_with("prices", R"([["hd",4]])"), true, R"({"quality":"hd","credits":4,"estimatedCredits":0})"},
      {"price too short", minimal_with("prices", R"([["hd"]])"), false},
      {"max references -1", minimal_with("capabilities", R"({"maxImageReferences":-1})"), false},
      {"max references 0", minimal_with("capabilities", R"({"maxImageReferences":0})"), true, R"("maxImageReferences":0)"},
      {"max references null", minimal_with("capabilities", R"({"maxVideoReferences":null})"), true},
      {"durations", minimal_with("capabilities", R"({"durationsSeconds":[5,10]})"), true, R"("durationsSeconds":[5,10])"},
      {"duration beyond i32", minimal_with("capabilities", R"({"durationsSeconds":[2147483648]})"), false},
      {"supported methods empty", minimal_with("capabilities", R"({"supportedMethods":[]})"), true, R"("supportedMethods":[])"},
      {"upscale as text", minimal_with("capabilities", R"({"supportsUpscale":"true"})"), false},
      {"upscale as number", minimal_with("capabilities", R"({"supportsUpscale":1})"), false},
      {"flag alias", R"({"flags":{"brain_prompt":true}})", true, R"("brainPrompt":true)"},
      {"dynamic billing has no alias", R"({"flags":{"dynamic_video_billing":true}})", true, R"("dynamicVideoBilling":false)"},
      {"flag and alias", R"({"flags":{"brainPrompt":true,"brain_prompt":true}})", false, "duplicate field `brainPrompt`"},
      {"unknown keys at every level", R"({"x":{"a":[1,{"b":2}]},"models":[{"id":"m1","name":"Model","y":[[]],"capabilities":{"z":{}}}]})",
       true},
      {"model of one value", with_model(R"(["m1"])"), false, "invalid length"},
      {"model of fifteen values", with_model(R"(["a","b","","","","","","",null,{},[],[],[],"",1])"), false},
      {"repeated model key", with_model(R"({"id":"a","id":"b","name":"n"})"), false, "duplicate field `id`"},
      {"non-ASCII raw", minimal_with("description", R"("中文\u00e9")"), true, "\"description\":\"中文é\""},
      {"null catalogue", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_cloud_catalog(c.input);
    // A mismatch ends the test here, so later rows do not run and the code below can rely on the
    // expected outcome.
    ASSERT_EQ(read.ok(), c.ok) << (read.ok() ? json::write(*read) : read.message());
    std::string text = read.ok() ? json::write(*read) : read.message();
    if (!c.must_contain.empty()) {
      EXPECT_NE(text.find(c.must_contain), std::string::npos) << text;
    }
    if (read.ok()) {
      EXPECT_EQ(text.find("billingMode\":null"), std::string::npos);
      // Written forms read back to the same record.
      auto again = read_cloud_catalog(text);
      ASSERT_TRUE(again.ok()) << again.message();
      EXPECT_EQ(*again, *read);
    }
  }
}

TEST(CloudCatalogTest, CloneIsDeep) {
  auto read = read_cloud_catalog(with_model(R"({"id":"m1","name":"Model","aspects":["1:1"]})"));
  ASSERT_TRUE(read.ok());
  CloudCatalog copy = clone_cloud_catalog(*read);
  // The original keeps its single aspect while the copy has two, so the list inside the model is
  // not shared.
  copy.models[0].aspects.push_back("16:9");
  EXPECT_EQ(read->models[0].aspects.size(), 1u);
  std::string out = "prefix:";
  // The writer appends to out and keeps what is there. rfind with position 0 can match only at the
  // start, which makes it a prefix test.
  write_cloud_catalog(out, *read);
  EXPECT_EQ(out.rfind("prefix:{\"maintenance\"", 0), 0u);
}

}  // namespace
}  // namespace lumidra::config
