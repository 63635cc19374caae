// The Linux side of the Windows end-to-end test: unbound as the DoH and DoT resolver, our DoQ
// server, an Oblivious DoH target and relay, all on loopback and answering example.com with
// 192.0.2.1; the test catalog's DoH resolver (testdoh:default, doh.ovelin.test on 127.0.0.2:443) for
// the installed desktop program; and a release for the Windows update client, signed by a publisher
// key made here.
// Prints the test CA's file, one --upstream spec per transport and the update server, then serves
// until its standard input closes. Run inside a private network namespace (DoT takes port 853).
#include <cstdio>
#include <iostream>
#include <string>

#include "core/build_config.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "net/tls.h"
#include "peers/doq_server.h"
#include "peers/dot_server.h"
#include "peers/odoh_peers.h"
#include "peers/pki.h"
#include "peers/unbound.h"
#include "update/manifest.h"

using namespace ovelin;

int main() {
  const auto& pki = peers::pki();
  // The relay reaches the target over TLS with the test CA's certificate.
  if (auto t = net::addTrustAnchor(pki.ca_file); !t) {
    std::fprintf(stderr, "test CA: %s\n", t.error().text.c_str());
    return 1;
  }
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
  // The test catalog's DoH resolver, where its bootstrap address and URL say (port 443).
  auto catalogCert = pki.issue("catalog", {"doh.ovelin.test"});
  if (!catalogCert) {
    std::fprintf(stderr, "catalog certificate: %s\n", catalogCert.error().text.c_str());
    return 1;
  }
  peers::UnboundOptions co;
  co.address = "127.0.0.2";
  co.cert_file = catalogCert->cert_file;
  co.key_file = catalogCert->key_file;
  co.dot = false;
  auto catalogDoh = peers::Unbound::start(co);
  if (!catalogDoh) {
    std::fprintf(stderr, "unbound for the catalog: %s\n", catalogDoh.error().text.c_str());
    return 1;
  }
  peers::TcpRelay catalogHttps("127.0.0.2", 443, (*catalogDoh)->address, (*catalogDoh)->dohPort);
  peers::DoqServer doq;
  peers::OdohTarget target;
  target.add("example.com.", "192.0.2.1");
  peers::OdohRelay relay;
  relay.route("target.test", target.server().address());
  // The update release: a manifest naming one artifact for Windows, and a second manifest whose
  // artifact is served with other bytes of the same size.
  peers::HttpsServer updates;
  auto keys = crypto::generateEd25519();
  if (!keys) {
    std::fprintf(stderr, "publisher key: %s\n", keys.error().text.c_str());
    return 1;
  }
  const std::string body = "MZ a Windows release for the test, " + std::string(4000, 'w');
  auto manifest = [&](const std::string& path) {
    auto digest = crypto::hex(crypto::sha256(crypto::view(body)));
    auto sig = crypto::base64Encode(
        *crypto::ed25519Sign(keys->privateKey, update::SignedMessage("9.9.9", "windows-amd64", digest)));
    return R"({"version":"9.9.9","artifacts":{"windows-amd64":{"url":")" + updates.url(path, build::domain) +
           R"(","sha256":")" + digest + R"(","size":)" + std::to_string(body.size()) + R"(,"sig":")" + sig + R"("}}})";
  };
  auto serve = [&](const std::string& path, std::string text) {
    updates.handle(path, [text](const peers::HttpsRequest&) {
      return peers::HttpsReply{.status = 200, .body = std::vector<uint8_t>(text.begin(), text.end())};
    });
  };
  serve("/releases/latest.json", manifest("/release.exe"));
  serve("/release.exe", body);
  serve("/releases/tampered.json", manifest("/tampered.exe"));
  std::string tampered = body;
  tampered[5] ^= 1;
  serve("/tampered.exe", tampered);

  if (!dot.ok() || !doq.ok() || !catalogHttps.ok()) {
    std::fprintf(stderr, "a peer did not start\n");
    return 1;
  }
  std::printf("ca %s\n", pki.ca_file.c_str());
  std::printf("doh key=doh;doh=%s;bootstrap=%s\n", (*ub)->dohUrl("doh.test").c_str(), (*ub)->address.c_str());
  std::printf("dot key=dot;dot=dot.test;bootstrap=127.0.0.1\n");
  std::printf("doq key=doq;doq=doq.test:%u;bootstrap=%s\n", doq.port, doq.address.c_str());
  std::printf("odoh key=odoh;odoh=%s;bootstrap=%s;relay=%s@%s\n", target.url().c_str(),
              target.server().address().c_str(), relay.url().c_str(), relay.server().address().c_str());
  std::printf("update %s %s %s\n", updates.hostport().c_str(), std::to_string(updates.port()).c_str(),
              crypto::base64Encode(keys->publicKey).c_str());
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
