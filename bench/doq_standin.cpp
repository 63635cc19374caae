// The DNS over QUIC stand-in of the forwarder benchmark: no resolver packaged for Debian 12 serves
// DoQ, so our DoQ test server takes its place, answering every A question with the address the
// benchmark zone's wildcard gives (192.0.2.250) and every other question with no records.
//   doq-standin ADDRESS PORT CERT KEY     (runs until SIGINT or SIGTERM)
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "peers/doq_server.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: doq-standin ADDRESS PORT CERT KEY\n");
    return 2;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // the server's thread inherits the mask
  ovelin::peers::DoqServer server({.address = argv[1],
                                   .port = static_cast<unsigned>(std::atoi(argv[2])),
                                   .cert_file = argv[3],
                                   .key_file = argv[4],
                                   .handler = ovelin::peers::answerWith({"192.0.2.250"}, {})});
  if (!server.ok()) {
    std::fprintf(stderr, "doq-standin: cannot serve on %s:%s\n", argv[1], argv[2]);
    return 1;
  }
  int got = 0;
  sigwait(&sigs, &got);
  return 0;
}
