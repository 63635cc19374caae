#include "app/shortcut.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "app/assets.h"
#include "core/bytes.h"
#include "core/files.h"

#ifdef _WIN32
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>
// after windows.h
#include <knownfolders.h>
#include <shlobj.h>
#include <shobjidl.h>
#else
#include <unistd.h>
#endif

namespace ovelin::app {

namespace {

#ifdef _WIN32
constexpr char sepChar = '\\';
#else
constexpr char sepChar = '/';
#endif

// The raw value of a key's first line in a desktop entry; "" when there is none.
std::string_view entryValue(std::string_view entry, std::string_view key) {
  size_t pos = 0;
  while (pos < entry.size()) {
    size_t end = entry.find('\n', pos);
    if (end == std::string_view::npos) end = entry.size();
    std::string_view line = entry.substr(pos, end - pos);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return line.substr(key.size() + 1);
    pos = end + 1;
  }
  return {};
}

}  // namespace

std::string shortcutPath(std::string_view exe, std::string_view tempDir, std::string_view base) {
  if (exe.empty() || base.empty()) return "";
  std::string e = asciiLower(exe);
  if (e.find("\\scoop\\") != std::string::npos) return "";
  std::string t = asciiLower(tempDir);
  if (!t.empty() && t.back() != sepChar) t += sepChar;
  if (!tempDir.empty() && e.starts_with(t)) return "";
  std::string b(base);
  if (b.back() != sepChar) b += sepChar;
#ifdef _WIN32
  return b + "Microsoft\\Windows\\Start Menu\\Programs\\OvelinDNS.lnk";
#else
  return b + "applications/OvelinDNS.desktop";
#endif
}

std::string desktopEntry(std::string_view exe, std::string_view icon) {
  // The argument is quoted with backslash escapes, and the value's own escaping doubles every
  // backslash again; a "%" is a field code unless doubled.
  std::string quoted = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string dir = std::filesystem::path(exe).parent_path().string();
  auto escaped = [](std::string_view v) {
    std::string out;
    for (char c : v) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  };
  std::string entry = "[Desktop Entry]\nType=Application\nName=OvelinDNS\nComment=OvelinDNS\nExec=" + quoted +
                      "\nPath=" + escaped(dir) + "\n";
  if (!icon.empty()) entry += "Icon=" + escaped(icon) + "\n";
  return entry + "Terminal=false\nCategories=Network;\n";
}

std::string desktopEntryTarget(std::string_view entry) {
  std::string_view value = entryValue(entry, "Exec");
  // Undo the value's escaping first, then the argument's quoting.
  std::string v;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      v += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      v += value[i];
    }
  }
  std::string target;
  if (!v.empty() && v[0] == '"') {
    for (size_t i = 1; i < v.size(); ++i) {
      if (v[i] == '"') break;
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      target += v[i];
    }
  } else {
    target = v.substr(0, v.find(' '));
  }
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    out += target[i];
    if (target[i] == '%' && i + 1 < target.size() && target[i + 1] == '%') ++i;
  }
  return out;
}

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

HRESULT invoke(IDispatch* d, const wchar_t* name, WORD flags, VARIANT* args, UINT nargs, VARIANT* result) {
  DISPID id;
  LPOLESTR n = const_cast<LPOLESTR>(name);
  HRESULT hr = d->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS p{args, nullptr, nargs, 0};
  if (flags & DISPATCH_PROPERTYPUT) {
    p.rgdispidNamedArgs = &named;
    p.cNamedArgs = 1;
  }
  return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &p, result, nullptr, nullptr);
}

void putString(IDispatch* d, const wchar_t* name, const std::wstring& value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(value.c_str());
  invoke(d, name, DISPATCH_PROPERTYPUT, &v, 1, nullptr);
  VariantClear(&v);
}

// The target of the shortcut at path; "" when there is none.
std::string linkTarget(const std::string& path) {
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  std::string out;
  wchar_t target[MAX_PATH * 2] = {};
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(widen(path).c_str(), STGM_READ)) &&
      SUCCEEDED(link->GetPath(target, MAX_PATH * 2, nullptr, SLGP_RAWPATH)))
    out = narrow(target);
  if (file) file->Release();
  if (link) link->Release();
  return out;
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p)) && p) out = narrow(p);
  CoTaskMemFree(p);
  return out;
}

}  // namespace

void ensureShortcut() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  if (n == 0 || n >= 32768) return;
  std::wstring exeW(buf, n);
  std::string exe = narrow(exeW);
  wchar_t tmp[MAX_PATH + 1];
  DWORD tn = GetTempPathW(MAX_PATH + 1, tmp);
  std::string tempDir = tn ? narrow(std::wstring(tmp, tn)) : std::string();
  // The wide variable: the narrow one is in the ANSI code page, which cannot spell every user's name.
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  std::string path = shortcutPath(exe, tempDir, appdata ? narrow(appdata) : std::string());
  if (path.empty()) return;
  // This runs on a thread of its own, so the apartment is this routine's alone.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return;
  auto same = [&exe](const std::string& target) { return asciiLower(target) == asciiLower(exe); };
  bool current = same(linkTarget(path));
  // Installed for every user, with a shortcut of its own in the machine's Start menu: a user's
  // shortcut would only show the program twice and outlive its removal. One made for this same
  // program earlier goes.
  if (std::string common = knownFolder(FOLDERID_CommonPrograms);
      !common.empty() && same(linkTarget(common + "\\OvelinDNS.lnk"))) {
    if (current) DeleteFileW(widen(path).c_str());
    CoUninitialize();
    return;
  }
  CLSID clsid;
  IDispatch* shell = nullptr;
  IDispatch* link = nullptr;
  if (!current && SUCCEEDED(CLSIDFromProgID(L"WScript.Shell", &clsid)) &&
      SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                 reinterpret_cast<void**>(&shell)))) {
    VARIANT arg, res;
    VariantInit(&arg);
    VariantInit(&res);
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocString(widen(path).c_str());
    if (SUCCEEDED(invoke(shell, L"CreateShortcut", DISPATCH_METHOD, &arg, 1, &res)) && res.vt == VT_DISPATCH &&
        res.pdispVal) {
      link = res.pdispVal;
      link->AddRef();
    }
    VariantClear(&arg);
    VariantClear(&res);
  }
  if (link) {
    std::wstring dir = exeW.substr(0, exeW.find_last_of(L"\\/"));
    putString(link, L"TargetPath", exeW);
    putString(link, L"WorkingDirectory", dir);
    putString(link, L"Description", L"OvelinDNS");
    invoke(link, L"Save", DISPATCH_METHOD, nullptr, 0, nullptr);
    link->Release();
  }
  if (shell) shell->Release();
  CoUninitialize();
}

#else

std::string systemEntryPath(std::string_view exe) {
  auto prefix = std::filesystem::path(exe).parent_path().parent_path();
  if (prefix.empty()) return "";
  return (prefix / "share" / "applications" / "OvelinDNS.desktop").string();
}

void ensureShortcutFor(const std::string& exe, const std::string& tempDir, const std::string& base) {
  std::string path = shortcutPath(exe, tempDir, base);
  if (path.empty()) return;
  // The menu shows the application's mark from the icon theme's folder of the same data home.
  std::string icon = base + "/icons/hicolor/128x128/apps/ovelindns.png";
  std::error_code ec;
  // Installed for the whole system, with a menu entry of its own: a user's entry would only hide
  // it and outlive the program's removal. One made for this same program earlier goes.
  if (std::string system = systemEntryPath(exe); !system.empty() && std::filesystem::exists(system, ec)) {
    if (auto old = readFile(path, 1 << 16); old && desktopEntryTarget(*old) == exe) {
      std::filesystem::remove(path, ec);
      if (auto mark = readFile(icon, 1 << 20); mark && *mark == trayIconPNG()) std::filesystem::remove(icon, ec);
    }
    return;
  }
  if (auto have = readFile(icon, 1 << 20); !have || *have != trayIconPNG()) {
    std::filesystem::create_directories(std::filesystem::path(icon).parent_path(), ec);
    if (ec || !writeFileAtomic(icon, trayIconPNG(), 0644)) icon.clear();
  }
  std::string want = desktopEntry(exe, icon);
  // File names on Linux differ by letter case, so only an exact match counts as current; an entry
  // from before the icon, or naming another one, is rewritten.
  if (auto old = readFile(path, 1 << 16);
      old && desktopEntryTarget(*old) == exe && entryValue(*old, "Icon") == entryValue(want, "Icon"))
    return;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return;
  (void)writeFileAtomic(path, want, 0644);
}

void ensureShortcut() {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || exe.empty()) return;
  // A path with a line break cannot be written into a desktop entry.
  if (exe.find_first_of("\r\n") != std::string::npos) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string tempDir = tmp && *tmp ? tmp : "/tmp";
  std::string base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.local/share";
  }
  ensureShortcutFor(exe, tempDir, base);
}

#endif

}  // namespace ovelin::app
