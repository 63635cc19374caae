#include "update/install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/cmdline.h"
#include "core/datadir.h"
#include "core/files.h"
#include "update/client.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace ovelin::update {

namespace fs = std::filesystem;

namespace {

Result<std::string> findExecutable() {
  std::error_code ec;
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return fail("update: cannot find the running executable");
  buf.resize(n);
  auto p = fs::path(std::move(buf));
#else
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("update: cannot find the running executable: " + ec.message());
#endif
  return utf8Of(p);
}

}  // namespace

Result<std::string> executablePath() {
  static std::mutex mu;
  static std::optional<std::string> found;
  std::lock_guard lock(mu);
  if (!found) {
    auto p = findExecutable();
    if (!p) return p;
    found = *p;
  }
  return *found;
}

Result<std::string> WorkDir() {
  auto exe = executablePath();
  if (!exe) return exe;
  return utf8Of(pathOf(*exe).parent_path());
}

Command windowsRelaunch(const std::string& exe) {
  const std::string cmd = system32("cmd.exe");
  const std::string inner = "\"" + system32("timeout.exe") + "\" /t 1 /nobreak >nul & start \"\" \"%OVELIN_RELAUNCH%\"";
  return Command{cmd, {}, "\"" + cmd + "\" /d /v:off /s /c \"" + inner + "\"", {{"OVELIN_RELAUNCH", exe}}};
}

Command linuxRelaunch(const std::string& exe) {
  // "$0" is the path: the shell never parses it as command text.
  return Command{"/bin/sh", {"-c", "sleep 1; exec \"$0\"", exe}, ""};
}

Command relaunchCommand(const std::string& exe) {
#ifdef _WIN32
  return windowsRelaunch(exe);
#else
  return linuxRelaunch(exe);
#endif
}

#ifndef _WIN32
bool ownedByPackage(const std::string& exe, const std::string& packageList) {
  auto list = readFile(packageList, 1 << 20);
  if (!list) return false;
  std::size_t at = 0;
  while ((at = list->find(exe, at)) != std::string::npos) {
    bool lineStart = at == 0 || (*list)[at - 1] == '\n';
    std::size_t end = at + exe.size();
    if (lineStart && (end == list->size() || (*list)[end] == '\n')) return true;
    at = end;
  }
  return false;
}
#endif

Result<Command> installAt(const std::string& exe, const std::string& newFile, const std::string& packageList) {
  std::error_code ec;
  const std::string old = exe + ".old";
  fs::remove(pathOf(old), ec);
#ifdef _WIN32
  (void)packageList;  // no package manager owns a Windows install
  // A running executable cannot be replaced, only renamed away.
  fs::rename(pathOf(exe), pathOf(old), ec);
  if (ec) {
    fs::remove(pathOf(newFile), ec);
    return fail(E_UPDATE_MANUAL);
  }
  fs::rename(pathOf(newFile), pathOf(exe), ec);
  if (ec) {
    fs::rename(pathOf(old), pathOf(exe), ec);
    fs::remove(pathOf(newFile), ec);
    return fail(E_UPDATE_MANUAL);
  }
#else
  // A program the package manager installed is updated by it: a file swapped in behind its back
  // would be overwritten by the next upgrade and fail its checks.
  if (ownedByPackage(exe, packageList)) {
    fs::remove(newFile, ec);
    return fail(E_UPDATE_MANUAL);
  }
  // A file capability (setcap) does not pass to the new file: the swapped-in program could no
  // longer open its port. The user who set it installs by hand.
  if (::getxattr(exe.c_str(), "security.capability", nullptr, 0) >= 0) {
    fs::remove(newFile, ec);
    return fail(E_UPDATE_MANUAL);
  }
  // The new file keeps the permission bits the installed one had (the download is 0700).
  struct stat st {};
  if (::stat(exe.c_str(), &st) == 0) ::chmod(newFile.c_str(), st.st_mode & 0755);
  // The old file keeps a second name, then the new one is renamed over the first: at no moment is
  // there no executable at exe.
  if (::link(exe.c_str(), old.c_str()) != 0) {
    fs::remove(newFile, ec);
    return fail(E_UPDATE_MANUAL);
  }
  if (::rename(newFile.c_str(), exe.c_str()) != 0) {
    fs::remove(old, ec);
    fs::remove(newFile, ec);
    return fail(E_UPDATE_MANUAL);
  }
#endif
  return relaunchCommand(exe);
}

Result<Command> Install(const std::string& newFile) {
  auto exe = executablePath();
  if (!exe) {
    std::error_code ec;
    fs::remove(pathOf(newFile), ec);
    return fail(exe.error());
  }
  return installAt(*exe, newFile);
}

void cleanupAt(const std::string& exe) {
  std::error_code ec;
  fs::remove(pathOf(exe + ".old"), ec);
  // Downloads that a crash or a kill left behind in the executable's folder.
  auto dir = pathOf(exe).parent_path();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = utf8Of(it->path().filename());
    if (name.rfind("ovelin-update-", 0) != 0) continue;
    std::error_code tec;
    if (it->symlink_status(tec).type() == fs::file_type::regular) fs::remove(it->path(), tec);
  }
}

void Cleanup() {
  if (auto exe = executablePath()) cleanupAt(*exe);
}

Result<std::string> resumePath() { return dataFile("resume"); }

#ifdef _WIN32

Result<void> startDetached(const Command& c) {
  std::string text = c.line;
  if (text.empty()) {
    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    text = commandLine(argv);
  }
  auto started = startHidden(c.program, text, c.env);
  if (!started) return fail("update: cannot start the relaunch command (" + started.error().message() + ")");
  CloseHandle(*started);
  return {};
}

#else

Result<void> startDetached(const Command& c) {
  // Everything the children use is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> store;
  store.push_back(c.program);
  store.insert(store.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  int report[2];  // the grandchild writes its exec errno here; a clean EOF means it ran
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));

  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(std::string("fork: ") + std::strerror(e));
  }
  if (child == 0) {
    // The intermediate child makes a session of its own and leaves at once, so that the command
    // belongs to init, not to us.
    ::close(report[0]);
    if (::setsid() < 0) ::_exit(127);
    pid_t grand = ::fork();
    if (grand != 0) ::_exit(grand < 0 ? 127 : 0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // No descriptor of ours (sockets, files) reaches the new program.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execv(argv[0], argv.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) return fail("exec " + quote(c.program) + ": " + std::strerror(e));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("update: could not start " + quote(c.program));
  return {};
}

#endif

}  // namespace ovelin::update
