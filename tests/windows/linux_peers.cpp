// The Linux side of the Windows end-to-end test: unbound as the DoH and DoT resolver, our DoQ
// server, an Oblivious DoH target and relay, all on loopback and answering example.com with
// 192.0.2.1. Prints the test CA's file and one --upstream spec per transport, then serves until
// its standard input closes. Run inside a private network namespace (DoT takes port 853).
#include <cstdio>
#include <iostream>
#include <string>

#include "peers/doq_server.h"
#include "peers/dot_server.h"
#include "peers/odoh_peers.h"
#include "peers/pki.h"
#include "peers/unbound.h"

using namespace ovelin;

int main() {
  const auto& pki = peers::pki();
  peers::UnboundOptions uo;
  uo.cert_file = pki.cert_file;
  uo.key_file = pki.key_file;
  auto ub = peers::Unbound::start(uo);
  if (!ub) {
    std::fprintf(stderr, "unbound: %s\n", ub.error().text.c_str());
    return 1;
  }
  // DoT is always port 853: a relay there in front of unbound's TLS port.
  peers::TcpRelay dot("127.0.0.1", 853, (*ub)->address, (*ub)->dot_port);
  peers::DoqServer doq;
  peers::OdohTarget target;
  target.add("example.com.", "192.0.2.1");
  peers::OdohRelay relay;
  relay.route("target.test", target.server().address());
  if (!dot.ok() || !doq.ok()) {
    std::fprintf(stderr, "a peer did not start\n");
    return 1;
  }
  std::printf("ca %s\n", pki.ca_file.c_str());
  std::printf("doh key=doh;doh=%s;bootstrap=%s\n", (*ub)->doh_url("doh.test").c_str(), (*ub)->address.c_str());
  std::printf("dot key=dot;dot=dot.test;bootstrap=127.0.0.1\n");
  std::printf("doq key=doq;doq=doq.test:%u;bootstrap=%s\n", doq.port, doq.address.c_str());
  std::printf("odoh key=odoh;odoh=%s;bootstrap=%s;relay=%s@%s\n", target.url().c_str(),
              target.server().address().c_str(), relay.url().c_str(), relay.server().address().c_str());
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
