/*
 * Opens local paths in their default program and shows a file in the file manager. launch_uri_of
 * turns an absolute path into a file URI and hands it to GIO; reveal asks the file manager's D-Bus
 * service first and falls back to launch_uri_of on the parent folder. desktop_opener fills both
 * opening slots with the same function.
 */
#include "platform/desktop.h"

#include <gio/gio.h>

namespace lumidra::platform {
namespace fs = std::filesystem;

namespace {

Status launch_uri_of(const fs::path& path) {
  if (!path.is_absolute()) return make_error("not an absolute path: " + path.string());
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) {
    std::string m = err ? err->message : "invalid path";
    g_clear_error(&err);
    return make_error(m);
  }
  gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!ok) {
    std::string m = err ? err->message : "no program for this file";
    g_clear_error(&err);
    return make_error(m);
  }
  return {};
}

Status reveal(const fs::path& file) {
  if (!file.is_absolute()) return make_error("not an absolute path: " + file.string());
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &err);
  if (!uri) {
    g_clear_error(&err);
    return launch_uri_of(file.parent_path());
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    // Waits at most 3000 ms for the reply, blocking the calling thread. A null result, from a
    // timeout or a missing service, leaves shown false, so the folder opens below.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems",
                                              g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000,
                                              nullptr, nullptr);
    if (r) {
      shown = true;
      g_variant_unref(r);
    }
    g_object_unref(bus);
  }
  g_free(uri);
  return shown ? Status{} : launch_uri_of(file.parent_path());
}

}  // namespace

lib::DesktopOpener desktop_opener() { return {launch_uri_of, launch_uri_of, reveal}; }

}  // namespace lumidra::platform
