#pragma once
// The end-to-end world inside a private network and mount namespace: the test CA bound over the
// system's CA bundle, unbound serving the test catalog's DoH and DoT endpoints on 127.0.0.x, our
// DoQ server for testdoq:all, the oblivious test relays and target, a "former" plain DNS server named by the namespace's own /etc/resolv.conf, a private data
// directory, and the command-line program built over the test catalog.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "peers/doq_server.h"
#include "peers/odoh_peers.h"
#include "peers/udp_dns.h"

namespace ovelin::e2e {

inline constexpr const char* resolv_conf = "/etc/resolv.conf";
inline constexpr const char* former_address = "127.0.0.10";
// unbound logs every query it gets in unboundDir + "/unbound.log".
// What unbound answers for example.com (and www.example.test) (the former server answers 192.0.2.99 for every name).
inline constexpr const char* upstream_answer = "192.0.2.1";
inline constexpr const char* former_answer = "192.0.2.99";
// unbound also serves many.example (A 192.0.2.1-N and AAAA 2001:db8::1-N) and big.example (one
// TXT record of 20 strings of 250 octets).
inline constexpr int many_count = 30;

std::string readFile(const std::string& path);
// Writes in place, so that a bind-mounted file stays the mount.
void writeFile(const std::string& path, const std::string& text);
bool exists(const std::string& path);

// One unbound process serving DoH (port 443) and DoT (port 853) at the given interfaces
// ("127.0.0.2@443"), with the world's zone: example.com, switch.example, www.example.test,
// many.example and big.example, and `lines` added to its server section. With `control`, it takes
// unbound-control commands on the Unix socket dir + "/control.sock".
struct UnboundSetup {
  std::string dir;  // its configuration, log (unbound.log: every query) and control socket
  std::vector<std::string> interfaces;
  std::string certFile, keyFile;
  std::vector<std::string> lines;
  bool control = false;
};
// Writes the configuration, starts unbound and waits (10 s at most) until every interface accepts.
Result<pid_t> startUnbound(const UnboundSetup& setup);
// Ends it (SIGTERM, then SIGKILL after 2 s) and reaps it.
void stopUnbound(pid_t pid);

// How a world differs from the end-to-end tests' one (the soak's).
struct WorldOptions {
  // Without it, no unbound runs: the caller starts its own (startUnbound).
  bool unbound = true;
  // The oblivious target and relays listen on 127.0.1.N instead of their catalog address 127.0.0.N,
  // which the caller serves (with a relay of its own in front of them).
  bool obliviousBehind = false;
  // The DoQ server's answers; empty: those of unbound's zone for example.com and switch.example.
  peers::UdpDns::Handler doqHandler;
};

struct World {
  std::string home;      // XDG_CONFIG_HOME of this test and of the programs it runs
  std::string data;      // home + "/OvelinDNS"
  std::string original;  // resolv.conf as the test set it up
  std::unique_ptr<peers::UdpDns> former;
  std::unique_ptr<peers::DoqServer> doq;  // testdoq:all; testdoq:default has no server
  std::unique_ptr<peers::OdohTarget> target;
  std::unique_ptr<peers::OdohRelay> relay;   // the catalog's first relay
  std::unique_ptr<peers::OdohRelay> relay2;  // its second
  pid_t unbound = -1;
  std::string unboundDir;
  std::string certFile, keyFile;  // the servers' certificate (every test host name) and key

  // Refuses (fails) outside a private namespace or with a catalog that is not all loopback.
  static Result<std::unique_ptr<World>> make(const WorldOptions& options = {});
  ~World();

  // Writes settings.json with this selection, protocol and oblivious switch.
  void select(const std::vector<std::string>& keys, const std::string& protocol = "auto", bool oblivious = false);
  std::string backup() const { return data + "/dns-backup.json"; }
};

// The IPv4 addresses that the system resolver gives for a name (getent ahostsv4), in order.
std::vector<std::string> systemLookup(const std::string& name);

// The command-line program (test catalog build) as a child process.
struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string buffered;

  ~Child();
  // The next line of standard output, or "" when none comes within the limit.
  std::string line(std::chrono::milliseconds limit);
  // Waits for the exit status (-1 after the limit; the child is then killed).
  int wait(std::chrono::milliseconds limit);
  std::string errors();  // standard error so far (after exit: all of it)
};

// The program with these arguments; an absolute path first runs that program instead.
std::unique_ptr<Child> start(const std::vector<std::string>& args);

// Runs the program to its end; exit status, standard output and standard error.
struct Ran {
  int status = -1;
  std::string out, err;
};
Ran run(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The desktop program's test socket (test builds only; src/app/test_hook.cpp): one command a line,
// one JSON line back.
struct TestSocket {
  int fd = -1;

  TestSocket() = default;
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;
  ~TestSocket() { close(); }
  void close();
  // Connects to the socket at path, trying again until it listens or the limit passes.
  bool connect(const std::string& path, std::chrono::milliseconds limit);
  // The answer to one command; "" when none comes within the limit.
  std::string command(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(60));
};

// A private X server (Xvfb) and a session bus run as the user `uid`, for a desktop program run as
// that user. The bus's socket lives in `runtimeDir`, which that user owns.
struct Desktop {
  std::unique_ptr<Child> xvfb, bus;
  std::string display;     // ":N"
  std::string busAddress;  // DBUS_SESSION_BUS_ADDRESS

  static Result<std::unique_ptr<Desktop>> start(const std::string& runtimeDir, uid_t uid);
};

}  // namespace ovelin::e2e
