#pragma once
// A throwaway certificate authority for tests, made at test time with the openssl command line.
// Each process gets its own directory (removed at exit), so test programs running at once never
// share or race on key files. No key is ever committed.
#include <string>
#include <vector>

#include "core/result.h"

namespace ovelin::peers {

struct CertPair {
  std::string cert_file;  // PEM certificate (leaf only)
  std::string key_file;   // PEM private key (unencrypted)
};

struct Pki {
  std::string dir;      // where every file of this authority lives
  std::string ca_file;  // the CA certificate (PEM): trust this
  std::string caKey;
  std::string cert_file;  // a server certificate for defaultNames()
  std::string key_file;

  // Issues a server certificate signed by this CA for the given DNS names and IP literals; `tag`
  // names the files (letters, digits, '-').
  Result<CertPair> issue(const std::string& tag, const std::vector<std::string>& names) const;
};

// The names in the default server certificate: dns.test, doh.test, dot.test, doq.test, odoh.test,
// target.test, relay.test, relay1.test, relay2.test, relay3.test, update.test, other.test,
// localhost, the product's build-time domain, 127.0.0.1 to 127.0.0.9 and ::1.
const std::vector<std::string>& defaultNames();

// The process-wide test authority with its default server certificate. Made on first use; a
// failure to make it ends the test with a fatal message.
const Pki& pki();

// Makes this process's TLS clients trust pki().ca_file (once; later calls do nothing).
void trustTestCa();

// A separate authority that nobody trusts (for "unknown authority" tests); `tag` makes it unique
// within the process.
Result<Pki> makePki(const std::string& tag);

}  // namespace ovelin::peers
