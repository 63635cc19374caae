#pragma once
// Whole-file reads and crash-safe whole-file writes.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ovelin {

// The text of the innermost error when a file to read does not exist: test with err.is(...).
inline constexpr const char* file_not_exist = "file does not exist";

// Replaces the file at path with exactly these bytes, so that a crash leaves either the old file
// or the new one, never a part: the bytes go to a temporary file in the same directory, are
// flushed to disk, and the temporary file is renamed over path. The file gets exactly `mode`
// (e.g. 0600), also when it existed before with other bits. A symbolic link at path is replaced by
// the file, not followed.
Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode);

// The whole content of the regular file at path (symbolic links followed); fails when it is
// longer than limit bytes or is not a regular file (a directory, a FIFO, a device).
Result<std::string> readFile(const std::string& path, std::size_t limit);

// A path from UTF-8 text and back. (On Windows std::filesystem::path would read and give a narrow
// string in the ANSI code page, so a user folder such as C:\Users\Zoë would not be found.)
inline std::filesystem::path pathOf(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
inline std::string utf8Of(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The path of `name` inside the folder `dir`, both UTF-8, with the platform's separator. (On
// Windows std::filesystem::path would read a narrow string in the ANSI code page.)
inline std::string pathIn(const std::string& dir, std::string_view name) {
#ifdef _WIN32
  constexpr char sep = '\\';
#else
  constexpr char sep = '/';
#endif
  std::string p = dir;
  if (!p.empty() && p.back() != sep && p.back() != '/') p += sep;
  return p.append(name);
}

}  // namespace ovelin
