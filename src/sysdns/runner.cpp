/*
 * Runs external programs to their end within a time limit and hands back their exit code and, on
 * POSIX, their output. runPosix does the POSIX work in three stages: it spawns the program, feeds
 * its input and collects its output in one poll loop, then waits for its exit. One deadline covers
 * the loop and the wait, so a program past it is killed and reported as an error. Descriptors sent
 * back over the input socket are picked up between the loop and the wait, while the socket is
 * still open.
 */
#include "sysdns/runner.h"

#include "core/cmdline.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;
#endif

namespace ovelin::sysdns {

namespace {

// For error messages only: the arguments are joined by spaces without quoting, so the text cannot
// be turned back into a command line.
std::string commandText(const Args& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

#ifdef _WIN32

// Nothing captures the program's output here, so Outcome::out stays empty and runChecked returns
// an empty string on success.
Result<Outcome> runProcess(const Args& argv, std::chrono::seconds limit) {
  if (argv.empty()) return fail("empty command");
  auto started = startHidden(argv[0], commandLine(argv));
  if (!started) return fail(argv[0] + ": could not start (" + started.error().message() + ")");
  HANDLE process = *started;
  DWORD wait = WaitForSingleObject(process, static_cast<DWORD>(limit.count() * 1000));
  if (wait != WAIT_OBJECT_0) {
    TerminateProcess(process, 1);
    CloseHandle(process);
    return fail(argv[0] + ": did not finish in time");
  }
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return Outcome{static_cast<int>(code), {}};
}

#else

// Takes the descriptors queued on a socket (SCM_RIGHTS), close-on-exec, at most maxDescriptors;
// any beyond are closed.
void receiveDescriptors(int sock, std::vector<int>& fds) {
  // One byte of data is read per pass, since descriptors travel attached to data. MSG_DONTWAIT
  // ends the loop once the queue is empty, so a program that keeps its end open cannot block it.
  for (;;) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxDescriptors)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The payload length divided by the size of an int: on a 64-bit system two descriptors give
      // 24 - 16 = 8 bytes, so 2.
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        // Copied bytewise because CMSG_DATA is not guaranteed to be aligned for an int.
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (fds.size() < maxDescriptors)
          fds.push_back(fd);
        else
          ::close(fd);
      }
    }
  }
}

Result<Outcome> runPosix(const Args& argv, const std::string* input, std::chrono::seconds limit) {
  if (argv.empty()) return fail("empty command");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  // The input goes through a socket pair: send() with MSG_NOSIGNAL cannot raise SIGPIPE when the
  // program leaves without reading it.
  int in[2] = {-1, -1};
  if (input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  // Both channels are close-on-exec, and the copies dup2 makes onto 0 and 1 are not, so the
  // program inherits just these standard streams from them.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // The parent must give up its copies of the program's ends: a write end left open here would
  // keep the read below from ever seeing end of file.
  if (input) ::close(in[0]);
  if (err != 0) {
    ::close(out[0]);
    if (input) ::close(in[1]);
    return fail(argv[0] + ": " + std::strerror(err));
  }
  // The input is written as the program reads it (an elevation prompt may keep it waiting), in
  // the same loop that collects its output. The socket stays open for descriptors the program
  // sends back on its standard input (the helper's forwarder sockets).
  int chan = input ? in[1] : -1;
  bool feeding = chan >= 0;
  std::size_t fed = 0;
  // Only the sending direction is shut, so the program sees the end of its input and can still
  // send descriptors back.
  if (feeding && input->empty()) ::shutdown(chan, SHUT_WR), feeding = false;
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool late = false;
  bool reading = true;
  while (reading) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p[2] = {{out[0], POLLIN, 0}, {chan, POLLOUT, 0}};
    // The wait is capped at one second and the deadline checked again on the next pass. Once the
    // input is done the socket leaves the set, otherwise its constant readiness would make the
    // loop spin.
    int r = ::poll(p, feeding ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (feeding && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(chan, input->data() + fed, input->size() - fed, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) fed += static_cast<std::size_t>(n);
      // A program that leaves without reading its input is not an error here; feeding just stops
      // and the exit code tells the outcome.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == input->size()) {
        ::shutdown(chan, SHUT_WR);
        feeding = false;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // Past 1 MiB the output is still read but dropped, so that a talkative program does not
      // block on a full pipe. The size is tested before appending, so the text can exceed the mark
      // by less than one buffer.
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        reading = false;
      else if (text.size() < (1u << 20))
        text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(out[0]);
  // The program has closed its output (it has ended, as the helper does only after sending its
  // descriptors): what it sent is queued already.
  std::vector<int> fds;
  if (chan >= 0) {
    if (!late) receiveDescriptors(chan, fds);
    ::close(chan);
  }
  // A program may close its output and go on running: the limit holds for its end too.
  int status = 0;
  while (!late) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline)
      late = true;
    else
      ::usleep(5000);
  }
  // SIGKILL cannot be ignored, so the blocking wait that follows ends and leaves no zombie.
  if (late) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (late) {
    // Descriptors may have arrived before the limit ran out in the wait; the error carries no
    // Outcome to own them, so they are closed here.
    for (int fd : fds) ::close(fd);
    return fail(argv[0] + ": did not finish in time");
  }
  // Death by a signal is reported the way shells do it: SIGKILL (9) gives 137.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return Outcome{code, std::move(text), std::move(fds)};
}

Result<Outcome> runProcess(const Args& argv, std::chrono::seconds limit) { return runPosix(argv, nullptr, limit); }

#endif

}  // namespace

#ifndef _WIN32
// The pointer is non-null even for an empty input, so the program still gets the socket, already
// at end of file, rather than the null device.
Result<Outcome> runWithInput(const Args& argv, const std::string& input, std::chrono::seconds limit) {
  return runPosix(argv, &input, limit);
}
#endif

Runner processRunner(std::chrono::seconds limit) {
  return [limit](const Args& argv) { return runProcess(argv, limit); };
}

// Both kinds of failure become one error: a program that did not run to its end, and one that
// ended with a non-zero code.
Result<std::string> runChecked(const Runner& run, const Args& argv) {
  auto r = run(argv);
  if (!r) return fail(r.error());
  if (r->code != 0) return fail(commandText(argv) + ": exit status " + std::to_string(r->code));
  return std::move(r->out);
}

}  // namespace ovelin::sysdns
