#include "core/files.h"

#ifdef _WIN32
// The Windows branch lives in files_win.cpp.
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ovelin {

namespace {

Error osError(const char* op, const std::string& path, int err) {
  if (err == ENOENT) return wrap(std::string(op) + " " + path + ": ", Error{file_not_exist, nullptr});
  return Error{std::string(op) + " " + path + ": " + std::strerror(err), nullptr};
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes the descriptor and removes the temporary file unless the write went through.
struct TempFile {
  int fd = -1;
  std::string name;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !name.empty()) ::unlink(name.c_str());
  }
};

}  // namespace

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  TempFile tmp;
  std::string pattern = path + ".tmp-XXXXXX";
  tmp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (tmp.fd < 0) return fail(osError("create", pattern, errno));
  tmp.name = pattern;
  // fchmod, not the umask-filtered creation mode: the result must be exactly `mode`.
  if (::fchmod(tmp.fd, static_cast<mode_t>(mode)) != 0) return fail(osError("chmod", tmp.name, errno));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(tmp.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", tmp.name, errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(tmp.fd) != 0) return fail(osError("sync", tmp.name, errno));
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return fail(osError("close", tmp.name, errno));
  if (::rename(tmp.name.c_str(), path.c_str()) != 0) return fail(osError("rename", tmp.name, errno));
  tmp.keep = true;
  // Make the rename itself durable; a failure here leaves a complete file either way.
  if (int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> readFile(const std::string& path, std::size_t limit) {
  // Non-blocking open: a FIFO in the file's place must not hang the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(osError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(osError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("read " + path + ": not a regular file");
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return fail("read " + path + ": file larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace ovelin
#endif
