#include "core/cmdline.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace ovelin {

std::string quoteArg(std::string_view a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(a);
  std::string q = "\"";
  std::size_t backslashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quotation mark: then each is doubled and the mark escaped.
    q.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    q += c;
    backslashes = 0;
  }
  q.append(backslashes * 2, '\\');
  q += '"';
  return q;
}

std::string commandLine(std::span<const std::string> argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += quoteArg(a);
  }
  return line;
}

#ifdef _WIN32

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

namespace {

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

Result<void*> startHidden(const std::string& program, const std::string& line,
                          const std::vector<std::pair<std::string, std::string>>& env) {
  std::wstring text = widen(line);
  std::wstring path = widen(program);
  // This process's environment with the given variables set: "NAME=value" strings, each ended by
  // a NUL, the block by one more.
  std::wstring block;
  if (!env.empty()) {
    wchar_t* mine = GetEnvironmentStringsW();
    for (const wchar_t* v = mine; v && *v; v += wcslen(v) + 1) {
      std::wstring entry = v;
      bool replaced = false;
      for (const auto& [name, value] : env) {
        std::wstring prefix = widen(name) + L"=";
        replaced = replaced || _wcsnicmp(entry.c_str(), prefix.c_str(), prefix.size()) == 0;
      }
      if (!replaced) block += entry + L'\0';
    }
    if (mine) FreeEnvironmentStringsW(mine);
    for (const auto& [name, value] : env) block += widen(name) + L"=" + widen(value) + L'\0';
    block += L'\0';
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | (env.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT);
  if (!CreateProcessW(path.c_str(), text.data(), nullptr, nullptr, FALSE, flags, env.empty() ? nullptr : block.data(),
                      nullptr, &si, &pi))
    return fail("error " + std::to_string(GetLastError()));
  CloseHandle(pi.hThread);
  return static_cast<void*>(pi.hProcess);
}

std::string system32(std::string_view program) {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  std::string dir = n > 0 && n < MAX_PATH ? narrow(std::wstring(buf, n)) : std::string("C:\\Windows\\System32");
  return dir + "\\" + std::string(program);
}

#else

std::string system32(std::string_view program) { return "C:\\Windows\\System32\\" + std::string(program); }

#endif

}  // namespace ovelin
