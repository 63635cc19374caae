/*
 * Sets up a closed DNS environment for end-to-end tests and runs programs against it. World::make
 * checks that it may touch the system, then prepares a temporary home, the CA bundle, the
 * encrypted-DNS servers and finally resolv.conf; the World destructor stops the servers and
 * deletes the home. Programs go through spawn(), which hands their pid and two pipes to a Child:
 * start() leaves it running for the caller to read with line() and wait(), while run() collects
 * everything up to the exit. Children inherit XDG_CONFIG_HOME from this process, so a World has to
 * exist before a program that should use its settings. TestSocket and Desktop add a line-based
 * command channel and a private display with a session bus.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "catalog/catalog.h"
#include "peers/netns.h"
#include "peers/pki.h"

#ifndef OVELIN_E2E_CLI
#error "OVELIN_E2E_CLI must name the test catalog build of ovelindns-cli"
#endif

namespace ovelin::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string rather than an error, which lets
// startUnbound() put the log in its message even if unbound never wrote one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// access() follows symbolic links, so a dangling link counts as absent.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

namespace {

bool loopbackOnly(const std::vector<std::string>& addrs) {
  for (auto& a : addrs)
    if (a.rfind("127.", 0) != 0) return false;
  return true;
}

// Every endpoint of the catalog this program carries is on 127.0.0.0/8.
bool testCatalog() {
  for (auto& p : catalog::All())
    for (auto& v : p.Variants)
      if (!loopbackOnly(v.Bootstrap)) return false;
  auto ob = catalog::Oblivious();
  for (auto& r : ob.Relays)
    if (!loopbackOnly(r.Bootstrap)) return false;
  for (auto& t : ob.Targets)
    if (!loopbackOnly(t.Bootstrap)) return false;
  return true;
}

// Makes one TCP connection and drops it at once. On loopback a port without a listener refuses
// immediately, so startUnbound() can call this in a tight polling loop.
bool accepts(const std::string& address, unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  sa.sin_port = htons(uint16_t(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<pid_t> startUnbound(const UnboundSetup& u) {
  fs::create_directories(u.dir);
  {
    // The enclosing block ends the stream's life before the fork, which flushes the file; unbound
    // would otherwise be able to read a partial configuration.
    std::ofstream conf(u.dir + "/unbound.conf");
    // The empty username and chroot make unbound keep the current user and the real root, so the
    // absolute paths under u.dir stay valid and writable. Staying in the foreground keeps the
    // forked pid that of the server itself, which the later waitpid() and kill() calls depend on.
    conf << "server:\n  verbosity: 1\n  use-syslog: no\n  logfile: \"" << u.dir << "/unbound.log\"\n"
         << "  username: \"\"\n  chroot: \"\"\n  directory: \"" << u.dir << "\"\n  pidfile: \"\"\n"
         << "  log-queries: yes\n"
         << "  do-daemonize: no\n  num-threads: 1\n  do-ip6: no\n  do-udp: no\n  access-control: 127.0.0.0/8 allow\n";
    for (auto& i : u.interfaces) conf << "  interface: " << i << "\n";
    // The static root zone makes unbound answer from the local-data lines alone: a name that is
    // not listed gets a negative answer instead of a recursive lookup.
    conf << "  https-port: 443\n  tls-port: 853\n  port: 5300\n"
         << "  http-endpoint: \"/dns-query\"\n  http-notls-downstream: no\n"
         << "  module-config: \"iterator\"\n  local-zone: \".\" static\n"
         << "  tls-service-pem: \"" << u.certFile << "\"\n  tls-service-key: \"" << u.keyFile << "\"\n"
         << "  local-data: \"example.com. 300 IN A " << upstream_answer << "\"\n"
         << "  local-data: \"example.com. 300 IN AAAA 2001:db8::1\"\n"
         << "  local-data: \"switch.example. 300 IN A 192.0.2.7\"\n"
         << "  local-data: \"www.example.test. 300 IN A " << upstream_answer << "\"\n";
    // Large answers: A and AAAA together (the AAAA alone) over 512 octets, and a 5 kB TXT.
    for (int i = 1; i <= many_count; ++i)
      conf << "  local-data: \"many.example. 300 IN A 192.0.2." << i << "\"\n"
           << "  local-data: \"many.example. 300 IN AAAA 2001:db8::" << i << "\"\n";
    // The outer quotes are single because each TXT string inside needs double ones. The strings
    // are 250 times 'a', then 'b', up to 't': 20 x 250 = 5000 octets of text, each string under
    // the 255-octet limit of a TXT string.
    conf << "  local-data: 'big.example. 300 IN TXT";
    for (int i = 0; i < 20; ++i) conf << " \"" << std::string(250, char('a' + i)) << "\"";
    conf << "'\n";
    // The extra lines must come before the remote-control clause below, since that opens a new
    // section and they would no longer belong to the server section.
    for (auto& l : u.lines) conf << "  " << l << "\n";
    if (u.control)
      conf << "remote-control:\n  control-enable: yes\n  control-use-cert: no\n  control-interface: \"" << u.dir
           << "/control.sock\"\n";
    else
      conf << "remote-control:\n  control-enable: no\n";
  }
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    ::close_range(3, ~0U, 0);  // the sockets of this process's own servers stay theirs
    std::string c = u.dir + "/unbound.conf";
    ::execlp("unbound", "unbound", "-d", "-c", c.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // One deadline covers all the interfaces together, not 10 s for each.
  auto until = std::chrono::steady_clock::now() + 10s;
  for (auto& i : u.interfaces) {
    auto at = i.find('@');
    std::string address = i.substr(0, at);
    unsigned port = at == std::string::npos ? 53 : unsigned(std::stoul(i.substr(at + 1)));
    while (!accepts(address, port)) {
      int st = 0;
      // A bad configuration or a missing binary ends the child early; noticing that here reports
      // the log straight away instead of polling until the deadline. This waitpid() also reaps the
      // child, so no stopUnbound() is needed on this path.
      if (::waitpid(pid, &st, WNOHANG) == pid) return fail("unbound exited: " + readFile(u.dir + "/unbound.log"));
      if (std::chrono::steady_clock::now() > until) {
        stopUnbound(pid);
        return fail("unbound did not start in 10 s");
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  return pid;
}

void stopUnbound(pid_t pid) {
  // World keeps -1 while it has no unbound. Passing that to kill() would signal every process the
  // caller may signal, so the guard is essential.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  // 200 rounds of 10 ms give the 2 s of grace. The loop stops early once waitpid() returns the
  // pid, meaning the child is reaped.
  for (int i = 0; i < 200 && ::waitpid(pid, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  // If the loop already reaped the child, this call returns -1 and the SIGKILL is skipped; 0 means
  // it is still running.
  if (::waitpid(pid, &st, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
}

Result<std::unique_ptr<World>> World::make(const WorldOptions& options) {
  // Both checks come before anything is changed: the steps below mount over the CA bundle and
  // rewrite /etc/resolv.conf, which outside a private namespace would hit the host itself.
  if (!peers::inPrivateNetns()) return fail("refusing to run outside a private network namespace");
  if (!testCatalog()) return fail("refusing to run: this build does not carry the loopback test catalog");
  auto w = std::make_unique<World>();

  // mkdtemp() replaces the X characters in place, so the pattern must be a writable string and
  // holds the real directory path afterwards.
  std::string pattern = (fs::temp_directory_path() / "ovelin-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail("mkdtemp failed");
  w->home = pattern;
  w->data = w->home + "/OvelinDNS";
  ::setenv("XDG_CONFIG_HOME", w->home.c_str(), 1);

  // The test CA becomes the system's whole CA bundle, for our TLS and for GnuTLS (DoQ) alike.
  const auto& pki = peers::pki();
  // The bind mount swaps the file seen at that path without writing to the bundle underneath. It
  // has to precede the programs under test, which load their trust anchors from there.
  if (::mount(pki.ca_file.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) != 0)
    return fail("binding the test CA over the system bundle failed");
  auto cert = pki.issue("e2e", {"doh.ovelin.test", "dot.ovelin.test", "doq.ovelin.test", "all.ovelin.test",
                                "relay.ovelin.test", "relay2.ovelin.test", "odoh.ovelin.test"});
  if (!cert) return fail(cert.error());
  w->certFile = cert->cert_file;
  w->keyFile = cert->key_file;

  // unbound: DoH on 443 and DoT on 853 at the catalog's bootstrap addresses; no UDP, which leaves
  // 127.0.0.5:853 to the DoQ server.
  w->unboundDir = w->home + "/unbound";
  if (options.unbound) {
    auto pid =
        startUnbound(UnboundSetup{.dir = w->unboundDir,
                                  .interfaces = {"127.0.0.2@443", "127.0.0.5@443", "127.0.0.3@853", "127.0.0.5@853"},
                                  .certFile = cert->cert_file,
                                  .keyFile = cert->key_file});
    if (!pid) return fail(pid.error());
    // Recording the pid makes the destructor responsible for the process, so the later failure
    // returns also stop unbound when w is destroyed.
    w->unbound = *pid;
  }

  // DoQ for testdoq:all at 127.0.0.5:853; the oblivious target at 127.0.0.7:443 behind the relays
  // at 127.0.0.6:443 and 127.0.0.8:443. Both answer the two names of unbound's zone as unbound does.
  w->doq = std::make_unique<peers::DoqServer>(peers::DoqOptions{
      .address = "127.0.0.5",
      .port = 853,
      .cert_file = cert->cert_file,
      .key_file = cert->key_file,
      .handler = options.doqHandler ? options.doqHandler : [](const dns::Message& q) -> std::optional<dns::Message> {
        // The name is lowered first because DNS names compare without regard to case, and the
        // emptiness check keeps question[0] from being read on a message without a question. Names
        // other than switch.example. get upstream_answer.
        bool moved = !q.question.empty() && q.question[0].name.lowerText() == "switch.example.";
        return peers::answerWith({moved ? "192.0.2.7" : upstream_answer}, {"2001:db8::1"})(q);
      }});
  if (!w->doq->ok() || w->doq->port != 853) return fail("the DoQ server could not bind 127.0.0.5:853");
  const std::string oblivious = options.obliviousBehind ? "127.0.1." : "127.0.0.";
  peers::HttpsServerOptions https{
      .address = oblivious + "7", .port = 443, .cert_file = cert->cert_file, .key_file = cert->key_file};
  w->target = std::make_unique<peers::OdohTarget>(https, "/dns-query");
  w->target->add("example.com.", upstream_answer);
  w->target->add("switch.example.", "192.0.2.7");
  https.address = oblivious + "6";
  w->relay = std::make_unique<peers::OdohRelay>(https, "/relay");
  w->relay->route("odoh.ovelin.test", "127.0.0.7");
  https.address = oblivious + "8";
  w->relay2 = std::make_unique<peers::OdohRelay>(https, "/relay");
  w->relay2->route("odoh.ovelin.test", "127.0.0.7");

  // The former DNS server, named by the system's resolv.conf before any switch-over.
  w->former = std::make_unique<peers::UdpDns>(former_address, peers::answerWith({former_answer}, {}), 53);
  if (w->former->port != 53) return fail("the former DNS server could not bind 127.0.0.10:53");
  // resolv.conf is written last, once the server it names is bound. The text is kept in original
  // so that tests can compare the file with it after a switch back.
  w->original = std::string("# the network's own\nnameserver ") + former_address + "\noptions timeout:1 attempts:1\n";
  writeFile(resolv_conf, w->original);
  return w;
}

// Also runs on a half-built World when make() fails, so each step tolerates a missing part.
// unbound goes first because its configuration and log lie under home, and the relays go before
// the target they route to. The error_code overload keeps a failed removal from throwing out of
// the destructor.
World::~World() {
  stopUnbound(unbound);
  former.reset();
  relay.reset();
  relay2.reset();
  target.reset();
  doq.reset();
  std::error_code ec;
  if (!home.empty()) fs::remove_all(home, ec);
}

// Keys {"a", "b"} give "selection": ["a", "b"], and no keys give an empty list. Keys and protocol
// are inserted without JSON escaping, so they must not contain quotes or backslashes.
void World::select(const std::vector<std::string>& keys, const std::string& protocol, bool oblivious) {
  fs::create_directories(data);
  std::string sel;
  for (size_t i = 0; i < keys.size(); ++i) sel += (i ? ", \"" : "\"") + keys[i] + "\"";
  writeFile(data + "/settings.json", "{\"selection\": [" + sel + "], \"mode\": \"priority\", \"protocol\": \"" +
                                         protocol + "\", \"oblivious\": " + (oblivious ? "true" : "false") + "}");
}

std::vector<std::string> systemLookup(const std::string& name) {
  auto r = run({"/usr/bin/getent", "ahostsv4", name}, 15s);
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  std::string addr, kind, rest;
  // getent prints an address once for each socket type (STREAM, DGRAM, RAW); keeping only STREAM
  // lists it once. The rest of the line, which may hold the canonical name, is discarded. A failed
  // lookup prints nothing and gives an empty list.
  while (lines >> addr >> kind) {
    std::getline(lines, rest);
    if (kind == "STREAM") out.push_back(addr);
  }
  return out;
}

namespace {

// args[0] must be a path, as execv() does not search PATH. A null result means that a pipe or the
// fork failed; a failed exec shows up later as exit status 127.
std::unique_ptr<Child> spawn(std::vector<std::string> args) {
  int o[2], e[2];
  // Close-on-exec applies to the original descriptors but not to the copies dup2() makes, so the
  // program starts with just 1 and 2 connected. The parent closes its write ends after the fork,
  // without which reading would never reach end of file.
  if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) return nullptr;
  pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    ::dup2(o[1], 1);
    ::dup2(e[1], 2);
    // The test's own servers' sockets stay the test's: a child holding one would keep its port.
    ::close_range(3, ~0U, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(o[1]);
  ::close(e[1]);
  // Only the error pipe is made non-blocking, so that errors() can return what has arrived so far.
  // line() polls before it reads, and run() switches the output pipe itself.
  auto c = std::make_unique<Child>();
  c->pid = pid;
  c->out = o[0];
  c->err = e[0];
  ::fcntl(c->err, F_SETFL, O_NONBLOCK);
  return c;
}

}  // namespace

std::unique_ptr<Child> start(const std::vector<std::string>& args) {
  std::vector<std::string> all = args;
  // {"status"} becomes the test command-line program with the argument "status", while
  // {"/usr/bin/Xvfb", ...} is left as it is.
  if (all.empty() || all[0].front() != '/') all.insert(all.begin(), OVELIN_E2E_CLI);
  return spawn(all);
}

// A child that was not waited for is killed and reaped here. wait() and run() set pid to -1 after
// reaping, which keeps this from signalling an unrelated process that got the same number.
Child::~Child() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
}

std::string Child::line(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // One read may bring several lines or part of one, so the remainder stays in buffered for the
    // next call. The buffer is checked before the clock, so a line already received is returned
    // even with a limit of zero.
    if (auto nl = buffered.find('\n'); nl != std::string::npos) {
      std::string l = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the time check above decides whether
    // to give up.
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n <= 0) return "";
    buffered.append(buf, size_t(n));
  }
}

// Neither pipe is read here, so a child that fills one would block until the limit; run() suits
// programs with much output. Death by a signal is reported as the shell does: SIGTERM (15) gives
// 143.
int Child::wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Reads until the pipe is empty or closed, which relies on the non-blocking flag from spawn(). The
// text is consumed, so a second call returns only what came since.
std::string Child::errors() {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  return text;
}

Ran run(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> all = args;
  if (all.empty() || all[0].front() != '/') all.insert(all.begin(), OVELIN_E2E_CLI);
  auto c = spawn(all);
  Ran r;
  if (!c) return r;
  ::fcntl(c->out, F_SETFL, O_NONBLOCK);
  auto until = std::chrono::steady_clock::now() + limit;
  // Drain both pipes while waiting, so that a chatty child never blocks on a full pipe.
  for (;;) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c->out, buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    while ((n = ::read(c->err, buf, sizeof buf)) > 0) r.err.append(buf, size_t(n));
    int st = 0;
    pid_t done = ::waitpid(c->pid, &st, WNOHANG);
    if (done == c->pid) {
      // The child may have written between the reads above and its exit, so both pipes are drained
      // once more before the result is returned.
      c->pid = -1;
      while ((n = ::read(c->out, buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
      while ((n = ::read(c->err, buf, sizeof buf)) > 0) r.err.append(buf, size_t(n));
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return r;
    }
    // On this path status stays -1 and the output gathered so far is still returned.
    if (std::chrono::steady_clock::now() > until) return r;  // the destructor kills it
    // Wakes up as soon as there is output, and after 20 ms at the latest to check for the exit and
    // the limit again.
    pollfd p[2] = {{c->out, POLLIN, 0}, {c->err, POLLIN, 0}};
    ::poll(p, 2, 20);
  }
}

// Resetting fd makes a second close harmless, the destructor's included, and lets connect() be
// used again.
void TestSocket::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool TestSocket::connect(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un a{};
  // The path needs room for its terminating zero; a longer one would be cut by snprintf and name a
  // different socket.
  if (path.size() >= sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  auto until = std::chrono::steady_clock::now() + limit;
  while (fd < 0) {
    // Each attempt takes a fresh socket, because the state of one whose connect() failed is
    // unspecified. At least one attempt is made even with a limit of zero, and an object already
    // connected returns true at once.
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fd = s;
      break;
    }
    if (s >= 0) ::close(s);
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string TestSocket::command(const std::string& line, std::chrono::milliseconds limit) {
  std::string out = line + "\n";
  if (fd < 0 || ::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "";
  auto until = std::chrono::steady_clock::now() + limit;
  std::string in;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    char c;
    // Reading a single byte at a time stops exactly at the newline, so nothing of a later line is
    // taken from the socket and lost. The limit covers the whole answer, not each byte.
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1 || ::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return in;
    in += c;
  }
}

Result<std::unique_ptr<Desktop>> Desktop::start(const std::string& runtimeDir, uid_t uid) {
  auto d = std::make_unique<Desktop>();
  // Xvfb picks a free display and names it on its standard output.
  d->xvfb = e2e::start({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
  if (!d->xvfb) return fail("Xvfb could not be started");
  std::string n = d->xvfb->line(30s);
  // The digits check rejects any other output: "99" becomes display ":99". Returning early
  // destroys d, and the Child destructor then ends Xvfb.
  if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos)
    return fail("Xvfb named no display: " + d->xvfb->errors());
  d->display = ":" + n;
  const std::string id = std::to_string(uid);
  d->busAddress = "unix:path=" + runtimeDir + "/bus";
  // setpriv switches to the user, with the group id equal to uid, before the daemon creates its
  // socket, so the socket belongs to that user. env -i drops this process's environment, and the
  // test's XDG_CONFIG_HOME with it.
  d->bus = e2e::start({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/usr/bin/env",
                       "-i", "HOME=" + runtimeDir, "XDG_RUNTIME_DIR=" + runtimeDir, "/usr/bin/dbus-daemon", "--session",
                       "--nofork", "--print-address=1", "--address=" + d->busAddress});
  if (!d->bus) return fail("the session bus could not be started");
  // The daemon prints its address once it is listening, so the first line serves as the ready
  // signal; its content is not needed, as the address was chosen above.
  if (d->bus->line(30s).empty()) return fail("the session bus did not start: " + d->bus->errors());
  return d;
}

}  // namespace ovelin::e2e
