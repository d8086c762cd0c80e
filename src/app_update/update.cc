/*
 * Fetches a release manifest over HTTPS, streams the installer it names into a part file and
 * starts the result after verification. A download takes the operation slot, clears the recorded
 * state, writes and checks the file, then records its path. A launch takes the same slot, copies
 * that record, checks the file again and spawns it. The record lives in process memory, so a
 * launch has to follow a completed download in the same process.
 */
#include "app_update/update.h"

#include <cstdlib>
#include <thread>

#include "app_update/launch.h"
#include "common/io.h"
#include "common/uuid.h"
#include "common/version.h"
#include "gateway/download.h"
#include "gateway/http.h"
#include "lib/manifest.h"

namespace lumidra::app_update {
namespace {

namespace fs = std::filesystem;
using gateway::BodyPlan;
using gateway::BodyState;

}  // namespace

std::string UpdateServices::builtin_update_host() { return LUMIDRA_UPDATE_HOST; }
std::string UpdateServices::builtin_current_version() { return app_version(); }

// Counts absolute paths only: an empty or relative XDG_DATA_HOME is treated as unset, and an empty
// or relative HOME ends in the same error as a missing one. With HOME=/home/u and no XDG_DATA_HOME
// the base is /home/u/.local/share.
Result<fs::path> UpdateServices::default_local_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    base = fs::path(home) / ".local" / "share";
  } else {
    return make_error("cannot resolve the local data folder: HOME is not set");
  }
  return base / std::string(lib::manifest::kIdentifier);
}

// The coroutine keeps `services` as a reference, so the caller's object has to live until the
// result is in.
lib::Async<Result<UpdateInfo>> fetch_release_manifest_async(const UpdateServices& services) {
  const std::string url = "https://" + services.host + "/release/latest.json";
  LUMIDRA_CO_TRY(gateway::HttpClient client, co_await gateway::secure_download_client_async(url, 20, services.network));
  gateway::Request request = gateway::make_request("GET", url);
  bool declared_too_large = false;
  // The size limit is applied twice: a declared length above the cap discards the body up front,
  // and the capped buffer catches a body whose length was absent or understated.
  request.body_policy = [&](const gateway::ResponseHead& head) {
    if (head.content_length && *head.content_length > kMaxManifestBytes) {
      declared_too_large = true;
      return BodyPlan::discard();
    }
    return BodyPlan::buffer(kMaxManifestBytes);
  };
  gateway::SendResult sent = co_await client.send_async(request);
  if (!sent.ok()) co_return make_error("manifest network");
  const gateway::Response& response = sent.response();
  // The status is judged before the size, so an oversized error page reports "manifest HTTP", not
  // "manifest too large".
  if (response.status < 200 || response.status > 299) co_return make_error("manifest HTTP");
  if (declared_too_large || response.body_state == BodyState::kOverCap) co_return make_error("manifest too large");
  if (response.body_state != BodyState::kComplete) co_return make_error("manifest read");
  co_return verify_release_document(response.body, services.keyring, services.current_version);
}

Result<UpdateInfo> fetch_release_manifest(const UpdateServices& services) {
  return lib::run_here(fetch_release_manifest_async(services));
}

// The slot guard lives in the coroutine frame, so each way out, failure or success, frees the slot
// again. `emit` is taken by value because the frame may outlive the caller's argument.
lib::Async<Result<std::string>> download_app_update_async(const UpdateServices& services,
                                                           std::function<void(const UpdateProgress&)> emit) {
  LUMIDRA_CO_TRY(UpdateOperationGuard slot, begin_update_operation(UpdateOperation::download, *services.slot));
  {
    // Clearing the record before the fetch means a failed download leaves nothing to install, even
    // when an earlier one had succeeded. The block ends here so that the mutex is not held across
    // the co_await below.
    LUMIDRA_CO_TRY(auto guard, update_state_lock().lock());
    update_state_unlocked().reset();
  }
  LUMIDRA_CO_TRY(UpdateInfo info, co_await fetch_release_manifest_async(services));
  if (!info.update_available) co_return make_error("no newer version");
  LUMIDRA_CO_TRY(fs::path local, services.local_data_dir());
  // A new folder per download keeps leftovers of an earlier run from colliding with the part file,
  // which must not exist yet.
  const fs::path folder = local / "updates" / new_uuid_v4_string();
  LUMIDRA_CO_CHECK(create_private_directories(folder));
  const Installer& installer = info.installer;
  const fs::path final_path = folder / installer.name;
  const fs::path part_path = folder / (installer.name + ".part");
  const std::string url = "https://" + services.host + installer.url;
  LUMIDRA_CO_TRY(gateway::HttpClient client, co_await gateway::secure_download_client_async(url, 600, services.network));

  gateway::Request request = gateway::make_request("GET", url);
  // Filled only once the response head is accepted. Any return before commit destroys the writer,
  // which deletes the part file.
  std::optional<PartFileWriter> part;
  std::optional<std::string> failure;  // set where the body plan or the sink stops
  bool head_seen = false;
  ProgressClock clock;
  request.body_policy = [&](const gateway::ResponseHead& head) {
    head_seen = true;
    if (head.status < 200 || head.status > 299) {
      failure = "download HTTP";
      return BodyPlan::discard();
    }
    // A response without a declared length passes here; the writer's limit per chunk and the
    // complete() check below then enforce the size.
    if (head.content_length && *head.content_length != installer.size_bytes) {
      failure = "verification: content length";
      return BodyPlan::discard();
    }
    auto created = PartFileWriter::create(part_path, installer.size_bytes);
    if (!created.ok()) {
      failure = created.message();
      return BodyPlan::discard();
    }
    part.emplace(std::move(created).value());
    // Restarted at the head, so that the time spent connecting does not count towards the first
    // progress interval.
    clock = ProgressClock();
    return BodyPlan::stream([&](std::string_view chunk) {
      // Returning false stops the stream; the reason is kept in `failure` for the code after the
      // send.
      if (Status w = part->write(chunk); !w.ok()) {
        failure = w.message();
        return false;
      }
      if (clock.due()) emit(UpdateProgress{part->written(), installer.size_bytes, false});
      return true;
    });
  };
  gateway::SendResult sent = co_await client.send_async(request);
  // Comes before the send result, because a stop made by the body plan or the sink has a more
  // exact reason than the generic "download interrupted".
  if (failure) co_return make_error(*failure);
  if (!sent.ok()) co_return make_error(head_seen ? "download interrupted" : "download network");
  if (sent.response().body_state != BodyState::kComplete || !part) co_return make_error("download interrupted");
  if (!part->complete()) co_return make_error("verification: size");
  // Sent without asking the clock, so the count reaches the total even if the last chunk fell
  // inside an interval. The second event announces the verifying phase before commit starts its
  // flush and digest check.
  emit(UpdateProgress{installer.size_bytes, installer.size_bytes, false});
  emit(UpdateProgress{installer.size_bytes, installer.size_bytes, true});
  LUMIDRA_CO_CHECK(part->commit(final_path, installer.sha256));
  LUMIDRA_CO_TRY(auto guard, update_state_lock().lock());
  // Recorded only after commit has renamed the file, and while this download still holds the slot,
  // so a launch on the same slot cannot start in between.
  update_state_unlocked() = VerifiedDownload{final_path, installer};
  co_return info.latest_version;
}

Result<std::string> download_app_update(const UpdateServices& services,
                                        const std::function<void(const UpdateProgress&)>& emit) {
  return lib::run_here(download_app_update_async(services, emit));
}

// Blocks its thread with file checks and waits, which is why the command runs it through
// blocking_async.
Status install_app_update(const UpdateServices& services) {
  LUMIDRA_TRY(UpdateOperationGuard slot, begin_update_operation(UpdateOperation::launch, *services.slot));
  std::optional<VerifiedDownload> download;
  {
    LUMIDRA_TRY(auto guard, update_state_lock().lock());
    // Copied out so that the lock is free during the slow verification and start.
    download = update_state_unlocked();
  }
  if (!download) return make_error("安装包尚未下载并校验完成，请先检查更新");
  // The file has been on disk since the download and may have changed, so the earlier check is not
  // relied on.
  LUMIDRA_CHECK(verify_installer_file(download->path, download->installer));
  LUMIDRA_TRY(pid_t pid, spawn_installer(download->path));
  auto sleep = services.sleep ? services.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  LUMIDRA_CHECK(confirm_installer_running(pid, sleep));
  // From here the slot stays at 2 and later downloads or launches get kLaunchBusy. The returns
  // above leave the guard armed, so a failed launch can be tried again.
  slot.disarm();
  if (services.exit_app) {
    // Copied because the detached thread may outlive `services`; its delay gives this function
    // time to return and the reply to go out before the exit.
    auto exit_app = services.exit_app;
    std::thread([exit_app] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      exit_app();
    }).detach();
  }
  return {};
}

// The handlers capture `services` by reference, so it must outlive the table.
void register_commands(lib::CommandTable& table, const UpdateServices& services) {
  table.add({"check_app_update", lib::Mode::task},
            [&services](lib::CallContext&) -> lib::Async<Result<UpdateInfo>> {
              co_return co_await fetch_release_manifest_async(services);
            });
  table.add({"download_app_update", lib::Mode::task},
            [&services](lib::CallContext& ctx) -> lib::Async<Result<std::string>> {
              std::function<void(const UpdateProgress&)> emit = [&ctx](const UpdateProgress& p) {
                ctx.emit(kProgressEvent, p);
              };
              co_return co_await download_app_update_async(services, std::move(emit));
            });
  table.add({"install_app_update", lib::Mode::task, "安装更新任务异常：{}"},
            [&services](lib::CallContext& ctx) -> lib::Async<Status> {
              co_return co_await ctx.blocking_async([&services] { return install_app_update(services); });
            });
}

}  // namespace lumidra::app_update
