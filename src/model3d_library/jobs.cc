/*
 * Checks requests about hosted 3D modelling jobs, sends them to the gateway and exposes them as
 * shell commands. A submission is checked, its images are encoded off the coroutine and their
 * decoded sizes added up, and only then is the JSON body built and posted. Submitting and ending a
 * job go through post_text_service_async, while the lookups and lists are GETs that first obtain a
 * base URL and token from base_and_token. Those GET replies end in read_reply, which turns each
 * kind of failure into the wording its caller supplied.
 */
#include "model3d_library/jobs.h"

#include <memory>

#include "common/utf8.h"
#include "common/uuid.h"
#include "gateway/host_check.h"
#include "gateway/http.h"
#include "gateway/text_service.h"
#include "media/data_url.h"
#include "media/preflight.h"
#include "tasks/submit.h"

namespace lumidra::model3d {

// Stops at the first rule that fails, so the order of the tests decides which message is shown. It
// looks only at the values: whether the image files exist or how large they are is left to the
// submit step.
Status check_submission(const JobSubmission& s) {
  // An absent schema counts as 1, so leaving it out and sending 1 are equally valid here and
  // produce the same body later.
  const std::uint8_t schema = s.recipeSchemaVersion.value_or(1);
  if (schema != 1 && schema != 2) return make_error("不支持此3D配方版本。");
  if (s.pipelineVersion && *s.pipelineVersion != 2) return make_error("不支持此3D任务协议。");
  if (s.analysisJobId && !Uuid::parse(*s.analysisJobId)) return make_error("原结构分析任务编号无效。");
  // An empty optional never equals 2, and any other value was refused above, so from here false
  // means that no pipelineVersion was given.
  const bool v2 = s.pipelineVersion == 2;
  // Without the new protocol, an explicit useDivuv of false still passes and true is refused.
  // submission_body then leaves the key out.
  if (!v2 && (s.useDivuv.value_or(false) || s.analysisJobId)) return make_error("结构分析选项需要新版任务协议。");
  std::optional<Uuid> request = Uuid::parse(s.requestId);
  // Only the request id must be version 4. The analysis and model ids may be any UUID the parser
  // accepts, and an empty modelId counts as not chosen.
  if (!request || request->version() != 4) return make_error("建模请求编号必须为 UUID v4。");
  if (s.modelId && !s.modelId->empty() && !Uuid::parse(*s.modelId)) return make_error("所选建模模型编号无效。");
  // The text limit goes by utf8_char_count, not by bytes: 2000 Chinese characters take about 6000
  // bytes in UTF-8 and still fit. Six images pass and seven are refused.
  if (s.referencePaths.empty() || s.referencePaths.size() > 6 || utf8_char_count(s.instructions) > 2000)
    return make_error("建模需要 1 至 6 张图片，说明最多 2000 字。");
  return ok_status();
}

// Expects a submission that check_submission has accepted and tests nothing again. Optional values
// that are absent are left out of the object instead of being written as null. The image strings
// are moved into the body.
json::Value submission_body(const JobSubmission& s, std::vector<std::string> images) {
  json::Value body = json::Value::object();
  const bool v2 = s.pipelineVersion == 2;
  if (v2 && s.analysisJobId) body.set("analysisJobId", *s.analysisJobId);
  body.set("instructions", s.instructions);
  if (s.modelId && !s.modelId->empty()) body.set("modelId", *s.modelId);
  if (v2) body.set("pipelineVersion", 2);
  // Only schema 2 is written; an explicit 1 is dropped, which makes it identical to an absent
  // value.
  if (s.recipeSchemaVersion == 2) body.set("recipeSchemaVersion", 2);
  json::Value refs = json::Value::array();
  for (std::string& url : images) refs.push_back(std::move(url));
  body.set("referenceImages", std::move(refs));
  body.set("requestId", s.requestId);
  // With the new protocol the flag is always written, an absent one as false. Without it the key
  // does not appear at all.
  if (v2) body.set("useDivuv", s.useDivuv.value_or(false));
  return body;
}

namespace {

// The texts one GET shows for its failures. These are views, so they must point at storage that
// outlives the coroutine holding them; the callers here pass string literals, which last for the
// whole program.
struct GetMessages {
  std::string_view send_failure, bad_body, status_prefix, status_suffix;
};

// Tests in the order transport, status, body completeness, JSON. The status comes before the body
// because the requests ask for a body on success only. A 404 on a job lookup gives "查询建模任务返回 HTTP
// 404，请核对原任务。".
Result<json::Value> read_reply(const gateway::SendResult& sent, const GetMessages& m) {
  if (!sent.ok()) return make_error(std::string(m.send_failure));
  const gateway::Response& r = sent.response();
  if (r.status < 200 || r.status > 299)
    return make_error(std::string(m.status_prefix) + std::to_string(r.status) + std::string(m.status_suffix));
  // A body that did not arrive whole is refused before parsing and gets the same text as malformed
  // JSON.
  if (r.body_state != gateway::BodyState::kComplete) return make_error(std::string(m.bad_body));
  Result<json::Value> parsed = json::parse_bytes(r.body);
  if (!parsed.ok()) return make_error(std::string(m.bad_body));
  return parsed;
}

// The host check, then the credential: nothing is sent without both.
lib::Async<Result<std::pair<std::string, std::string>>> base_and_token(const gateway::GatewayServices& services) {
  if (!services.secrets) co_return make_error(std::string(gateway::kMissingCredentialMessage));
  // The configuration is read through the secrets pointer, so the null test above has to stay
  // first.
  const config::AppConfig cfg = gateway::gateway_config(*services.secrets);
  LUMIDRA_CO_CHECK(co_await gateway::check_gateway_host_async(cfg.backend_url, services.net));
  std::optional<std::string> token = gateway::stored_access_token(services.secrets);
  if (!token) co_return make_error(std::string(gateway::kMissingCredentialMessage));
  // The URL comes first and the token second. Both are strings, so swapping them would still
  // compile and would put the token into the request URL.
  co_return std::make_pair(cfg.backend_url, *token);
}

// One GET with the version header, repeated only by the direct fallback.
lib::Async<Result<json::Value>> versioned_get(const gateway::GatewayServices& services, std::string path,
                                              GetMessages messages) {
  // The path and messages are taken by value because the coroutine suspends while it still needs
  // them. The services are only referenced, so the caller must keep them alive until the result is
  // in.
  LUMIDRA_CO_TRY(auto base, co_await base_and_token(services));
  LUMIDRA_CO_TRY(gateway::HttpClient client, gateway::build_http_client(20, services.net));
  gateway::Request req = gateway::make_request("GET", gateway::endpoint_url(base.first, path));
  gateway::add_header(req, "Authorization", "Bearer " + base.second, true);
  gateway::add_header(req, std::string(kVersionsHeader), "1,2");
  req.body_policy = gateway::success_body_only();
  gateway::SendResult sent = co_await gateway::send_with_direct_fallback_async(client, req, 20);
  co_return read_reply(sent, messages);
}

// The null test protects the dereference. Both callers have already refused missing secrets by the
// time they ask for the URL.
std::string backend_url_of(const gateway::GatewayServices& services) {
  return services.secrets ? gateway::gateway_config(*services.secrets).backend_url : std::string();
}

}  // namespace

lib::Async<Result<json::Value>> submit_model3d_job_async(const gateway::GatewayServices& services, JobSubmission s) {
  LUMIDRA_CO_CHECK(check_submission(s));
  // From here on the returned list is used for encoding, not s.referencePaths.
  LUMIDRA_CO_TRY(std::vector<std::string> paths, tasks::limit_reference_paths(true, s.referencePaths));
  // Encoding blocks, so it runs through offload. The paths are moved into the closure, which
  // leaves the work with nothing borrowed from this frame.
  auto work = [paths = std::move(paths)] { return media::encode_request_images_blocking(paths); };
  auto converted = co_await lib::offload(std::move(work));
  // There are two layers of failure. This one means the offloaded work itself did not finish; an
  // error reported by the encoder sits inside converted.value and is passed on with its own text
  // by the next line.
  if (!converted.ok()) co_return make_error("建模图片处理异常。");
  LUMIDRA_CO_TRY(std::vector<std::string> images, std::move(*converted.value));
  std::uint64_t total = 0;
  for (const std::string& url : images) {
    // An image whose size cannot be determined counts as the largest possible number, so it ends
    // in a refusal, either in the overflow test or in the limit after the loop.
    const std::uint64_t size = media::data_url_decoded_size(url).value_or(UINT64_MAX);
    // Tests before adding, because an unsigned sum would wrap round to a small total and slip
    // under the limit.
    if (total > UINT64_MAX - size) co_return make_error("建模图片过大。");
    total += size;
  }
  // The limit is on decoded bytes, not on the longer base64 text. Three images of 3,000,000 bytes
  // make 9,000,000 and are refused; exactly 8,388,608 passes.
  if (total > kJobImagesMaxBytes) co_return make_error("建模图片总计超过 8 MB。");
  if (!services.secrets) co_return make_error(std::string(gateway::kMissingCredentialMessage));
  // This moves the images away, so the size sum has to be finished before it.
  json::Value body = submission_body(s, std::move(images));
  co_return co_await gateway::post_text_service_async(services, backend_url_of(services), "/v1/model3d/jobs",
                                                      "3D 建模", std::move(body), 30);
}

lib::Async<Result<json::Value>> get_model3d_job_async(const gateway::GatewayServices& services, std::string id,
                                                      bool by_request) {
  // The id goes into the URL path unescaped, so it must pass the UUID test before the path is put
  // together.
  if (!Uuid::parse(id)) co_return make_error("建模任务编号无效。");
  // by_request only adds a query parameter; the id is held to the same form in both cases.
  co_return co_await versioned_get(services, "/v1/model3d/jobs/" + id + (by_request ? "?byRequest=1" : ""),
                                   {"暂时无法查询原建模任务，请稍后查询；勿重复生成。", "建模任务响应无效。",
                                    "查询建模任务返回 HTTP ", "，请核对原任务。"});
}

lib::Async<Result<json::Value>> end_model3d_job_async(const gateway::GatewayServices& services, std::string id) {
  if (!Uuid::parse(id)) co_return make_error("建模任务编号无效。");
  if (!services.secrets) co_return make_error(std::string(gateway::kMissingCredentialMessage));
  // The confirmation is a constant and nothing is asked here, so calling this function already
  // counts as the confirmation.
  json::Value body = json::Value::object({{"confirmed", true}});
  co_return co_await gateway::post_text_service_async(services, backend_url_of(services),
                                                      "/v1/model3d/jobs/" + id + "/end", "结束建模任务",
                                                      std::move(body), 20);
}

lib::Async<Result<json::Value>> list_model3d_models_async(const gateway::GatewayServices& services) {
  LUMIDRA_CO_TRY(auto base, co_await base_and_token(services));
  LUMIDRA_CO_TRY(gateway::HttpClient client, gateway::build_http_client(20, services.net));
  // Hands the token to hosted_get_async instead of building the request as versioned_get does, so
  // the version header is not added here.
  gateway::SendResult sent = co_await gateway::hosted_get_async(
      client, gateway::endpoint_url(base.first, "/v1/model3d/models"), base.second, gateway::success_body_only());
  co_return read_reply(sent, {"暂时无法读取3D模型列表，请稍后刷新。", "3D模型列表响应无效。",
                              "读取3D模型列表返回 HTTP ", "。"});
}

lib::Async<Result<json::Value>> list_model3d_jobs_async(const gateway::GatewayServices& services,
                                                        std::uint32_t offset) {
  // The bound is inclusive: 10000 is accepted and 10001 is refused before any network work. The
  // page size of 30 is fixed in the query, so the second page starts at offset 30.
  if (offset > 10000) co_return make_error("建模记录分页超出范围。");
  co_return co_await versioned_get(services, "/v1/model3d/jobs?limit=30&offset=" + std::to_string(offset),
                                   {"暂时无法读取3D生成记录，请稍后刷新。", "3D生成记录响应无效。",
                                    "读取3D生成记录返回 HTTP ", "。"});
}

void register_job_commands(lib::CommandTable& table, gateway::GatewayServices services) {
  using namespace lib::args;
  // The handlers share one constant copy of the services. A coroutine lambda reaches its captures
  // through the closure object, so the closure must stay alive until the call it started has
  // finished.
  auto s = std::make_shared<const gateway::GatewayServices>(std::move(services));
  table.add({"submit_model3d_job", lib::Mode::worker, "建模图片处理异常。"},
            [s](std::string request_id, std::string instructions, std::vector<std::string> paths,
                std::optional<std::string> model_id, std::optional<std::uint8_t> schema,
                std::optional<std::uint8_t> pipeline, std::optional<bool> divuv,
                std::optional<std::string> analysis) -> lib::Async<Result<json::Value>> {
              // Aggregate initialisation goes by position and must follow the field order of
              // JobSubmission. Several neighbours have the same type, so a swap would compile
              // without complaint; the same holds for the argument list below.
              JobSubmission sub{std::move(request_id), std::move(instructions), std::move(paths),
                                std::move(model_id),   schema,                  pipeline,
                                divuv,                 std::move(analysis)};
              co_return co_await submit_model3d_job_async(*s, std::move(sub));
            },
            arg<std::string>("requestId"), arg<std::string>("instructions"),
            arg<std::vector<std::string>>("referencePaths"), opt<std::string>("modelId"),
            opt<std::uint8_t>("recipeSchemaVersion"), opt<std::uint8_t>("pipelineVersion"), opt<bool>("useDivuv"),
            opt<std::string>("analysisJobId"));
  table.add({"get_model3d_job", lib::Mode::task},
            [s](std::string id, bool by_request) -> lib::Async<Result<json::Value>> {
              co_return co_await get_model3d_job_async(*s, std::move(id), by_request);
            },
            arg<std::string>("id"), arg<bool>("byRequest"));
  table.add({"end_model3d_job", lib::Mode::task}, [s](std::string id) -> lib::Async<Result<json::Value>> {
    co_return co_await end_model3d_job_async(*s, std::move(id));
  }, arg<std::string>("id"));
  table.add({"list_model3d_models", lib::Mode::task}, [s]() -> lib::Async<Result<json::Value>> {
    co_return co_await list_model3d_models_async(*s);
  });
  table.add({"list_model3d_jobs", lib::Mode::task},
            [s](std::uint32_t offset) -> lib::Async<Result<json::Value>> {
              co_return co_await list_model3d_jobs_async(*s, offset);
            },
            arg<std::uint32_t>("offset"));
}

}  // namespace lumidra::model3d
