// The launch benchmark's reference: the least a GTK + WebKitGTK program does
// to show a window with a 1 KB page. `--show-on-load` shows it when the page
// has loaded instead of at once. Ends on SIGTERM.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  bool on_load = argc > 1 && std::strcmp(argv[1], "--show-on-load") == 0;
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>ref</title></head><body><p>" +
                     std::string(960, 'x') + "</p></body></html>";
  if (on_load) {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer w) {
                       if (e == WEBKIT_LOAD_FINISHED) gtk_widget_show_all(GTK_WIDGET(w));
                     }),
                     window);
    gtk_widget_realize(window);
  } else {
    gtk_widget_show_all(window);
  }
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}
