// The tray icon through ayatana-appindicator, on the GTK thread; its event loop (tray.cpp) runs on
// a thread of its own and hands every change back to the GTK thread.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/assets.h"
#include "app/desktop.h"
#include "core/files.h"

namespace ovelin::app {

namespace {

std::atomic<bool> hostPresent{false};

struct Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget *status = nullptr, *toggle = nullptr, *open = nullptr, *quit = nullptr;
  TrayLoop loop;
};

Tray* tray = nullptr;  // made once, lives as long as the process

struct Label {
  GtkWidget* item;  // nullptr: the indicator's title (the tooltip where the host shows one)
  std::string text;
};

gboolean applyLabel(gpointer data) {
  auto* l = static_cast<Label*>(data);
  if (l->item)
    gtk_menu_item_set_label(GTK_MENU_ITEM(l->item), l->text.c_str());
  else
    app_indicator_set_title(tray->indicator, l->text.c_str());
  delete l;
  return G_SOURCE_REMOVE;
}

std::function<void(const std::string&)> setter(GtkWidget* item) {
  return [item](const std::string& text) { g_main_context_invoke(nullptr, applyLabel, new Label{item, text}); };
}

void clicked(GtkMenuItem*, gpointer click) {
  // Offered without waiting: a click while the loop is busy is dropped.
  tray->loop.offer(static_cast<TrayClick>(GPOINTER_TO_INT(click)));
}

GtkWidget* item(GtkWidget* menu, const char* title, int click) {
  GtkWidget* w = gtk_menu_item_new_with_label(title);
  if (click >= 0) g_signal_connect(w, "activate", G_CALLBACK(clicked), GINT_TO_POINTER(click));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  return w;
}

// The indicator takes icons as files: the embedded PNG is written to the user's runtime directory.
std::string iconFile() {
  std::string dir = std::string(g_get_user_runtime_dir()) + "/ovelindns";
  g_mkdir_with_parents(dir.c_str(), 0700);
  std::string path = dir + "/ovelindns.png";
  if (!writeFileAtomic(path, trayIconPNG(), 0644)) return "";
  return path;
}

}  // namespace

void watchTrayHost() {
  g_bus_watch_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer) { hostPresent = true; },
      [](GDBusConnection*, const gchar*, gpointer) { hostPresent = false; }, nullptr, nullptr);
}

bool trayHostPresent() { return hostPresent; }

void startIndicator(App& app) {
  if (tray) return;
  tray = new Tray;
  std::string icon = iconFile();
  tray->indicator = app_indicator_new("ovelindns", icon.empty() ? "network-workgroup" : icon.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(tray->indicator, "OvelinDNS");
  GtkWidget* menu = gtk_menu_new();
  tray->status = item(menu, "Not connected", -1);
  gtk_widget_set_sensitive(tray->status, FALSE);
  tray->toggle = item(menu, "Connect", static_cast<int>(TrayClick::toggle));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  tray->open = item(menu, "Open OvelinDNS", static_cast<int>(TrayClick::open));
  tray->quit = item(menu, "Quit OvelinDNS", static_cast<int>(TrayClick::quit));
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray->indicator, GTK_MENU(menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);

  TrayUI ui{setter(tray->status), setter(nullptr), setter(tray->toggle), setter(tray->open), setter(tray->quit)};
  std::thread([&app, ui] { tray->loop.run(app, ui); }).detach();
}

}  // namespace ovelin::app
