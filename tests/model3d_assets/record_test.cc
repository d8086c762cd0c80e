/*
 * Checks the rules for the camera view, the asset context and the saved asset record, working on
 * JSON text and on structs, without touching files. Small helpers splice a fragment into an
 * otherwise valid text, so a table row shows just the part that matters. The record tests cover
 * both directions: what the reader tolerates or refuses, and the exact bytes the writer produces,
 * which must survive being read and written again.
 */
#include "model3d_assets/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace lumidra::model3d {
namespace {

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot stand in a
// function with a result. A text that does not parse marks the test as failed and yields a default
// Value.
json::Value parse(std::string_view text) {
  Result<json::Value> v = json::parse_text(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// Whatever is passed in goes right before the closing brace, so it must start with a comma. The
// 9999.999 sits just under the refused coordinate 10000.
std::string camera(std::string_view extra = "") {
  return std::string(R"({"position":[0,0,9999.999],"target":[0,0,0],"fov":50)") + std::string(extra) + "}";
}

// Starts with a comma for use with camera(). Several numbers are deliberately extreme, such as
// azimuth -180 and 180, elevation -89 and intensity -0.0, and the unchanged text must be accepted.
constexpr std::string_view kLighting =
    R"(,"lighting":{"version":1,"target":[0,0,0],"brightness":1,"ambient":0.5,"followView":true,)"
    R"("basis":[0,0,0,1],"lights":{"key":{"azimuth":-180,"elevation":45,"intensity":1},)"
    R"("fill":{"azimuth":0,"elevation":0,"intensity":-0.0},"rim":{"azimuth":180,"elevation":-89,"intensity":6}}})";

TEST(ParseModel3dView, Table) {
  struct Case {
    std::string camera;
    bool ok;
  };
  std::string lit = camera(kLighting);
  // Replaces the first match only, so "elevation":45 changes the key light. The searched text must
  // occur in lit: otherwise find returns npos and replace throws.
  auto with_lighting = [&](std::string_view from, std::string_view to) {
    std::string s = lit;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Frame sides may differ by a factor of 8 but not 9, and 10000 / 1250 is exactly 8. The basis
  // must have unit length: four times 0.5 squared gives 1, whereas 0.7 squared twice gives 0.98
  // and is refused. A version written 1.0 is not the integer 1. Optional fields may be absent but
  // not null, and without a frame a focal length of 120 is not compared with the angle.
  const Case cases[] = {
      {camera(), true},
      {R"({"position":[0,0,10000],"target":[0,0,0],"fov":50})", false},
      {R"({"position":[0,-10000,0],"target":[0,0,0],"fov":50})", false},
      {R"({"position":[0,0],"target":[0,0,0],"fov":50})", false},
      {R"({"position":[0,0,0],"target":[0,0,0],"fov":1})", true},
      {R"({"position":[0,0,0],"target":[0,0,0],"fov":120})", true},
      {R"({"position":[0,0,0],"target":[0,0,0],"fov":0.999})", false},
      {R"({"position":[0,0,0],"target":[0,0,0],"fov":120.001})", false},
      {camera(R"(,"frame":[1,8])"), true},
      {camera(R"(,"frame":[1,9])"), false},
      {camera(R"(,"frame":[0.5,1])"), false},
      {camera(R"(,"frame":[10000,1250])"), true},
      {camera(R"(,"frame":null)"), false},
      {camera(R"(,"focalLength":24)"), false},
      {camera(R"(,"focalLength":120)"), true},
      {camera(R"(,"keepSubjectSize":null)"), false},
      {camera(R"(,"keepSubjectSize":false)"), true},
      {camera(R"(,"lighting":null)"), false},
      {lit, true},
      {with_lighting(R"("version":1)", R"("version":1.0)"), false},
      {with_lighting("[0,0,0,1]", "[0.5,0.5,0.5,0.5]"), true},
      {with_lighting("[0,0,0,1]", "[0.7,0.7,0,0]"), false},
      {with_lighting(R"("elevation":45)", R"("elevation":90)"), false},
      {with_lighting(R"("lights":{"key":)", R"("lights":{"key":)"), true},
      {R"({"version":3,"position":[0,0,0],"target":[0,0,0],"fov":50})", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_model3d_view(parse(c.camera)).ok(), c.ok) << c.camera;
  EXPECT_EQ(parse_model3d_view(parse("[]")).message(), kViewInvalidMessage);
}

TEST(ParseModel3dView, FieldOfViewFromFocalLength) {
  // [3,2] at 50 mm: landscape gate, aspect 1.5, h = 24.
  double fov = 2 * std::atan(24.0 / 100) * 57.29577951308232;
  // The angle follows from 2 * atan(h / (2 * 50)), converted to degrees, where h is the height
  // used on a 36 by 24 gate. For [3,2] that is 36 / 1.5 = 24, about 26.99 degrees.
  auto cam = [](double fov_deg, std::string_view frame) {
    return R"({"position":[0,0,1],"target":[0,0,0],"fov":)" + json::format_f64(fov_deg) + R"(,"frame":)" +
           std::string(frame) + R"(,"focalLength":50})";
  };
  EXPECT_TRUE(parse_model3d_view(parse(cam(fov, "[3,2]"))).ok());
  // An error of 0.0002 degrees is already too much, so the formatted number has to keep its
  // digits.
  EXPECT_FALSE(parse_model3d_view(parse(cam(fov + 0.0002, "[3,2]"))).ok());
  // A frame wider than 3:2 keeps the width of 36, so h = 36 * 9 / 16 = 20.25.
  EXPECT_TRUE(parse_model3d_view(parse(cam(2 * std::atan(20.25 / 100) * 57.29577951308232, "[16,9]"))).ok());
  // Portrait frames turn the gate upright. Both [2,3] and the narrower [1,2] use the full height
  // of 36.
  EXPECT_TRUE(parse_model3d_view(parse(cam(2 * std::atan(36.0 / 100) * 57.29577951308232, "[2,3]"))).ok());
  EXPECT_TRUE(parse_model3d_view(parse(cam(2 * std::atan(36.0 / 100) * 57.29577951308232, "[1,2]"))).ok());
}

TEST(ParseModel3dView, SizeLimitIsExact) {
  std::string base = camera(R"(,"pad":"")");
  // Filling the empty pad string up to 8192 works because the text has no spaces to lose; the
  // assertion below confirms that its compact form has the same length.
  std::string pad(8192 - base.size(), 'x');
  std::string at = camera(R"(,"pad":")" + pad + "\"");
  ASSERT_EQ(json::to_compact(parse(at)).size(), 8192u);
  EXPECT_TRUE(parse_model3d_view(parse(at)).ok());
  EXPECT_FALSE(parse_model3d_view(parse(camera(R"(,"pad":")" + pad + "x\""))).ok());
}

TEST(ValidateAssetContext, Rules) {
  // Each call changes a fresh context, so one rule's value cannot leak into the next check.
  auto ctx = [](auto mutate) {
    AssetContext c;
    mutate(c);
    return validate_asset_context(c).ok();
  };
  EXPECT_TRUE(validate_asset_context(std::nullopt).ok());
  EXPECT_TRUE(ctx([](AssetContext& c) { c.jobId = "{67E55044-10B1-426F-9247-BB680E5FE0C8}"; }));
  EXPECT_TRUE(ctx([](AssetContext& c) { c.jobId = "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"; }));
  // An id that is present must be a UUID, so an empty one is refused, whereas an empty modelName
  // is allowed.
  EXPECT_FALSE(ctx([](AssetContext& c) { c.jobId = ""; }));
  EXPECT_FALSE(ctx([](AssetContext& c) { c.sourceAssetId = "nope"; }));
  EXPECT_TRUE(ctx([](AssetContext& c) { c.modelName = ""; }));
  EXPECT_TRUE(ctx([](AssetContext& c) { c.referencePaths.assign(6, "a"); }));
  EXPECT_FALSE(ctx([](AssetContext& c) { c.referencePaths.assign(7, "a"); }));
  EXPECT_TRUE(ctx([](AssetContext& c) { c.referencePaths = {std::string(2048, 'a')}; }));
  EXPECT_FALSE(ctx([](AssetContext& c) { c.referencePaths = {std::string(2049, 'a')}; }));
  // The path limit counts bytes: 700 characters of 3 UTF-8 bytes each make 2100, over the 2048
  // allowed.
  EXPECT_FALSE(ctx([](AssetContext& c) {
    std::string s;
    for (int i = 0; i < 700; ++i) s += "图";
    c.referencePaths = {s};
  }));
  EXPECT_FALSE(ctx([](AssetContext& c) { c.surfaceQuality = "Standard"; }));
  EXPECT_TRUE(ctx([](AssetContext& c) { c.surfaceQuality = "fine"; }));
  EXPECT_FALSE(ctx([](AssetContext& c) { c.processingVersion = 2; }));
  EXPECT_TRUE(ctx([](AssetContext& c) { c.normalRepair = false; }));
  AssetContext bad;
  bad.processingVersion = 0;
  EXPECT_EQ(validate_asset_context(bad).message(), kContextInvalidMessage);
}

// Left without a closing brace so that tests can append fields. It holds the five required fields
// in the writer's order, which lets the writer test reuse it as expected output.
constexpr std::string_view kRecordHead =
    R"({"id":"a","name":"n","localPath":"/m.glb","previewPath":"","recipePath":"")";

TEST(SavedAssetRecord, ReaderRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  auto rec = [](std::string_view tail) { return std::string(kRecordHead) + std::string(tail) + "}"; };
  // createdAt accepts integers up to 2^64 - 1 but not 1e3, although that equals 1000. Repeating a
  // known key is an error, while unknown keys at the top level are ignored even when repeated;
  // inside context an unknown key is refused. The context may also be an array of its eight values
  // in the writer's order. 4294967296 is 2^32, one too many for 32 bits.
  const Case cases[] = {
      {rec(""), true},
      {rec(R"(,"createdAt":18446744073709551615)"), true},
      {rec(R"(,"createdAt":-1)"), false},
      {rec(R"(,"createdAt":1.5)"), false},
      {rec(R"(,"createdAt":1e3)"), false},
      {rec(R"(,"createdAt":null)"), false},
      {rec(R"(,"context":null,"camera":null)"), true},
      {rec(R"(,"context":{"jobId":null,"normalRepair":true})"), true},
      {rec(R"(,"context":{"other":1})"), false},
      {rec(R"(,"context":{"jobId":"a","jobId":"b"})"), false},
      {rec(R"(,"context":{"referencePaths":null})"), false},
      {rec(R"(,"context":{"processingVersion":4294967296})"), false},
      {rec(R"(,"context":[null,null,"m",["/r.png"],null,"fine",1,false])"), true},
      {rec(R"(,"extra":{"x":1},"extra":2)"), true},
      {rec(R"(,"id":"b")"), false},
      {R"({"id":"a","name":"n","localPath":"/m.glb","previewPath":""})", false},
      {"[" + rec("") + "]", false},
      {rec("") + " \n", true},
      {rec("") + " x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_saved_asset(c.text).ok(), c.ok) << c.text;
}

TEST(SavedAssetRecord, WriterOrderAndRoundTrip) {
  Result<SavedAsset> r = read_saved_asset(std::string(kRecordHead) + R"(,"extra":1,"context":null})");
  ASSERT_TRUE(r.ok());
  // The unknown field is dropped, the missing createdAt becomes 0 and a null context is written
  // out, but an absent camera leaves no key.
  EXPECT_EQ(write_saved_asset(*r), std::string(kRecordHead) + R"(,"createdAt":0,"context":null})");

  SavedAsset s = *r;
  s.createdAt = 7;
  s.name = "引号\"\\";
  AssetContext c;
  c.jobId = "{67E55044-10B1-426F-9247-BB680E5FE0C8}";
  c.processingVersion = 1;
  s.context = c;
  // The keys are given out of order on purpose: the camera is written with sorted keys, unlike the
  // record's own fields, which keep a fixed order.
  s.camera = parse(R"({"target":[0,0,0],"fov":50,"position":[1,2,3]})");
  std::string text = write_saved_asset(s);
  EXPECT_EQ(text,
            R"({"id":"a","name":"引号\"\\","localPath":"/m.glb","previewPath":"","recipePath":"","createdAt":7,)"
            R"("context":{"jobId":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","modelId":null,"modelName":null,)"
            R"("referencePaths":[],"sourceAssetId":null,"surfaceQuality":null,"processingVersion":1,)"
            R"("normalRepair":null},"camera":{"fov":50,"position":[1,2,3],"target":[0,0,0]}})");
  Result<SavedAsset> again = read_saved_asset(text);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(write_saved_asset(*again), text);
  EXPECT_EQ(model3d_asset_json(s.asset()),
            R"({"id":"a","name":"引号\"\\","localPath":"/m.glb","previewPath":"","recipePath":""})");
}

TEST(ReadAssetContext, Argument) {
  // A JSON null is a successful read of no context, which differs from the failures below for a
  // misspelled key or an array that is too short.
  EXPECT_FALSE(read_asset_context(parse("null"))->has_value());
  EXPECT_TRUE(read_asset_context(parse(R"({"modelName":"x"})"))->has_value());
  EXPECT_FALSE(read_asset_context(parse(R"({"modelname":"x"})")).ok());
  EXPECT_FALSE(read_asset_context(parse("[1]")).ok());
}

}  // namespace
}  // namespace lumidra::model3d
