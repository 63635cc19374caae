#include "peers/pki.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/build_config.h"
#include "net/tls.h"

extern char** environ;

namespace ovelin::peers {
namespace fs = std::filesystem;
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a program (no shell) with its output going to `log`.
Result<void> run(std::vector<std::string> args, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fail("cannot run " + args[0] + ": " + std::strerror(rc));
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return fail(args[0] + " " + args[1] + " failed: " + readAll(log));
  return {};
}

Result<void> keyAndCsr(const std::string& dir, const std::string& tag, const std::string& cn) {
  return run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", dir + "/" + tag + ".key", "-out", dir + "/" + tag + ".csr", "-subj", "/CN=" + cn},
             dir + "/" + tag + ".log");
}

bool isIp(const std::string& s) {
  return s.find(':') != std::string::npos || s.find_first_not_of("0123456789.") == std::string::npos;
}

std::string makeDir(const std::string& tag) {
  std::string base = fs::temp_directory_path().string() + "/ovelin-pki-" + tag + "-XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return buf.data();
}

std::mutex dirsMu;
std::vector<std::string>* dirs = nullptr;

void removeDirs() {
  std::lock_guard lock(dirsMu);
  if (!dirs) return;
  std::error_code ec;
  for (auto& d : *dirs) fs::remove_all(d, ec);
}

void remember(const std::string& dir) {
  std::lock_guard lock(dirsMu);
  if (!dirs) {
    dirs = new std::vector<std::string>();
    std::atexit(removeDirs);
  }
  dirs->push_back(dir);
}

}  // namespace

Result<CertPair> Pki::issue(const std::string& tag, const std::vector<std::string>& names) const {
  if (names.empty()) return fail("no names to certify");
  if (auto s = keyAndCsr(dir, tag, names[0].substr(0, 60)); !s) return fail(s.error());
  std::string san = "subjectAltName=";
  for (size_t i = 0; i < names.size(); ++i)
    san += (i ? "," : "") + std::string(isIp(names[i]) ? "IP:" : "DNS:") + names[i];
  std::string ext = dir + "/" + tag + ".ext";
  {
    std::ofstream out(ext);
    out << san << "\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n"
        << "keyUsage=critical,digitalSignature\n";
  }
  CertPair p{dir + "/" + tag + ".pem", dir + "/" + tag + ".key"};
  if (auto s = run(
          {"openssl", "x509", "-req", "-in", dir + "/" + tag + ".csr", "-CA", ca_file, "-CAkey", caKey, "-set_serial",
           std::to_string(std::rand() % 1000000 + 2), "-days", "3", "-sha256", "-extfile", ext, "-out", p.cert_file},
          dir + "/" + tag + ".log");
      !s)
    return fail(s.error());
  return p;
}

const std::vector<std::string>& defaultNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = {"dns.test",    "doh.test",   "dot.test",    "doq.test",    "odoh.test",
                                  "target.test", "relay.test", "relay1.test", "relay2.test", "relay3.test",
                                  "update.test", "other.test", "localhost",   build::domain};
    for (int i = 1; i <= 9; ++i) n.push_back("127.0.0." + std::to_string(i));
    n.push_back("::1");
    return n;
  }();
  return names;
}

Result<Pki> makePki(const std::string& tag) {
  Pki p;
  p.dir = makeDir(tag);
  if (p.dir.empty()) return fail("cannot make a directory for the test PKI: " + std::string(std::strerror(errno)));
  remember(p.dir);
  p.ca_file = p.dir + "/ca.pem";
  p.caKey = p.dir + "/ca.key";
  if (auto s = run({"openssl",  "req",
                    "-x509",    "-new",
                    "-newkey",  "ec",
                    "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes",   "-keyout",
                    p.caKey,    "-out",
                    p.ca_file,  "-days",
                    "3",        "-sha256",
                    "-subj",    "/CN=Ovelin Test CA " + tag,
                    "-addext",  "basicConstraints=critical,CA:TRUE",
                    "-addext",  "keyUsage=critical,keyCertSign,cRLSign"},
                   p.dir + "/ca.log");
      !s)
    return fail(s.error());
  auto leaf = p.issue("server", defaultNames());
  if (!leaf) return fail(leaf.error());
  p.cert_file = leaf->cert_file;
  p.key_file = leaf->key_file;
  return p;
}

const Pki& pki() {
  static const Pki p = [] {
    auto r = makePki("test");
    if (!r) {
      std::fprintf(stderr, "test PKI: %s\n", r.error().text.c_str());
      std::abort();
    }
    return *r;
  }();
  return p;
}

void trustTestCa() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto s = net::addTrustAnchor(pki().ca_file); !s) {
      std::fprintf(stderr, "test PKI: %s\n", s.error().text.c_str());
      std::abort();
    }
  });
}

}  // namespace ovelin::peers
