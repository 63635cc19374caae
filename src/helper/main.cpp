// ovelindns-helper OP: reads one request (JSON) on standard input, checks it, acts, and answers
// one line on standard output; exit status 0, or 1 with the reason. OP repeats the request's
// operation, so that the elevation prompt can tell a restore from a change.
// ovelindns-helper boot-recover: at boot, puts back root's own copy of resolv.conf if the file is
// still what the helper wrote.
// ovelindns-helper sockets: sends the forwarder's sockets on port 53 back over standard input, a
// Unix socket, to a program that may not open that port itself.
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
#endif
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);
  if (argc != 2) {
    std::printf("usage: ovelindns-helper write|restore|put-back|resolvectl|sockets|boot-recover < request\n");
    return helperFailed;
  }
  const std::string op = argv[1];
  HelperPaths p = paths();
  if (op == "boot-recover") {
    auto r = recoverAtBoot(p);
    if (!r) return answer(fail(r.error()));
    return answer(std::string(*r ? "restored" : "nothing to do"));
  }
  std::string input;
  char buf[8192];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (n == 0) break;
    input.append(buf, n);
    if (input.size() > requestLimit) return answer(fail("request larger than 256 KiB"));
  }
  auto req = decodeRequest(input);
  if (!req) return answer(fail(req.error()));
  if (req->op != op) return answer(fail("request: operation " + quote(req->op) + " does not match " + quote(op)));
  if (req->op == "sockets") return answer(sendForwarderSockets(STDIN_FILENO));
  // resolvectl runs with a fixed environment, whatever the caller's was.
  ::clearenv();
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  return answer(serveRequest(*req, p, processRunner(std::chrono::seconds(30))));
}
