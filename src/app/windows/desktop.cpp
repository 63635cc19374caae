// The Windows desktop program's platform layer: the single-instance rule, a hidden window that owns
// the tray icon and takes the shell's and a second launch's messages, the tray's menu, and the page
// in Edge's app window served over the loopback bridge. App is the same as on Linux.
// winsock2.h first: windows.h alone pulls in the old winsock.h, which asio (through app.h) refuses.
#include <winsock2.h>
// then windows.h
#include <windows.h>
// then what needs windows.h
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/assets.h"
#include "app/bridge_server.h"
#include "app/desktop.h"
#include "app/tray.h"
#include "app/windows/shell.h"
#include "core/build_config.h"
#include "core/files.h"
#include "core/win.h"

#ifdef OVELIN_TEST_HOOK
#include "app/windows/test_hook.h"
#endif

namespace ovelin::app {

namespace {

using ovelin::win::narrow;
using ovelin::win::widen;

constexpr UINT msg_tray = WM_APP + 1;  // the icon's callback
constexpr UINT msg_run = WM_APP + 2;   // a function for the window's thread, in lParam
constexpr UINT tray_id = 1;
enum Item : UINT { item_status = 1, item_toggle, item_open, item_quit };

struct Shell {
  App* app = nullptr;
  HWND hwnd = nullptr;
  HMENU menu = nullptr;
  HICON icon = nullptr;
  UINT taskbarCreated = 0, showMessage = 0;
  bool iconShown = false, version4 = false;
  int iconAdds = 0;  // how often the icon was added (test hook)
  std::wstring tooltip = L"OvelinDNS";
  std::unique_ptr<BridgeServer> bridge;
  std::string profile;  // Edge's profile folder for the window
  Framework framework;
  TrayLoop loop;
  std::atomic<long long> lastLaunch{-1000000};  // when the browser was last started, steady ms
};

Shell shell;

// Runs f on the window's thread.
void onWindowThread(std::function<void()> f) {
  auto* p = new std::function<void()>(std::move(f));
  if (!shell.hwnd || !PostMessageW(shell.hwnd, msg_run, 0, reinterpret_cast<LPARAM>(p))) delete p;
}

#ifdef OVELIN_TEST_HOOK
// The tray's state as the test reads it.
void hookTray() {
  auto text = [](UINT id) {
    wchar_t buf[256] = {};
    GetMenuStringW(shell.menu, id, buf, 256, MF_BYCOMMAND);
    return narrow(buf);
  };
  std::string s = "icon=" + std::string(shell.iconShown ? "shown" : "missing") +
                  "\nadded=" + std::to_string(shell.iconAdds) + "\ntooltip=" + narrow(shell.tooltip) +
                  "\nstatus=" + text(item_status) + "\ntoggle=" + text(item_toggle) + "\nopen=" + text(item_open) +
                  "\nquit=" + text(item_quit) + "\n";
  windows::hookWrite("tray", s);
}

// The open menu's items and where they are on the screen, for a test that clicks them.
void hookMenu() {
  std::string s;
  for (int i = 0, n = GetMenuItemCount(shell.menu); i < n; ++i) {
    RECT r{};
    if (!GetMenuItemRect(nullptr, shell.menu, static_cast<UINT>(i), &r)) return;
    wchar_t buf[256] = {};
    GetMenuStringW(shell.menu, static_cast<UINT>(i), buf, 256, MF_BYPOSITION);
    s += std::to_string(GetMenuItemID(shell.menu, i)) + " " + std::to_string(r.left) + " " + std::to_string(r.top) +
         " " + std::to_string(r.right) + " " + std::to_string(r.bottom) + " " + narrow(buf) + "\n";
  }
  windows::hookWrite("menu", s);
}
#endif

// --- the tray -----------------------------------------------------------------------------------

NOTIFYICONDATAW iconData(UINT flags) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = shell.hwnd;
  d.uID = tray_id;
  d.uFlags = flags;
  return d;
}

// Adds the icon; again after Explorer restarted (the icon went with it) or when the shell asks for
// it again for another reason (the icon may still be there: it is taken away first).
void addIcon() {
  NOTIFYICONDATAW gone = iconData(0);
  Shell_NotifyIconW(NIM_DELETE, &gone);
  NOTIFYICONDATAW d = iconData(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  d.uCallbackMessage = msg_tray;
  d.hIcon = shell.icon;
  wcsncpy(d.szTip, shell.tooltip.c_str(), std::size(d.szTip) - 1);
  shell.iconShown = Shell_NotifyIconW(NIM_ADD, &d);
  shell.iconAdds += shell.iconShown;
  d.uVersion = NOTIFYICON_VERSION_4;
  shell.version4 = shell.iconShown && Shell_NotifyIconW(NIM_SETVERSION, &d);
#ifdef OVELIN_TEST_HOOK
  hookTray();
#endif
}

void setTooltip(const std::string& text) {
  shell.tooltip = widen(text);
  NOTIFYICONDATAW d = iconData(NIF_TIP | NIF_SHOWTIP);
  wcsncpy(d.szTip, shell.tooltip.c_str(), std::size(d.szTip) - 1);
  if (shell.iconShown) Shell_NotifyIconW(NIM_MODIFY, &d);
}

// A menu title as Windows reads it: "&" marks a keyboard shortcut unless doubled.
std::wstring menuText(const std::string& text) {
  std::wstring w;
  for (wchar_t c : widen(text)) {
    if (c == L'&') w += L'&';
    w += c;
  }
  return w;
}

void setItem(UINT id, const std::string& text) {
  std::wstring w = menuText(text);
  MENUITEMINFOW mi{};
  mi.cbSize = sizeof mi;
  mi.fMask = MIIM_STRING;
  mi.dwTypeData = w.data();
  SetMenuItemInfoW(shell.menu, id, FALSE, &mi);
}

std::function<void(const std::string&)> itemSetter(UINT id) {
  return [id](const std::string& text) {
    onWindowThread([id, text] {
      if (id == 0)
        setTooltip(text);
      else
        setItem(id, text);
#ifdef OVELIN_TEST_HOOK
      hookTray();
#endif
    });
  };
}

HICON loadIcon() {
  int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
  if (auto* h = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, cx, cy, 0)))
    return h;
  // The embedded PNG in its one-image ICO wrapping.
  std::string ico = icoFromPNG(trayIconPNG());
  auto* bytes = reinterpret_cast<BYTE*>(ico.data());
  int at = LookupIconIdFromDirectoryEx(bytes, TRUE, cx, cy, LR_DEFAULTCOLOR);
  if (at <= 0 || static_cast<size_t>(at) >= ico.size()) return nullptr;
  return CreateIconFromResourceEx(bytes + at, static_cast<DWORD>(ico.size() - static_cast<size_t>(at)), TRUE,
                                  0x00030000, cx, cy, LR_DEFAULTCOLOR);
}

// On the window's thread, once: the icon, its tooltip and menu, and the loop that refreshes them.
void startTray() {
  if (shell.menu) return;
  shell.icon = loadIcon();
  shell.menu = CreatePopupMenu();
  AppendMenuW(shell.menu, MF_STRING | MF_GRAYED, item_status, L"Not connected");
  AppendMenuW(shell.menu, MF_STRING, item_toggle, L"Connect");
  AppendMenuW(shell.menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(shell.menu, MF_STRING, item_open, L"Open OvelinDNS");
  AppendMenuW(shell.menu, MF_STRING, item_quit, L"Quit OvelinDNS");
  addIcon();
  TrayUI ui{itemSetter(item_status), itemSetter(0), itemSetter(item_toggle), itemSetter(item_open),
            itemSetter(item_quit)};
  std::thread([ui] { shell.loop.run(*shell.app, ui); }).detach();
}

void showMenu() {
  POINT at{};
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if its owner is in the foreground.
  SetForegroundWindow(shell.hwnd);
  UINT flags = TPM_RETURNCMD | TPM_RIGHTBUTTON | (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : 0);
  UINT chosen = static_cast<UINT>(TrackPopupMenuEx(shell.menu, flags, at.x, at.y, shell.hwnd, nullptr));
  PostMessageW(shell.hwnd, WM_NULL, 0, 0);
#ifdef OVELIN_TEST_HOOK
  windows::hookWrite("menu", "");
#endif
  // Offered without waiting: a click while the loop is busy is dropped.
  if (chosen == item_toggle) shell.loop.offer(TrayClick::toggle);
  if (chosen == item_open) shell.loop.offer(TrayClick::open);
  if (chosen == item_quit) shell.loop.offer(TrayClick::quit);
}

void onTrayEvent(UINT event) {
  // Either mouse button opens the menu (with version 4 the shell reports a click as a selection
  // and a right click as a context menu; before it, as the button's release).
  bool open = shell.version4 ? (event == NIN_SELECT || event == NIN_KEYSELECT || event == WM_CONTEXTMENU)
                             : (event == WM_LBUTTONUP || event == WM_RBUTTONUP);
  if (open && shell.menu) showMenu();
}

// --- the window ---------------------------------------------------------------------------------

long long steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Shows the page: raises its app window when one is open, otherwise starts Edge on the page (the
// default browser without Edge), as the signed-in user. At start, windows left by an earlier run
// are closed first: their address and secret are dead.
void openWindow(bool atStart = false) {
  std::thread([atStart] {
    if (atStart)
      windows::closeAppWindows();
    else if (windows::raiseAppWindow())
      return;
    // A window started a moment ago may not be up yet: a second one is not started.
    long long now = steadyMs(), last = shell.lastLaunch.load();
    if (now - last < 5000 || !shell.lastLaunch.compare_exchange_strong(last, now)) return;
    std::string url = shell.bridge->pageURL();
#ifdef OVELIN_TEST_HOOK
    windows::hookWrite("page-url", url + "\n");
#endif
    std::string edge = windows::edgePath();
    auto r = edge.empty() ? windows::shellExecute(url, "")
                          : windows::shellExecute(edge, windows::edgeArguments(url, shell.profile));
    if (!r) std::fprintf(stderr, "ovelindns: cannot open the window: %s\n", r.error().text.c_str());
  }).detach();
}

void openURL(const std::string& url) {
  std::thread([url] {
    auto r = windows::shellExecute(url, "");
    if (!r) std::fprintf(stderr, "ovelindns: cannot open %s: %s\n", url.c_str(), r.error().text.c_str());
  }).detach();
}

LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == msg_tray) {
    onTrayEvent(LOWORD(lp));
    return 0;
  }
  if (msg == msg_run) {
    std::unique_ptr<std::function<void()>> f(reinterpret_cast<std::function<void()>*>(lp));
    (*f)();
    return 0;
  }
  if (shell.showMessage && msg == shell.showMessage) {
    // A second launch: the window once start-up has stored the framework, else nothing.
    shell.app->ShowWindow();
    return 0;
  }
  if (shell.taskbarCreated && msg == shell.taskbarCreated) {
    if (shell.menu) addIcon();  // Explorer restarted: the icon is gone with it
    return 0;
  }
  switch (msg) {
#ifdef OVELIN_TEST_HOOK
    case WM_ENTERIDLE:
      if (wp == MSGF_MENU) hookMenu();
      break;
#endif
    case WM_CLOSE:
      // Asked to end (taskkill): as the tray's quit, the settings are put back first.
      DestroyWindow(w);
      return 0;
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      // Logging off, shutting down, or an installer closing the program: the process may end as
      // soon as this returns, so the settings are put back now.
      if (wp) {
        (void)shell.app->Disconnect();
        if (lp & ENDSESSION_CLOSEAPP) DestroyWindow(w);
      }
      return 0;
    case WM_DESTROY: {
      NOTIFYICONDATAW d = iconData(0);
      if (shell.iconShown) Shell_NotifyIconW(NIM_DELETE, &d);
      shell.iconShown = false;
      PostQuitMessage(0);
      return 0;
    }
    default: break;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// A second launch: asks the running copy to show its window and ends.
int showOtherInstance(const std::wstring& cls) {
  for (int i = 0; i < 50; ++i) {
    if (HWND other = FindWindowW(cls.c_str(), nullptr)) {
      // The running copy may bring its window to the front: this launch has the user's click.
      DWORD pid = 0;
      GetWindowThreadProcessId(other, &pid);
      AllowSetForegroundWindow(pid);
      PostMessageW(other, shell.showMessage, 0, 0);
      return 0;
    }
    Sleep(100);  // the first copy is still starting; it shows its window when it is up
  }
  return 0;
}

// The port of the last run, so that the page keeps its origin (and its stored language) across runs.
uint16_t savedPort() {
  if (shell.profile.empty()) return 0;
  auto text = readFile(pathIn(shell.profile, "window-port"), 16);
  if (!text) return 0;
  int p = std::atoi(text->c_str());
  return p >= 1024 && p <= 65535 ? static_cast<uint16_t>(p) : 0;
}

void savePort(uint16_t port) {
  if (shell.profile.empty() || port == savedPort()) return;
  CreateDirectoryW(widen(shell.profile).c_str(), nullptr);
  (void)writeFileAtomic(pathIn(shell.profile, "window-port"), std::to_string(port) + "\n", 0600);
}

}  // namespace

int runDesktop(App& app, int, char**) {
  shell.app = &app;
#ifdef OVELIN_TEST_HOOK
  windows::hookStart();
#endif
  std::wstring id = widen(applicationID(build::domain));
  shell.showMessage = RegisterWindowMessageW((id + L".show").c_str());
  shell.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // One copy per session: the mutex lives in the session's namespace and ends with the process.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + id).c_str());
  if (!mutex) {
    std::fprintf(stderr, "ovelindns: %s\n", ovelin::win::errorText(GetLastError()).c_str());
    return 1;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) return showOtherInstance(id);

  shell.profile = windows::windowDataDir();
  if (!shell.profile.empty()) shell.profile += "\\Edge";
  auto bridge =
      BridgeServer::start([](std::string_view m, std::string_view a) { return shell.app->call(m, a); }, savedPort());
  if (!bridge) {
    std::fprintf(stderr, "ovelindns: %s\n", bridge.error().text.c_str());
    return 1;
  }
  shell.bridge = std::move(*bridge);
  savePort(shell.bridge->port());

  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = inst;
  wc.lpszClassName = id.c_str();
  wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
  if (!RegisterClassExW(&wc)) {
    std::fprintf(stderr, "ovelindns: %s\n", ovelin::win::errorText(GetLastError()).c_str());
    return 1;
  }
  // Never shown: it owns the tray icon and receives the shell's messages.
  shell.hwnd = CreateWindowExW(0, id.c_str(), L"OvelinDNS", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
  if (!shell.hwnd) {
    std::fprintf(stderr, "ovelindns: %s\n", ovelin::win::errorText(GetLastError()).c_str());
    return 1;
  }
  // The program runs elevated: Explorer's messages (its restart, the icon's clicks) would be
  // filtered out as coming from below.
  for (UINT m : {shell.taskbarCreated, msg_tray, shell.showMessage})
    ChangeWindowMessageFilterEx(shell.hwnd, m, MSGFLT_ALLOW, nullptr);

  shell.framework.show = [] { openWindow(); };
  shell.framework.openURL = openURL;
  shell.framework.quit = [] { onWindowThread([] { DestroyWindow(shell.hwnd); }); };
  shell.framework.startTray = [] { onWindowThread(startTray); };
  openWindow(true);  // shown at start
  // Start-up runs beside the page's first calls, on a thread of its own.
  std::thread([] { shell.app->startup(&shell.framework); }).detach();

  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  shell.app->shutdown();
  windows::closeAppWindows();  // the page goes with the program
  return 0;
}

}  // namespace ovelin::app
