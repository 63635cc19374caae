#include "core/datadir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace ovelin {
namespace fs = std::filesystem;

namespace {

Result<fs::path> base_dir() {
#ifdef _WIN32
  if (const char* app = std::getenv("APPDATA"); app && *app) return fs::path(app);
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

Result<std::string> data_dir() {
  auto base = base_dir();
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
    if (!fs::create_directory(*it, ec) && ec) return fail(ec.message());
    fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (!fs::is_directory(dir, ec)) return fail(dir.string() + ": not a directory");
  return dir.string();
}

Result<std::string> data_file(const std::string& name) {
  auto dir = data_dir();
  if (!dir) return dir;
  return (fs::path(*dir) / name).string();
}

const char* platform_name() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace ovelin
