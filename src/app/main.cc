// Lumidra: one window hosting the embedded interface, which calls the
// commands of every subsystem through the dispatcher.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "assembly/assembly.h"
#include "config/secret_store.h"
#include "lib/dispatcher.h"
#include "lib/manifest.h"
#include "lib/media_endpoint.h"
#include "lib/process_heap.h"
#include "lib/single_instance.h"
#include "lib/task_runtime.h"
#include "lib/z85.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/window.h"
#include "webassets/webassets.h"

namespace fs = std::filesystem;
using namespace lumidra;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "failed to run Lumidra: %s\n", why.c_str());
  std::exit(1);
}

fs::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fs::path();
}

}  // namespace

int main() {
  lib::bound_process_heap();  // before any thread exists
  auto trace = platform::LaunchTrace::from_environment();
  if (trace) trace->mark("main");
  // The key every command request must carry: from the kernel's random source,
  // held only in memory.
  auto key = lib::make_invoke_key();
  if (!key.ok()) fail(key.message());

  // A later launch hands over to the running instance and ends, before it
  // opens a window or touches the data directory.
  lib::SingleInstance::Role role{};
  auto instance = lib::SingleInstance::acquire(env_dir("XDG_RUNTIME_DIR"), lib::manifest::kIdentifier, role);
  if (!instance.ok()) fail(instance.message());
  if (role == lib::SingleInstance::Role::handed_over) return 0;

  g_set_prgname(std::string(lib::manifest::kIdentifier).c_str());
  g_set_application_name(std::string(lib::manifest::kProductName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) fail("cannot open the display");
  if (trace) trace->mark("gtk ready");

  lib::SetupEnv setup = assembly::setup_env();  // the process's first look at the data directory
  config::LibsecretStore secrets;
  lib::AssetScope scope(setup.data_dir / "assets");
  // Video and audio reach the page over loopback HTTP, the only local source
  // the web view's media player takes. Without it the rest still works.
  auto media = lib::MediaEndpoint::start(scope);
  if (!media.ok()) std::fprintf(stderr, "本地媒体服务启动失败：%s\n", media.message().c_str());
  assembly::Services services;
  services.secrets = &secrets;
  services.asset_scope = &scope;
  services.opener = platform::desktop_opener();
  platform::GtkClipboardSource clipboard;  // made on the main thread, which serves its reads
  services.clipboard = &clipboard;
  services.network = gateway::NetworkEnvironment::system();  // system resolver and trust store
  // After a started installer: end the event loop, then exit 0.
  services.update.exit_app = [] {
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };
  lib::CommandTable table;
  assembly::register_all_commands(table, services);
  lib::TaskRuntime runtime;
  lib::Dispatcher dispatcher(table, runtime);

  platform::WindowConfig wc;
  wc.assets = &webassets::embedded_assets();
  wc.scope = &scope;
  wc.dispatcher = &dispatcher;
  wc.invoke_key = *key;
  if (media.ok()) wc.media_base = (*media)->base_url();
  wc.web_data_dir = fs::path(g_get_user_data_dir()) / lib::manifest::kIdentifier / "webview";
  wc.web_cache_dir = fs::path(g_get_user_cache_dir()) / lib::manifest::kIdentifier / "webview";
  wc.background = [&runtime](std::function<void()> fn) { runtime.spawn(std::move(fn)); };
  wc.trace = trace.get();
  if (trace) trace->mark("window create");
  auto window = platform::ShellWindow::create(std::move(wc));
  if (!window.ok()) fail(window.message());
  // The page's first command reads the keyring on this thread; the bus and
  // session set-up happen meanwhile, beside the web process's start.
  runtime.spawn([] { config::LibsecretStore::connect_ahead(); });
  platform::ShellWindow* win = window->get();
  win->on_destroyed([] { gtk_main_quit(); });

  struct Knock {
    lib::SingleInstance* instance;
    platform::ShellWindow* window;
  } knock{instance->get(), win};
  g_unix_fd_add(
      (*instance)->listen_fd(), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* k = static_cast<Knock*>(data);
        if (k->instance->accept_pending()) k->window->show_and_focus();
        return G_SOURCE_CONTINUE;
      },
      &knock);

  // Before the first command: the sweep and the launch record; then the
  // reveal fallback for a page that never shows the window itself.
  lib::run_setup_chores(setup, std::cerr);
  if (trace) trace->mark("setup done");
  g_timeout_add(
      lib::manifest::kRevealFallbackMs,
      [](gpointer data) -> gboolean {
        static_cast<platform::ShellWindow*>(data)->show();
        return G_SOURCE_REMOVE;
      },
      win);

  gtk_main();
  // Running commands finish (their writes are atomic) before the window goes.
  runtime.stop();
  return 0;
}
