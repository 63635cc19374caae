#pragma once
// How a client reaches its resolver's hosts: the bootstrap addresses of each endpoint host, the
// addresses the fallback look-up found, and the TCP dial that DoH, ODoH and DoT share. The DoQ dial
// takes its address list from here too. Any thread may call it.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/async.h"
#include "net/dial.h"
#include "upstream/client.h"

namespace ovelin::upstream {

class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  // The endpoint hosts of spec (relays, DoT, DoQ, DoH, ODoH) with their bootstrap addresses.
  Dialer(const Spec& spec, Resolver fallback);
  Dialer(const Dialer&) = delete;

  // A TCP connection to host:port through bootstrap addresses, stored look-ups and the fallback
  // look-up, which runs alongside when the known addresses are slow (fallback_delay) or at once
  // when there are none; its answer is capped per family. An IP literal is dialled as it is; any
  // other host that is not an endpoint host is refused.
  Task<Result<net::tcp::socket>> dial(Deadline ctx, std::string host, std::string port);

  // Whether host is one of the endpoint hosts, and its bootstrap addresses. A relay's host is
  // looked for first.
  std::pair<std::vector<std::string>, bool> bootstrap(const std::string& host) const;
  // The addresses known for host without a look-up: its bootstrap addresses, then those a fallback
  // look-up stored.
  std::vector<std::string> known(const std::string& host) const;
  // The addresses the latest successful fallback look-up found for host (none before one).
  std::vector<std::string> lookedUp(const std::string& host) const;

  bool hasFallback() const { return bool(fallback_); }
  // The fallback look-up of host within the deadline; a non-empty answer is capped per family and
  // stored for later dials. Only when hasFallback().
  Task<Result<std::vector<std::string>>> lookUp(Deadline ctx, std::string host);

 private:
  // Appends what a fallback look-up stored for host.
  void addStored(const std::string& host, std::vector<std::string>& addrs) const;

  const std::vector<std::pair<std::string, std::vector<std::string>>> hosts_;  // in the order looked at
  const Resolver fallback_;
  mutable std::mutex mu_;  // guards resolved_; always the innermost lock
  std::map<std::string, std::vector<std::string>> resolved_;
};

}  // namespace ovelin::upstream
