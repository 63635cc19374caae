#pragma once
// Starts unbound (an independent DNS server) on a loopback address as a DoH and DoT server
// answering a small local zone; everything else is NXDOMAIN. Stopped by its PID when destroyed.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace ovelin::peers {

struct UnboundOptions {
  std::string address = "127.0.0.1";  // loopback address to listen on
  std::string cert_file, key_file;    // server certificate chain and key (PEM)
  bool doh = true, dot = true;
  // Zone records as unbound local-data lines, e.g. "example.com. 300 IN A 192.0.2.1".
  std::vector<std::string> records = {"example.com. 300 IN A 192.0.2.1", "example.com. 300 IN AAAA 2001:db8::1",
                                      "www.example.com. 300 IN CNAME example.com."};
  bool logQueries = false;           // log every query it gets (in dir + "/unbound.log")
  std::string modules = "iterator";  // module-config ("validator iterator" validates)
  std::vector<std::string> server;   // further lines of the server section ("ede: yes")
  std::string sections;              // further sections ("forward-zone:\n  name: ...")
};

struct Unbound {
  pid_t pid = -1;
  std::string dir;  // its working directory (config and log)
  std::string address;
  unsigned dohPort = 0, dot_port = 0, udpPort = 0;

  static Result<std::unique_ptr<Unbound>> start(const UnboundOptions& o);
  ~Unbound();
  std::string log() const;                            // its log so far
  std::string dohUrl(const std::string& host) const;  // https://host:port/dns-query
};

// A free TCP port on the given loopback address (bound, read and released).
unsigned freePort(const std::string& address);

}  // namespace ovelin::peers
