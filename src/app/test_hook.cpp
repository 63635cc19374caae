// The desktop program's test socket, compiled only into test builds. With OVELIN_TEST_SOCKET set, a Unix socket at that path takes one command per
// line and answers one JSON line: "eval <body of an async function>" gives {"value": ...} or
// {"error": "..."}; "snapshot <file.png>" saves the view; "visible" tells whether the window is
// shown; "pid" gives the process id; "hide" hides it; "close" closes it as the user would; "key
// <accelerator>" (as GTK spells it: "<Control>plus") sends the window one key press.
#include "app/test_hook.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "core/json.h"

namespace ovelin::app {

namespace {

// Set once, on the GTK thread, before the socket's thread starts; used only on the GTK thread.
WebKitWebView* hookView = nullptr;
// May be null: "visible" then answers false, "key" an error, and "close" and "hide" answer true
// without doing anything.
GtkWidget* hookWindow = nullptr;

// One command and its answer. It lives on the stack of the socket's thread, which waits for done,
// so the GTK side must not touch it once done is set.
struct HookCall {
  std::string command;
  // Must be set exactly once on every path: a path that forgets leaves the socket's thread waiting
  // for good, and a second set throws.
  std::promise<std::string> done;
};

// Runs one command on the GTK thread. "eval" and "snapshot" return at once and answer later from
// their callbacks, since waiting here would stop the main loop that completes them; the others
// answer before returning.
void hookRun(HookCall* h) {
  std::string cmd = h->command;
  if (cmd.starts_with("eval ")) {
    webkit_web_view_call_async_javascript_function(
        hookView, cmd.c_str() + 5, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer p) {
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
          auto* h = static_cast<HookCall*>(p);
          if (!v) {
            h->done.set_value("{\"error\":" + jsonString(err ? err->message : "failed") + "}");
            if (err) g_error_free(err);
            return;
          }
          // JSON has no undefined, so a body that returns nothing answers {"value":null}; "eval
          // return 1 + 1" answers {"value":2}.
          char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          h->done.set_value(std::string("{\"value\":") + (json ? json : "null") + "}");
          g_free(json);
          g_object_unref(v);
        },
        h);
  } else if (cmd.starts_with("snapshot ")) {
    webkit_web_view_get_snapshot(
        hookView, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer p) {
          auto* h = static_cast<HookCall*>(p);
          GError* err = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, &err);
          if (!s) {
            h->done.set_value("{\"error\":" + jsonString(err ? err->message : "failed") + "}");
            if (err) g_error_free(err);
            return;
          }
          // The file name starts after the nine characters of "snapshot ". It is read from h
          // because hookRun, with its copy in cmd, has returned by now.
          cairo_status_t st = cairo_surface_write_to_png(s, h->command.c_str() + 9);
          cairo_surface_destroy(s);
          h->done.set_value(st == CAIRO_STATUS_SUCCESS ? "{\"value\":true}" : "{\"error\":\"write\"}");
        },
        h);
  } else if (cmd == "visible") {
    bool v = hookWindow && gtk_widget_get_visible(hookWindow);
    h->done.set_value(v ? "{\"value\":true}" : "{\"value\":false}");
  } else if (cmd == "close") {
    // This only asks for the close, as the window's close button does; the answer can go out
    // before the window has acted on it.
    if (hookWindow) gtk_window_close(GTK_WINDOW(hookWindow));
    h->done.set_value("{\"value\":true}");
  } else if (cmd.starts_with("key ")) {
    guint keyval = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(cmd.c_str() + 4, &keyval, &mods);
    GdkWindow* w = hookWindow ? gtk_widget_get_window(hookWindow) : nullptr;
    if (!keyval || !w) {
      h->done.set_value("{\"error\":\"no such key or no window\"}");
      return;
    }
    GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
    // Freeing the event drops a reference on its window, so the event needs one of its own.
    ev->key.window = GDK_WINDOW(g_object_ref(w));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.state = mods;
    ev->key.keyval = keyval;
    gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(w))));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    h->done.set_value("{\"value\":true}");
  } else if (cmd == "pid") {
    h->done.set_value("{\"value\":" + std::to_string(::getpid()) + "}");
  } else if (cmd == "hide") {
    if (hookWindow) gtk_widget_hide(hookWindow);
    h->done.set_value("{\"value\":true}");
  } else {
    h->done.set_value("{\"error\":\"unknown command\"}");
  }
}

}  // namespace

void startTestHook(WebKitWebView* view, GtkWidget* window) {
  hookView = view;
  hookWindow = window;
  const char* path = std::getenv("OVELIN_TEST_SOCKET");
  if (!path || !*path) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  ::unlink(path);
  // bind fails on a path that exists, so a socket file left by an earlier run has to be gone by
  // now.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    std::fprintf(stderr, "ovelindns: test socket %s: %m\n", path);
    return;
  }
  // Serves one connection and one command at a time, so answers come in the order of the commands;
  // other clients wait in the listen queue.
  std::thread([fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string buf;
      char chunk[4096];
      for (;;) {
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // A read can end inside a line or bring several: "vis" and then "ible\npid\n" make two
        // commands, and an unfinished rest stays in buf for the next read.
        while ((nl = buf.find('\n')) != std::string::npos) {
          HookCall h{buf.substr(0, nl), {}};
          buf.erase(0, nl + 1);
          auto answer = h.done.get_future();
          g_main_context_invoke(
              nullptr,
              [](gpointer p) -> gboolean {
                hookRun(static_cast<HookCall*>(p));
                return G_SOURCE_REMOVE;
              },
              &h);
          std::string out = answer.get() + "\n";
          if (::write(c, out.data(), out.size()) < 0) break;
        }
      }
      ::close(c);
    }
  }).detach();
}

}  // namespace ovelin::app
