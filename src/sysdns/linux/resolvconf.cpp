#include "sysdns/linux/resolvconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/files.h"

namespace ovelin::sysdns {

namespace {

constexpr std::size_t resolvLimit = 1 << 20;

Error osError(const std::string& what, int err) { return Error{what + ": " + std::strerror(err), nullptr}; }

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A file's words: the keyword and its first argument.
bool isNameserver(std::string_view line, std::string* address) {
  std::istringstream in{std::string(line)};
  std::string key, value;
  in >> key;
  if (key != "nameserver") return false;
  in >> value;
  if (address) *address = value.substr(0, value.find('%'));
  return true;
}

Result<void> writeInPlace(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(osError("open " + path, errno));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(osError("write " + path, err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  if (::close(fd) != 0) return fail(osError("close " + path, errno));
  return {};
}

// Whether path is a mount point of its own (a file bound over it, as container runtimes do):
// listed in this process's mount table, or on another device than its directory.
bool mountPoint(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string id, parent, dev, root, point;
    if (!(in >> id >> parent >> dev >> root >> point)) continue;
    std::string unescaped;  // blanks and the like are written as \ooo
    for (std::size_t i = 0; i < point.size(); ++i) {
      auto octal = [&](std::size_t k) { return point[k] >= '0' && point[k] <= '7'; };
      if (point[i] == '\\' && i + 3 < point.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
        unescaped += static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0'));
        i += 3;
      } else {
        unescaped += point[i];
      }
    }
    if (unescaped == path) return true;
  }
  struct stat f, d;
  if (::lstat(path.c_str(), &f) != 0 || ::stat(dirOf(path).c_str(), &d) != 0) return false;
  return f.st_dev != d.st_dev;
}

// rename fails with EBUSY on a mount point; a temporary file cannot be made in a read-only /etc
// while the bound file itself stays writable.
bool needsInPlace(const Error& e) {
  return e.text.find(std::strerror(EBUSY)) != std::string::npos ||
         e.text.find(std::strerror(EROFS)) != std::string::npos ||
         e.text.find(std::strerror(EXDEV)) != std::string::npos;
}

}  // namespace

std::vector<std::string> nameservers(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line, addr;
  while (std::getline(in, line))
    if (isNameserver(line, &addr) && !addr.empty()) out.push_back(addr);
  return out;
}

std::vector<std::string> searchDomains(std::string_view text) {
  constexpr std::size_t maxDomains = 64, maxWord = 255;
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, word;
    words >> key;
    if (key != "search" && key != "domain") continue;
    // As the C library reads it: the last search or domain line counts; domain names one.
    out.clear();
    while (words >> word && out.size() < (key == "domain" ? 1 : maxDomains)) {
      if (word[0] == '#' || word[0] == ';') break;
      if (word.size() <= maxWord) out.push_back(word);
    }
  }
  return out;
}

std::string withServers(std::string_view text, const std::vector<std::string>& servers) {
  std::string out = "# Written by OvelinDNS while it is connected; the previous file returns on disconnect.\n";
  for (const auto& s : servers) out += "nameserver " + s + "\n";
  // Only the lines that say how names are searched and asked; what else the file held returns
  // with it on disconnect.
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "search" || key == "domain" || key == "options") out += line + "\n";
  }
  return out;
}

Result<SavedFile> readResolvConf(const std::string& path) {
  SavedFile f;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(osError("stat " + path, errno));
    f.Type = "missing";
    return f;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(osError("readlink " + path, errno));
    target.resize(static_cast<std::size_t>(n));
    f.Type = "symlink";
    f.Target = std::move(target);
    // The bytes behind a dangling link are simply empty: the link itself is what comes back.
    if (auto data = readFile(path, resolvLimit)) f.Data = std::move(*data);
    return f;
  }
  auto data = readFile(path, resolvLimit);
  if (!data) return fail(data.error());
  f.Type = "file";
  f.Data = std::move(*data);
  f.Mode = st.st_mode & 07777;
  return f;
}

Result<void> writeResolvConf(const std::string& path, std::string_view bytes, unsigned mode) {
  if (mountPoint(path)) return writeInPlace(path, bytes);
  auto r = writeFileAtomic(path, bytes, mode);
  if (!r && needsInPlace(r.error())) return writeInPlace(path, bytes);
  return r;
}

Result<void> putBack(const std::string& path, const SavedFile& f) {
  if (f.Type == "missing") {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(osError("remove " + path, errno));
    return {};
  }
  if (f.Type == "symlink") {
    std::string tmp = path + ".ovelin-link";
    ::unlink(tmp.c_str());
    if (::symlink(f.Target.c_str(), tmp.c_str()) != 0) return fail(osError("symlink " + tmp, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return fail(osError("rename " + tmp, err));
    }
    return {};
  }
  if (f.Type == "file") {
    // Never group- or world-writable, whatever the (user-writable) backup claims.
    return writeResolvConf(path, f.Data, f.Mode & 0755);
  }
  return fail("backup: unknown resolv.conf type " + quote(f.Type));
}

}  // namespace ovelin::sysdns
