#include "core/datadir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/files.h"

#ifdef _WIN32
#include <windows.h>

#include "core/win.h"
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace ovelin {
namespace fs = std::filesystem;

namespace {

Result<fs::path> baseDir() {
#ifdef _WIN32
  // The wide variable: the ANSI one cannot spell every user name (C:\Users\Zoë on a Chinese
  // system, for one).
  if (const wchar_t* app = _wgetenv(L"APPDATA"); app && *app) return fs::path(app);
  return fail("APPDATA is not set");
#else
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x);
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (!home || !*home) return fail("no home directory");
  return fs::path(home) / ".config";
#endif
}

}  // namespace

Result<std::string> dataDir() {
  auto base = baseDir();
  if (!base) return fail(base.error());
  fs::path dir = *base / "OvelinDNS";
  // Every folder made here is private to the user, parents included.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
#ifdef _WIN32
    // Created with an access list for the current user alone, passed on to what is made inside.
    auto sd = win::ownerOnlyDescriptor(true);
    if (!sd) return fail(sd.error());
    SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
    if (!CreateDirectoryW(it->c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS)
      return fail(utf8Of(*it) + ": " + win::errorText(GetLastError()));
#else
    if (!fs::create_directory(*it, ec) && ec) return fail(ec.message());
    fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, ec);
#endif
  }
  if (!fs::is_directory(dir, ec)) return fail(utf8Of(dir) + ": not a directory");
  return utf8Of(dir);
}

Result<std::string> dataFile(const std::string& name) {
  auto dir = dataDir();
  if (!dir) return dir;
  return utf8Of(pathOf(*dir) / pathOf(name));
}

const char* platformName() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace ovelin
