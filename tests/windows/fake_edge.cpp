// A stand-in for Edge, installed by tests/windows/run where Edge lives: appends how it was started
// to msedge-runs.txt beside itself, one line a start: "elevated=0|1 parent=<parent's program file
// name> args=<its command line>". Started with --app=..., it keeps a window of Edge's class with the
// page's title, minimized, notes "restored" when something brings it back and "closed" when it is
// asked to close; it ends then, or after ten minutes.
#include <windows.h>
// windows.h first
#include <tlhelp32.h>

#include <string>

namespace {

std::wstring here() {
  wchar_t exe[MAX_PATH * 2] = {};
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH * 2);
  std::wstring p(exe, n);
  return p.substr(0, p.rfind(L'\\'));
}

void note(const std::wstring& line) {
  std::wstring path = here() + L"\\msedge-runs.txt";
  HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  std::wstring text = line + L"\n";
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), n, nullptr, nullptr);
  DWORD written = 0;
  WriteFile(f, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  CloseHandle(f);
}

bool elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  bool yes = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size) && e.TokenIsElevated;
  CloseHandle(token);
  return yes;
}

std::wstring parentName() {
  DWORD self = GetCurrentProcessId(), parent = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return L"?";
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  std::wstring name = L"?";
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (e.th32ProcessID == parent) name = e.szExeFile;
  CloseHandle(snap);
  return name;
}

bool minimized = false;  // set once the window is shown minimized

LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_SIZE && wp == SIZE_RESTORED && minimized) note(L"restored");
  if (msg == WM_CLOSE) note(L"closed");
  if (msg == WM_TIMER) DestroyWindow(w);
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR, int) {
  std::wstring args = GetCommandLineW();
  note(std::wstring(L"elevated=") + (elevated() ? L"1" : L"0") + L" parent=" + parentName() + L" args=" + args);
  if (args.find(L"--app=") == std::wstring::npos) return 0;
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.lpszClassName = L"Chrome_WidgetWin_1";
  RegisterClassW(&wc);
  HWND w = CreateWindowW(L"Chrome_WidgetWin_1", L"OvelinDNS", WS_OVERLAPPEDWINDOW, 0, 0, 860, 580, nullptr, nullptr,
                         inst, nullptr);
  if (!w) return 1;
  ShowWindow(w, SW_SHOWMINNOACTIVE);
  minimized = true;
  SetTimer(w, 1, 10 * 60 * 1000, nullptr);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}
