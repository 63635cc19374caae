// ovelindns-helper OP: reads one request (JSON) on standard input, checks it, acts, and answers
// one line on standard output; exit status 0, or 1 with the reason. OP repeats the request's
// operation, so that the elevation prompt tells them apart (one polkit action per operation):
//   switch        points the system's DNS at the forwarder, after keeping root's own copy
//   restore       puts back root's own copy, for the account that made the switch-over
//   sockets       sends the forwarder's sockets on port 53 back over standard input, a Unix
//                 socket, to a program that may not open that port itself
// ovelindns-helper boot-recover: reads nothing; puts back root's own copy whoever made it, if a
// switch-over is still in force (at boot, and before the program is removed).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sysdns/linux/helper.h"
#include "sysdns/linux/request.h"

using namespace ovelin;
using namespace ovelin::sysdns;

namespace {

int answer(const Result<std::string>& r) {
  if (!r) {
    std::printf("%s\n", r.error().text.c_str());
    return helperFailed;
  }
  std::printf("%s\n", r->c_str());
  return 0;
}

HelperPaths paths() {
  HelperPaths p;
  if (::access(p.resolvectl.c_str(), X_OK) != 0) p.resolvectl = "/bin/resolvectl";
#ifdef OVELIN_TEST_HOOK
  // Test builds only: a private resolv.conf and state folder.
  if (const char* v = std::getenv("OVELIN_TEST_HELPER_RESOLV_CONF")) p.resolvConf = v;
  if (const char* v = std::getenv("OVELIN_TEST_HELPER_STATE_DIR")) p.stateDir = v;
  if (const char* v = std::getenv("OVELIN_TEST_HELPER_RESOLVECTL")) p.resolvectl = v;
  if (const char* v = std::getenv("OVELIN_TEST_HELPER_BOOT_ID")) p.bootIdPath = v;
#endif
  return p;
}

// The account behind the request: pkexec names the one that ran it; run by root directly (the
// boot-time unit, an administrator), root itself. Anyone else runs this program without rights.
Caller caller() {
  Caller c{::getuid()};
  const char* v = std::getenv("PKEXEC_UID");
  if (c.uid != 0 || v == nullptr || *v == '\0' || std::strlen(v) > 10 || std::strspn(v, "0123456789") != std::strlen(v))
    return c;
  unsigned long long uid = std::strtoull(v, nullptr, 10);
  if (uid <= 0xfffffffeull) c.uid = static_cast<uid_t>(uid);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);
  if (argc != 2) {
    std::printf("usage: ovelindns-helper switch|restore|sockets < request, or ovelindns-helper boot-recover\n");
    return helperFailed;
  }
  const std::string op = argv[1];
  HelperPaths p = paths();
  const Caller who = caller();
  if (op == helper_op::boot_recover) {
    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    auto r = recoverAtBoot(p, processRunner(std::chrono::seconds(30)));
    if (!r) return answer(fail(r.error()));
    return answer(std::string(*r ? "restored" : "nothing to do"));
  }
  std::string input;
  char buf[8192];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (n == 0) break;
    input.append(buf, n);
    if (input.size() > requestLimit) return answer(fail("request larger than 64 KiB"));
  }
  auto req = decodeRequest(input);
  if (!req) return answer(fail(req.error()));
  if (req->op != op) return answer(fail("request: operation " + quote(req->op) + " does not match " + quote(op)));
  if (req->op == helper_op::sockets) return answer(sendForwarderSockets(STDIN_FILENO));
  // resolvectl runs with a fixed environment, whatever the caller's was.
  ::clearenv();
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  return answer(serveRequest(*req, p, processRunner(std::chrono::seconds(30)), who));
}
