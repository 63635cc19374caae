/*
 * Starts programs through the desktop shell, and finds, raises and closes the page's Edge window.
 * shellExecute enters a COM apartment, has desktopShell walk from the desktop window to its
 * dispatch object, retries while that fails, then hands over the file and arguments.
 * raiseAppWindow and closeAppWindows pass different callbacks to EnumWindows, and both rely on
 * appWindow to recognise the window. Small owner types release the interfaces, variants and
 * apartment, so early returns need no cleanup of their own.
 */
#include "app/windows/shell.h"

#include <array>
#include <cstdio>

#include "core/cmdline.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <exdisp.h>
#include <knownfolders.h>
#include <oleauto.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "core/win.h"
#endif

namespace ovelin::app::windows {

std::string edgeArguments(std::string_view url, std::string_view profile) {
  std::array<std::string, 6> argv{
      "msedge.exe",     "--app=" + std::string(url), "--window-size=860,580", "--user-data-dir=" + std::string(profile),
      "--no-first-run", "--no-default-browser-check"};
  std::string line = commandLine(argv);
  // "msedge.exe" holds no space, so the first space in the line ends it, and a space inside the
  // profile path comes later.
  return line.substr(line.find(' ') + 1);  // the arguments without the program's name
}

#ifdef _WIN32

namespace {

// One COM interface pointer, released with its owner.
template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  // A copy would release the same reference twice.
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  // For out parameters: the callee overwrites p without releasing what it held, so pass an empty
  // Com.
  T** put() { return &p; }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Owns a VARIANT. Default construction leaves it VT_EMPTY, which stands for an omitted argument in
// the shell calls below.
struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  explicit Variant(int i) : Variant() {
    V_VT(&v) = VT_I4;
    V_I4(&v) = i;
  }
  explicit Variant(const std::wstring& s) : Variant() {
    V_VT(&v) = VT_BSTR;
    // VariantClear in the destructor frees this string, because the type tag is VT_BSTR.
    V_BSTR(&v) = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v); }
};

// Turns a failed HRESULT into an error led by `what`. Success codes other than S_OK pass too, so a
// caller that cares about S_FALSE must test for it first. A text that starts with "error " is
// replaced by the bare code, such as 0x80004005; other texts get the code in brackets.
Result<void> hresult(HRESULT hr, const char* what) {
  if (SUCCEEDED(hr)) return {};
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  std::string text = ovelin::win::errorText(static_cast<unsigned long>(hr));
  return fail(std::string(what) + ": " + (text.starts_with("error ") ? code : text + " (" + code + ")"));
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) out = ovelin::win::narrow(path);
  // Freed on failure as well; CoTaskMemFree accepts null.
  CoTaskMemFree(path);
  return out;
}

bool isFile(const std::string& path) {
  DWORD a = GetFileAttributesW(ovelin::win::widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The shell's own dispatch object: the desktop's window, its browser, the active view's
// background object and that object's application (the same object Explorer's windows run on).
Result<void> desktopShell(Com<IShellDispatch2>& out) {
  Com<IShellWindows> windows;
  if (auto r = hresult(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                        reinterpret_cast<void**>(windows.put())),
                       "the desktop's shell windows");
      !r)
    return r;
  Variant where(CSIDL_DESKTOP), empty;
  long hwnd = 0;
  Com<IDispatch> desktop;
  HRESULT hr = windows->FindWindowSW(&where.v, &empty.v, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.put());
  // S_FALSE counts as success in hresult, so it is caught here, before desktop is used.
  if (hr == S_FALSE || !desktop) return fail("the desktop's shell window was not found");
  if (auto r = hresult(hr, "the desktop's shell window"); !r) return r;
  Com<IServiceProvider> services;
  if (auto r = hresult(desktop->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(services.put())),
                       "the desktop's services");
      !r)
    return r;
  Com<IShellBrowser> browser;
  if (auto r = hresult(
          services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, reinterpret_cast<void**>(browser.put())),
          "the desktop's browser");
      !r)
    return r;
  Com<IShellView> view;
  if (auto r = hresult(browser->QueryActiveShellView(view.put()), "the desktop's view"); !r) return r;
  Com<IDispatch> background;
  if (auto r = hresult(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, reinterpret_cast<void**>(background.put())),
                       "the desktop view's object");
      !r)
    return r;
  Com<IShellFolderViewDual> folderView;
  if (auto r = hresult(background->QueryInterface(IID_IShellFolderViewDual, reinterpret_cast<void**>(folderView.put())),
                       "the desktop's folder view");
      !r)
    return r;
  Com<IDispatch> application;
  if (auto r = hresult(folderView->get_Application(application.put()), "the shell's application"); !r) return r;
  return hresult(application->QueryInterface(IID_IShellDispatch2, reinterpret_cast<void**>(out.put())),
                 "the shell's dispatch");
}

// Pairs CoInitializeEx with CoUninitialize. S_FALSE (already initialised on this thread) must be
// balanced too, while a failure such as a different apartment mode must not, hence SUCCEEDED.
struct ComApartment {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ComApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

}  // namespace

std::string edgePath() {
  // App Paths under HKLM is written by Edge's installer and only administrators can change it.
  wchar_t buf[MAX_PATH * 2] = {};
  // In bytes, as the registry call wants it, not in characters.
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr,
                   RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS) {
    std::string p = ovelin::win::narrow(buf);
    // The entry may be quoted; the quotes are not part of the path and would make isFile fail.
    if (p.size() > 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
    // An entry whose file is gone falls through to the usual folders.
    if (isFile(p)) return p;
  }
  for (const KNOWNFOLDERID* base : {&FOLDERID_ProgramFilesX86, &FOLDERID_ProgramFiles}) {
    std::string dir = knownFolder(*base);
    // An empty base would leave a path rooted at the current drive.
    if (dir.empty()) continue;
    std::string p = dir + "\\Microsoft\\Edge\\Application\\msedge.exe";
    if (isFile(p)) return p;
  }
  return "";
}

std::string windowDataDir() {
  std::string local = knownFolder(FOLDERID_LocalAppData);
  return local.empty() ? "" : local + "\\OvelinDNS";
}

Result<void> shellExecute(const std::string& file, const std::string& args) {
  // Declared before the interface pointers, so it is destroyed after them: they must be released
  // while COM is still initialised.
  ComApartment com;
  if (FAILED(com.hr)) return hresult(com.hr, "COM");
  Com<IShellDispatch2> shell;
  // Just after logging on (a program started with the session) the shell may not be serving yet.
  // Bounded by time, not tries: one try can itself wait long for a shell that does not answer.
  const ULONGLONG until = GetTickCount64() + 10000;
  Result<void> reached = desktopShell(shell);
  // The first try is made in any case. The clock is read between tries, 250 ms apart, so a try
  // begun before the deadline runs to its end.
  while (!reached && GetTickCount64() < until) {
    Sleep(250);
    reached = desktopShell(shell);
  }
  if (!reached) return reached;
  BSTR name = SysAllocString(ovelin::win::widen(file).c_str());
  // dir stays VT_EMPTY, so no working folder is given. The variants keep ownership of their
  // strings; the call receives plain VARIANT values.
  Variant arguments(ovelin::win::widen(args)), dir, operation(std::wstring(L"open")), show(SW_SHOWNORMAL);
  HRESULT hr = shell->ShellExecute(name, arguments.v, dir.v, operation.v, show.v);
  SysFreeString(name);
  return hresult(hr, "the shell's ShellExecute");
}

namespace {

// The page's app window: Edge's window class and the page's title, in Edge's own process.
bool appWindow(HWND w) {
  // Cheap tests come first, the process lookup last, since this runs for many windows. A title
  // longer than 63 characters is cut, and so still differs from window_title.
  wchar_t cls[64] = {}, title[64] = {};
  if (!GetClassNameW(w, cls, 64) || std::wstring_view(cls) != L"Chrome_WidgetWin_1") return false;
  if (GetWindowTextW(w, title, 64) <= 0 || ovelin::win::narrow(title) != window_title) return false;
  // Hidden windows are passed over, but a minimised one counts, so that raiseAppWindow can restore
  // it.
  if (!IsWindowVisible(w) && !IsIconic(w)) return false;
  // Edge's own window, not a page of that title in some other program.
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // A process that cannot be opened counts as not Edge.
  if (!h) return false;
  wchar_t image[MAX_PATH * 2] = {};
  DWORD len = MAX_PATH * 2;
  // len goes in as the buffer's size in characters and comes back as the path's length.
  bool edge = QueryFullProcessImageNameW(h, 0, image, &len);
  CloseHandle(h);
  std::wstring_view img(image, edge ? len : 0);
  // The suffix is 11 characters with its backslash, so "notmsedge.exe" does not match. It reaches
  // the end of the path in a zeroed buffer, which gives _wcsicmp its terminator.
  return edge && img.size() >= 11 && _wcsicmp(img.substr(img.size() - 11).data(), L"\\msedge.exe") == 0;
}

BOOL CALLBACK findAppWindow(HWND w, LPARAM found) {
  if (!appWindow(w)) return TRUE;
  *reinterpret_cast<HWND*>(found) = w;
  // Stops the enumeration at the first match. EnumWindows then returns FALSE as well, so the
  // caller looks at the handle instead.
  return FALSE;
}

// Posts the message without waiting, so windows may still be open when closeAppWindows returns.
// TRUE keeps the enumeration going to further matches.
BOOL CALLBACK closeAppWindow(HWND w, LPARAM) {
  if (appWindow(w)) PostMessageW(w, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

bool raiseAppWindow() {
  HWND w = nullptr;
  EnumWindows(findAppWindow, reinterpret_cast<LPARAM>(&w));
  if (!w) return false;
  // Restoring just the minimised case leaves a maximised window at its size.
  if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
  // Windows may refuse the foreground change; the true below means that a window was found.
  SetForegroundWindow(w);
  return true;
}

void closeAppWindows() { EnumWindows(closeAppWindow, 0); }

#endif

}  // namespace ovelin::app::windows
