/*
 * Maps the white-model records to and from JSON and judges the values they carry. Reading has two
 * layers: the field tables give the typed form, and a separate pass over the raw JSON refuses
 * context names that the tables would let through. Value rules are a third step that reading does
 * not run, so a caller must apply `validate_asset_context` and `parse_model3d_view` itself. The
 * camera stays a raw JSON value throughout, which is why its checks look members up by name.
 */
#include "model3d_assets/record.h"

#include <array>
#include <cmath>

#include "common/utf8.h"
#include "common/uuid.h"

namespace lumidra::model3d {

const json::Table<Model3dAsset>& json_table(const Model3dAsset*) {
  static const json::Table<Model3dAsset> table("Model3dAsset", {
      json::field<&Model3dAsset::id>("id").required(),
      json::field<&Model3dAsset::name>("name").required(),
      json::field<&Model3dAsset::localPath>("localPath").required(),
      json::field<&Model3dAsset::previewPath>("previewPath").required(),
      json::field<&Model3dAsset::recipePath>("recipePath").required(),
  });
  return table;
}

const json::Table<AssetContext>& json_table(const AssetContext*) {
  static const json::Table<AssetContext> table("AssetContext", {
      json::field<&AssetContext::jobId>("jobId"),
      json::field<&AssetContext::modelId>("modelId"),
      json::field<&AssetContext::modelName>("modelName"),
      json::field<&AssetContext::referencePaths>("referencePaths"),
      json::field<&AssetContext::sourceAssetId>("sourceAssetId"),
      json::field<&AssetContext::surfaceQuality>("surfaceQuality"),
      json::field<&AssetContext::processingVersion>("processingVersion"),
      json::field<&AssetContext::normalRepair>("normalRepair"),
  });
  return table;
}

const json::Table<SavedAsset>& json_table(const SavedAsset*) {
  static const json::Table<SavedAsset> table("SavedAsset", {
      json::field<&SavedAsset::id>("id").required(),
      json::field<&SavedAsset::name>("name").required(),
      json::field<&SavedAsset::localPath>("localPath").required(),
      json::field<&SavedAsset::previewPath>("previewPath").required(),
      json::field<&SavedAsset::recipePath>("recipePath").required(),
      json::field<&SavedAsset::createdAt>("createdAt"),
      json::field<&SavedAsset::context>("context"),
      json::field<&SavedAsset::camera>("camera").omit_absent(),
  });
  return table;
}

namespace {

// Keep these names in step with the `AssetContext` table above: a field added there but not here
// would be refused as unknown by both context readers.
constexpr std::array<std::string_view, 8> kContextNames = {
    "jobId", "modelId", "modelName", "referencePaths", "sourceAssetId", "surfaceQuality", "processingVersion",
    "normalRepair"};

// The table reader passes unknown members over; the context refuses them.
Status check_context_names(const json::Value& v) {
  // Anything but an object passes here, because it has no member names to check; the typed read
  // decides whether its shape is acceptable.
  if (!v.is_object()) return ok_status();
  for (const json::Member& m : v.members()) {
    bool known = false;
    for (std::string_view n : kContextNames) known = known || m.key() == n;
    if (!known) return make_error("unknown field `" + std::string(m.key()) + "`");
  }
  return ok_status();
}

// A missing member counts as a failure, so optional members must be tested for null before the
// call. Both bounds are inclusive.
bool finite_in(const json::Value* v, double lo, double hi) {
  if (v == nullptr || !v->is_number()) return false;
  double d = *v->get_f64();
  return std::isfinite(d) && d >= lo && d <= hi;
}

bool vec3(const json::Value* v) {
  if (v == nullptr || !v->is_array() || v->size() != 3) return false;
  for (const json::Value& x : v->items())
    if (!finite_in(&x, -9999.999, 9999.999)) return false;
  return true;
}

bool is_bool(const json::Value* v) { return v != nullptr && v->is_bool(); }

bool lighting_ok(const json::Value& l) {
  if (!l.is_object()) return false;
  const json::Value* version = l.find("version");
  if (version == nullptr || !version->is_u64() || version->as_u64() != 1) return false;
  if (!vec3(l.find("target"))) return false;
  if (!finite_in(l.find("brightness"), 0.1, 3)) return false;
  if (!finite_in(l.find("ambient"), 0, 2)) return false;
  if (!is_bool(l.find("followView"))) return false;
  // Four numbers whose squares must sum to 1 within 1e-4, that is, a unit-length vector. For
  // example 0.5, 0.5, 0.5, 0.5 sums to exactly 1 and passes, while 0.7, 0, 0, 0.7 sums to 0.98 and
  // is refused.
  const json::Value* basis = l.find("basis");
  if (basis == nullptr || !basis->is_array() || basis->size() != 4) return false;
  double s = 0;
  for (const json::Value& b : basis->items()) {
    if (!finite_in(&b, -1, 1)) return false;
    double d = *b.get_f64();
    s = s + d * d;
  }
  if (std::fabs(s - 1) > 1e-4) return false;
  const json::Value* lights = l.find("lights");
  // All three lights are required; other members of `lights` are ignored here and bounded only by
  // the size limit in `view_ok`.
  for (std::string_view name : {"key", "fill", "rim"}) {
    if (lights == nullptr || !lights->is_object()) return false;
    const json::Value* one = lights->find(name);
    if (one == nullptr || !one->is_object()) return false;
    if (!finite_in(one->find("azimuth"), -180, 180)) return false;
    if (!finite_in(one->find("elevation"), -89, 89)) return false;
    if (!finite_in(one->find("intensity"), 0, 6)) return false;
  }
  return true;
}

bool view_ok(const json::Value& c) {
  if (!c.is_object()) return false;
  if (!vec3(c.find("position")) || !vec3(c.find("target"))) return false;
  if (!finite_in(c.find("fov"), 1, 120)) return false;
  // Both members are optional. A focal length without a frame is only range-checked, since the
  // expected field of view cannot be worked out without an aspect ratio.
  const json::Value* frame = c.find("frame");
  const json::Value* focal = c.find("focalLength");
  if (frame != nullptr) {
    if (!frame->is_array() || frame->size() != 2) return false;
    if (!finite_in(frame->at(0), 1, 10000) || !finite_in(frame->at(1), 1, 10000)) return false;
    // Both sides are at least 1 by now, so the division cannot meet a zero.
    const double aspect = *frame->at(0)->get_f64() / *frame->at(1)->get_f64();
    if (aspect < 0.125 || aspect > 8) return false;
    if (focal != nullptr) {
      if (!finite_in(focal, 25, 120)) return false;
      const double f = *focal->get_f64();
      // The focal length must agree with `fov`, taken as a vertical angle in degrees on a 36 by 24
      // area, turned upright for portrait frames. A frame wider than that area keeps its full
      // width and loses height. For 1600 by 900 the aspect is 1.778, above 1.5, so `h` is 36 /
      // 1.778 = 20.25; a focal length of 50 then expects about 22.895 degrees. A square frame has
      // aspect 1, below 1.5, and keeps the full 24.
      const double gw = aspect >= 1 ? 36 : 24;
      const double gh = aspect >= 1 ? 24 : 36;
      const double h = aspect >= gw / gh ? gw / aspect : gh;
      const double expected = 2 * std::atan(h / (2 * f)) * 57.29577951308232;
      if (std::fabs(expected - *c.find("fov")->get_f64()) > 1e-4) return false;
    }
  } else if (focal != nullptr && !finite_in(focal, 25, 120)) {
    return false;
  }
  if (const json::Value* keep = c.find("keepSubjectSize"); keep != nullptr && !keep->is_bool()) return false;
  if (const json::Value* l = c.find("lighting"); l != nullptr && !lighting_ok(*l)) return false;
  // Unknown members are not refused above, so this limit on the compact text, in bytes, is what
  // bounds them.
  return json::to_compact(c).size() <= 8192;
}

}  // namespace

bool is_any_uuid_text(std::string_view text) { return Uuid::parse(text).has_value(); }

// The first failing rule ends the check, and every failure gives the same message. The model name
// is limited in characters, the reference paths in bytes. Whether those paths exist is not asked
// here; `open_asset_record` resolves them when a record is read.
Status validate_asset_context(const std::optional<AssetContext>& context) {
  auto bad = [] { return make_error(std::string(kContextInvalidMessage)); };
  if (!context) return ok_status();
  const AssetContext& c = *context;
  if (c.jobId && !is_any_uuid_text(*c.jobId)) return bad();
  if (c.modelId && !is_any_uuid_text(*c.modelId)) return bad();
  if (c.modelName && utf8_char_count(*c.modelName) > 200) return bad();
  if (c.referencePaths.size() > 6) return bad();
  for (const std::string& p : c.referencePaths)
    if (p.size() > 2048) return bad();
  if (c.sourceAssetId && !is_any_uuid_text(*c.sourceAssetId)) return bad();
  if (c.surfaceQuality && *c.surfaceQuality != "standard" && *c.surfaceQuality != "fine") return bad();
  if (c.processingVersion && *c.processingVersion != 1) return bad();
  return ok_status();
}

Status parse_model3d_view(const json::Value& camera) {
  if (!view_ok(camera)) return make_error(std::string(kViewInvalidMessage));
  return ok_status();
}

// The text is parsed a second time only when a context is present, because the typed record no
// longer shows which names the JSON had. Success means that the shape is right, not that the ids,
// limits or camera values are valid.
Result<SavedAsset> read_saved_asset(std::string_view bytes) {
  LUMIDRA_TRY(SavedAsset record, json::read_bytes<SavedAsset>(bytes));
  if (record.context) {
    // The typed read has already proved the text sound; this pass only sees
    // which names the context carried.
    LUMIDRA_TRY(json::Value whole, json::parse_bytes(bytes));
    LUMIDRA_CHECK(check_context_names(whole["context"]));
  }
  return record;
}

std::string write_saved_asset(const SavedAsset& record) { return json::write(record); }

Result<std::optional<AssetContext>> read_asset_context(const json::Value& value) {
  if (value.is_null()) return std::optional<AssetContext>{};
  // Names are checked before the typed read, which would silently pass over an unknown member.
  LUMIDRA_CHECK(check_context_names(value));
  LUMIDRA_TRY(AssetContext context, json::read_value<AssetContext>(value));
  return std::optional<AssetContext>(std::move(context));
}

// Goes through text so that the field table stays the single description of the JSON form. If the
// text cannot be parsed back, the result is a default JSON value rather than an error.
json::Value asset_context_value(const AssetContext& context) {
  Result<json::Value> v = json::parse_text(json::write(context));
  return v.ok() ? std::move(v).value() : json::Value();
}

std::string model3d_asset_json(const Model3dAsset& asset) { return json::write(asset); }

}  // namespace lumidra::model3d
