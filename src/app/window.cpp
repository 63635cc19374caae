// The window: a WebKitGTK view of the embedded page under "ovelin://app/", the page's bridge to
// App, the single-instance rule and the framework's start-up and shutdown callbacks. The only
// translation unit of the program that includes WebKit (test builds add test_hook.cpp).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "app/assets.h"
#include "app/desktop.h"
#include "app/gpu.h"
#include "core/build_config.h"
#include "core/datadir.h"
#include "core/result.h"

#ifdef OVELIN_TEST_HOOK
#include "app/test_hook.h"
#endif

namespace ovelin::app {

namespace {

constexpr const char* origin = "ovelin://app/";

// Defines the frozen window.ovelin: one function per method of App's table, each returning the
// promise that postMessage gives back.
std::string bridgeScript() {
  std::string names;
  for (std::string_view m : pageMethods()) names.append(names.empty() ? "'" : ", '").append(m).append("'");
  return R"js((() => {
  const handler = window.webkit.messageHandlers.ovelin;
  const api = {};
  for (const method of [)js" +
         names + R"js(]) {
    // A rejection carries the error's text as a plain string.
    api[method] = (...args) => handler.postMessage({ method, args: JSON.parse(JSON.stringify(args)) })
      .catch((e) => { throw (e instanceof Error ? e.message : String(e)); });
  }
  Object.defineProperty(window, 'ovelin', { value: Object.freeze(api), writable: false, configurable: false });
})();)js";
}

// Served with every file: nothing but the page's own origin may load.
constexpr const char* contentPolicy =
    "default-src 'self' ovelin:; style-src 'self' ovelin: 'unsafe-inline'; img-src 'self' ovelin: data:; "
    "font-src 'self' ovelin: data:; connect-src 'none'; frame-src 'none'; object-src 'none'";

struct Shell {
  App* app = nullptr;
  GtkApplication* gtk = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Framework framework;
  bool started = false;
  bool softwareGL = false;  // no GPU: OpenGL would be Mesa's software rasteriser
  bool ownGdkGL = false;    // GDK_GL is set by this process, not by the user
};

Shell shell;

template <class F>
void onGtkThread(F f) {
  auto* fn = new F(std::move(f));
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* fn = static_cast<F*>(p);
        (*fn)();
        delete fn;
        return G_SOURCE_REMOVE;
      },
      fn);
}

void present() {
  if (!shell.window) return;
  gtk_widget_show(shell.window);
  gtk_window_present(GTK_WINDOW(shell.window));
}

// --- the page's files -------------------------------------------------------------------------

void serveFile(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<Asset> file;
  if (uri.starts_with(origin)) {
    std::string path = uri.substr(std::string_view(origin).size());
    path = path.substr(0, path.find_first_of("?#"));
    file = frontendFile(path);
  }
  if (!file) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), file->bytes.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, file->bytes.size());
  std::string mime(mimeType(file->path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", contentPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Keeps the view on the page's origin; a link the user follows opens in the browser only where the
// page's OpenURL would open it (or it is the download page).
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(origin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action))
    shell.app->followLink(uri);
  return TRUE;
}

// --- the bridge -----------------------------------------------------------------------------

struct Call {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string method, args;
  Result<std::string> result = std::string();
};

gboolean deliver(gpointer p) {
  auto* c = static_cast<Call*>(p);
  // A reply WebKit cannot take (JSON it does not parse, text that is not UTF-8) must still settle
  // the page's promise: a NULL value crashes the web process's caller, and an error message that
  // is not UTF-8 resolves the promise with undefined instead of rejecting it.
  std::optional<std::string> error;
  if (c->result) {
    std::string json = validUtf8(*c->result);
    JSCValue* v = json.find('\0') == std::string::npos ? jsc_value_new_from_json(c->context, json.c_str()) : nullptr;
    if (v) {
      webkit_script_message_reply_return_value(c->reply, v);
      g_object_unref(v);
    } else {
      error = c->method + ": unreadable reply";
    }
  } else {
    error = validUtf8(c->result.error().text);
  }
  if (error) {
    std::erase(*error, '\0');
    if (error->empty()) *error = "error";
    webkit_script_message_reply_return_error_message(c->reply, error->c_str());
  }
  webkit_script_message_reply_unref(c->reply);
  g_object_unref(c->context);
  delete c;
  return G_SOURCE_REMOVE;
}

std::string property(JSCValue* obj, const char* name, bool asJSON) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (asJSON) {
    char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
    out = text ? text : "[]";
    g_free(text);
  } else if (jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    out = text;
    g_free(text);
  }
  g_object_unref(v);
  return out;
}

gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  const char* uri = shell.view ? webkit_web_view_get_uri(shell.view) : nullptr;
  if (!uri || !std::string_view(uri).starts_with(origin) || !jsc_value_is_object(value)) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  auto* c = new Call{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                     property(value, "method", false), property(value, "args", true)};
  // Each call on a thread of its own: a slow Probe or Connect never holds up the window.
  std::thread([c] {
    c->result = shell.app->call(c->method, c->args);
    g_main_context_invoke(nullptr, deliver, c);
  }).detach();
  return TRUE;
}

// --- zoom -----------------------------------------------------------------------------------

// Ctrl+plus and Ctrl+minus step through the zoom levels browsers offer, Ctrl+0 goes back to 100 %.
// The level is kept where the page keeps its language, in its local storage, and set again each
// time the page has loaded.
constexpr double zoom_levels[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};
constexpr const char* zoom_key = "ovl.zoom";

// The level after one step up (+1) or down (-1) from `now`, or 1 for 0.
double stepZoom(double now, int step) {
  if (step == 0) return 1.0;
  const double* begin = std::begin(zoom_levels);
  const double* end = std::end(zoom_levels);
  // The nearest level: a stored value may lie between two.
  const double* at =
      std::min_element(begin, end, [now](double a, double b) { return std::abs(a - now) < std::abs(b - now); });
  if (step > 0 && at + 1 < end) ++at;
  if (step < 0 && at > begin) --at;
  return *at;
}

void runScript(const std::string& script, GAsyncReadyCallback done, gpointer data) {
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, done, data);
}

void setZoom(double level) {
  webkit_web_view_set_zoom_level(shell.view, level);
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", level);
  runScript(std::string("try { localStorage.setItem('") + zoom_key + "', '" + text + "'); } catch (_) {}", nullptr,
            nullptr);
}

gboolean onKey(GtkWidget*, GdkEventKey* e, gpointer) {
  GdkModifierType mods = static_cast<GdkModifierType>(e->state & gtk_accelerator_get_default_mod_mask());
  // Shift is allowed: "+" is a shifted key on many layouts.
  if ((mods & ~GDK_SHIFT_MASK) != GDK_CONTROL_MASK || !shell.view) return FALSE;
  int step;
  switch (e->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add: step = 1; break;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract: step = -1; break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0: step = 0; break;
    default: return FALSE;
  }
  setZoom(stepZoom(webkit_web_view_get_zoom_level(shell.view), step));
  return TRUE;
}

// The stored level, once the page has loaded: only one of the levels offered is taken.
void restoreZoom(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  runScript(
      std::string("(() => { try { return localStorage.getItem('") + zoom_key +
          "') || ''; } catch (_) { return ''; } })()",
      [](GObject* source, GAsyncResult* res, gpointer) {
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (!v) return;
        char* text = jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
        double level = text && *text ? std::strtod(text, nullptr) : 0;
        g_free(text);
        g_object_unref(v);
        for (double z : zoom_levels)
          if (std::abs(z - level) < 0.001) webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(source), z);
      },
      nullptr);
}

// --- the window -----------------------------------------------------------------------------

gboolean onDelete(GtkWidget* w, GdkEvent*, gpointer) {
  if (trayHostPresent()) {
    gtk_widget_hide(w);  // the tray brings it back
  } else {
    // Without a tray nothing could bring a hidden window back: closing it quits.
    g_application_quit(G_APPLICATION(shell.gtk));
  }
  return TRUE;
}

gboolean clearBackground(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return FALSE;
}

WebKitWebContext* webContext() {
  // Local storage (the page's language) survives restarts only with a persistent data directory.
  std::string base;
  if (auto d = dataDir()) base = *d + "/webview";
  WebKitWebsiteDataManager* data =
      base.empty() ? webkit_website_data_manager_new_ephemeral()
                   : webkit_website_data_manager_new("base-data-directory", (base + "/data").c_str(),
                                                     "base-cache-directory", (base + "/cache").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(ctx, "ovelin", serveFile, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ovelin");
  return ctx;
}

void makeWindow(GtkApplication* gtk) {
  GtkWidget* window = gtk_application_window_new(gtk);
  shell.window = window;
  gtk_window_set_title(GTK_WINDOW(window), "OvelinDNS");
  gtk_window_set_default_size(GTK_WINDOW(window), 860, 580);
  GdkGeometry min{};
  min.min_width = 720;
  min.min_height = 480;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
  // A transparent background where the screen can compose one.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(clearBackground), nullptr);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(onKey), nullptr);

  GInputStream* iconStream = g_memory_input_stream_new_from_data(trayIconPNG().data(), trayIconPNG().size(), nullptr);
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(iconStream, nullptr, nullptr)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  g_object_unref(iconStream);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  gtk_widget_show_all(window);
}

// The web view and its page: made and loading before the application registers and the window
// exists, so that the web process starts while the rest of start-up runs.
void makeView() {
  WebKitWebContext* ctx = webContext();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"ovelin://app/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(bridgeScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ovelin", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::ovelin", G_CALLBACK(onMessage), nullptr);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_unref(ctx);
  g_object_ref_sink(view);  // ours until the window holds it too
  shell.view = view;
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Without a GPU, compositing the page's layers runs on the software rasteriser: it starts GL in
  // both processes and compiles its shaders on the processor, a third of the processor time until
  // the first frame, for a page that paints sooner in software.
  if (shell.softwareGL)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(restoreZoom), nullptr);
  // No context menu: it offers reload and navigation, which the page does not expect.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  webkit_web_view_load_uri(view, "ovelin://app/index.html");
}

// --- the application ------------------------------------------------------------------------

void onStartup(GApplication* app, gpointer) {
  // Closing the window only hides it: the application lives until it is asked to quit.
  g_application_hold(app);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  watchTrayHost();
}

void onActivate(GtkApplication* gtk, gpointer) {
  if (shell.started) {
    // A second launch: show the window once start-up has stored the framework, else nothing.
    shell.app->ShowWindow();
    return;
  }
  shell.started = true;
  makeWindow(gtk);
#ifdef OVELIN_TEST_HOOK
  startTestHook(shell.view, shell.window);
#endif
  shell.framework.show = [] { onGtkThread(present); };
  shell.framework.openURL = [](const std::string& url) {
    onGtkThread([url] {
      // The browser starts with the user's environment.
      GAppLaunchContext* launch = g_app_launch_context_new();
      if (shell.ownGdkGL) g_app_launch_context_unsetenv(launch, "GDK_GL");
      g_app_info_launch_default_for_uri(url.c_str(), launch, nullptr);
      g_object_unref(launch);
    });
  };
  shell.framework.quit = [] { onGtkThread([] { g_application_quit(G_APPLICATION(shell.gtk)); }); };
  shell.framework.startTray = [] { onGtkThread([] { startIndicator(*shell.app); }); };
  // Start-up runs beside the page's first calls, on a thread of its own.
  std::thread([] { shell.app->startup(&shell.framework); }).detach();
}

void onShutdown(GApplication*, gpointer) { shell.app->shutdown(); }

// Without a session bus GApplication cannot see another instance: a lock file stands in, and a
// socket beside it, owned by the lock's holder, carries a second launch's wish to see the window.
std::string instancePath(const std::string& id, const char* suffix) {
  return std::string(g_get_user_runtime_dir()) + "/" + id + suffix;
}

bool otherInstanceByLock(const std::string& id) {
  std::string path = instancePath(id, ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;  // kept open (and locked) until exit
  ::close(fd);
  return true;
}

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// The lock's holder: any connection to the socket shows the window; nothing is read from it.
void listenForShow(const std::string& id) {
  std::string path = instancePath(id, ".sock");
  sockaddr_un a = socketAddress(path);
  if (path.size() >= sizeof a.sun_path) return;
  ::unlink(path.c_str());  // left by a run that ended without cleaning up: the lock is ours now
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 4) != 0) {
    std::fprintf(stderr, "ovelindns: %s: %s; a second launch cannot show this window\n", path.c_str(),
                 std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  g_unix_fd_add(
      fd, G_IO_IN,
      [](gint fd, GIOCondition, gpointer) -> gboolean {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ::close(c);
          present();
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);
}

// A second launch without a session bus: asks the lock's holder to show its window.
int showOtherInstance(const std::string& id) {
  std::string path = instancePath(id, ".sock");
  sockaddr_un a = socketAddress(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && path.size() < sizeof a.sun_path && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (ok) return 0;
  std::fprintf(stderr, "ovelindns: already running, but its window cannot be shown from here (%s: %s)\n", path.c_str(),
               std::strerror(err));
  return 1;
}

}  // namespace

int runDesktop(App& app, int argc, char** argv) {
  g_set_prgname("ovelindns");
  g_set_application_name("OvelinDNS");
  // GDK looks for OpenGL visuals when it opens the display, in this process and again in the web
  // view's, which loads and starts the GL driver. Nothing in a view without compositing draws with
  // GDK's GL, and on the software rasteriser that start takes longer than the rest of GTK's: both
  // processes skip it then, unless the user set GDK_GL.
  shell.softwareGL = !renderNodePresent();
  if (shell.softwareGL && !g_getenv("GDK_GL")) {
    g_setenv("GDK_GL", "disable", TRUE);
    shell.ownGdkGL = true;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "ovelindns: cannot open the display\n");
    return 1;
  }
  shell.app = &app;
  // The web process takes longest to start: it starts first, even for a launch that only goes on
  // to show the running copy's window.
  makeView();
  std::string id = applicationID(build::domain);
  shell.gtk = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(shell.gtk, "startup", G_CALLBACK(onStartup), nullptr);
  g_signal_connect(shell.gtk, "activate", G_CALLBACK(onActivate), nullptr);
  g_signal_connect(shell.gtk, "shutdown", G_CALLBACK(onShutdown), nullptr);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(shell.gtk), nullptr, &err)) {
    std::fprintf(stderr, "ovelindns: %s\n", err ? err->message : "cannot start the application");
    if (err) g_error_free(err);
    return 1;
  }
  if (!g_application_get_is_remote(G_APPLICATION(shell.gtk)) &&
      !g_application_get_dbus_connection(G_APPLICATION(shell.gtk))) {
    if (otherInstanceByLock(id)) return showOtherInstance(id);
    listenForShow(id);
  }
  // A second instance hands "activate" to the first one and returns 0 here.
  int status = g_application_run(G_APPLICATION(shell.gtk), 0, nullptr);
  return status;
}

}  // namespace ovelin::app
