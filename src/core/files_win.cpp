// The Windows branch of files.h: paths are UTF-8 and reach the system as UTF-16 (user folders
// with non-ASCII names); "private" modes become an access list for the current user alone.
#ifdef _WIN32
#include "core/files.h"

#include <windows.h>

#include <string>

#include "core/win.h"

namespace ovelin {

namespace {

Error osError(const char* op, const std::string& path, DWORD err) {
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
    return wrap(std::string(op) + " " + path + ": ", Error{file_not_exist, nullptr});
  return Error{std::string(op) + " " + path + ": " + win::errorText(err), nullptr};
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Removes the temporary file unless the write went through.
struct TempName {
  std::wstring name;
  bool keep = false;
  ~TempName() {
    if (!keep && !name.empty()) DeleteFileW(name.c_str());
  }
};

}  // namespace

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  // Modes without group or other bits (0600, 0400) get the owner-only access list; the others
  // inherit the folder's, as files do on Windows.
  win::SecurityDescriptor sd;
  if ((mode & 077) == 0) {
    auto d = win::ownerOnlyDescriptor(false);
    if (!d) return fail(d.error());
    sd = std::move(*d);
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  std::wstring target = win::widen(path);
  TempName tmp;
  Handle file;
  for (int attempt = 0; attempt < 100 && file.h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp.name = target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) +
               L"-" + std::to_wstring(attempt);
    file.h = CreateFileW(tmp.name.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      DWORD err = GetLastError();
      std::string name = win::narrow(tmp.name);
      tmp.name.clear();
      return fail(osError("create", name, err));
    }
  }
  if (file.h == INVALID_HANDLE_VALUE) {
    tmp.name.clear();
    return fail(osError("create", path + ".tmp", ERROR_FILE_EXISTS));
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(file.h, p, chunk, &n, nullptr)) return fail(osError("write", win::narrow(tmp.name), GetLastError()));
    p += n;
    left -= n;
  }
  if (!FlushFileBuffers(file.h)) return fail(osError("sync", win::narrow(tmp.name), GetLastError()));
  HANDLE h = file.h;
  file.h = INVALID_HANDLE_VALUE;
  if (!CloseHandle(h)) return fail(osError("close", win::narrow(tmp.name), GetLastError()));
  // Replaces a file or a symbolic link at path (the link itself, not its target).
  if (!MoveFileExW(tmp.name.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(osError("rename", win::narrow(tmp.name), GetLastError()));
  tmp.keep = true;
  return {};
}

Result<std::string> readFile(const std::string& path, std::size_t limit) {
  Handle file;
  file.h = CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A folder cannot be opened as a file: say what it is, as on Linux.
    DWORD attrs = GetFileAttributesW(win::widen(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return fail("read " + path + ": not a regular file");
    return fail(osError("open", path, err));
  }
  // Pipes and devices are not files to read settings from.
  if (GetFileType(file.h) != FILE_TYPE_DISK) return fail("read " + path + ": not a regular file");
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.h, buf, sizeof buf, &n, nullptr)) return fail(osError("read", path, GetLastError()));
    if (n == 0) break;
    if (out.size() + n > limit) return fail("read " + path + ": file larger than " + std::to_string(limit) + " bytes");
    out.append(buf, n);
  }
  return out;
}

}  // namespace ovelin
#endif
