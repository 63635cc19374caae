/*
 * Runs a real unbound process for tests: start picks ports, writes a config into a fresh temporary
 * directory, forks, and polls a TCP port until the server accepts. The Unbound object owns both
 * the process and the directory. Its destructor ends the first and deletes the second, so a failed
 * start cleans up the same way as a finished test. The log is a file in that directory and has to
 * be read while the object lives.
 */
#include "unbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ovelin::peers {

// Port 0 makes the kernel choose; the result is 0 when the address can't be bound.
unsigned freePort(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  sa.sin_port = 0;
  unsigned port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

namespace {

bool accepts(const std::string& address, unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<Unbound>> Unbound::start(const UnboundOptions& o) {
  auto u = std::make_unique<Unbound>();
  char tmpl[] = "/tmp/ovelin-unbound-XXXXXX";
  if (!mkdtemp(tmpl)) return fail("mkdtemp failed");
  u->dir = tmpl;
  u->address = o.address;
  u->udpPort = freePort(o.address);
  if (o.doh) u->dohPort = freePort(o.address);
  if (o.dot) u->dot_port = freePort(o.address);
  std::ofstream conf(u->dir + "/unbound.conf");
  conf << "server:\n"
       << "  verbosity: 1\n  use-syslog: no\n  logfile: \"" << u->dir << "/unbound.log\"\n"
       << "  username: \"\"\n  chroot: \"\"\n  directory: \"" << u->dir << "\"\n  pidfile: \"\"\n"
       << "  do-daemonize: no\n  num-threads: 1\n  do-ip6: no\n"
       << "  access-control: 127.0.0.0/8 allow\n"
       << "  interface: " << o.address << "@" << u->udpPort << "\n";
  if (o.doh) conf << "  interface: " << o.address << "@" << u->dohPort << "\n  https-port: " << u->dohPort << "\n";
  if (o.dot) conf << "  interface: " << o.address << "@" << u->dot_port << "\n  tls-port: " << u->dot_port << "\n";
  conf << "  port: " << u->udpPort << "\n"
       << "  http-endpoint: \"/dns-query\"\n  http-notls-downstream: no\n"
       << "  module-config: \"" << o.modules << "\"\n  local-zone: \".\" static\n";
  if (o.logQueries) conf << "  log-queries: yes\n";
  // These lines must come before remote-control, which ends the server section.
  for (auto& line : o.server) conf << "  " << line << "\n";
  if (o.doh || o.dot)
    conf << "  tls-service-pem: \"" << o.cert_file << "\"\n  tls-service-key: \"" << o.key_file << "\"\n";
  for (auto& r : o.records) conf << "  local-data: \"" << r << "\"\n";
  conf << "remote-control:\n  control-enable: no\n" << o.sections;
  // Flushes the file, so the child reads a complete config.
  conf.close();

  pid_t pid = fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    std::string c = u->dir + "/unbound.conf";
    // -d keeps unbound in the foreground, so the forked PID stays the server's own.
    execlp("unbound", "unbound", "-d", "-c", c.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Set before the wait, so that a timeout return lets the destructor stop the child.
  u->pid = pid;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  unsigned probe = o.doh ? u->dohPort : (o.dot ? u->dot_port : 0);
  while (probe && !accepts(o.address, probe)) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      // The child has been reaped, so its PID may be reused and the destructor must not signal it.
      u->pid = -1;
      std::ifstream log(u->dir + "/unbound.log");
      std::string text((std::istreambuf_iterator<char>(log)), {});
      return fail("unbound exited: " + text);
    }
    if (std::chrono::steady_clock::now() > until) return fail("unbound did not start in 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return u;
}

Unbound::~Unbound() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    int st = 0;
    // Waits up to 200 x 10 ms = 2 s for a clean exit. Once the loop has reaped the child, the next
    // waitpid returns -1 rather than 0, so SIGKILL is sent only to a child still running.
    for (int i = 0; i < 200 && waitpid(pid, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid, &st, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
  }
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::string Unbound::log() const {
  std::ifstream in(dir + "/unbound.log");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string Unbound::dohUrl(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(dohPort) + "/dns-query";
}

}  // namespace ovelin::peers
