#pragma once
// A plain DNS server over UDP on a loopback (or link-local IPv6) address, answering through a handler; for tests that
// need a server that answers some queries and stays silent on others.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns/message.h"

namespace ovelin::peers {

struct UdpDns {
  // Returns the reply, or nothing to stay silent.
  using Handler = std::function<std::optional<dns::Message>(const dns::Message& query)>;

  UdpDns(std::string address, Handler handler, unsigned port = 0);
  ~UdpDns();
  UdpDns(const UdpDns&) = delete;

  std::string address;
  unsigned port = 0;
  std::atomic<int> queries{0};
  std::string hostport() const { return address + ":" + std::to_string(port); }
  // The question names asked so far (lower case, final dot), in arrival order; take also forgets them.
  std::vector<std::string> names() const;
  std::vector<std::string> takeNames();

 private:
  Handler handler_;
  mutable std::mutex namesMu_;
  std::vector<std::string> names_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A handler answering A and AAAA queries for any name with the given addresses (TTL 300).
UdpDns::Handler answerWith(std::vector<std::string> v4, std::vector<std::string> v6);

}  // namespace ovelin::peers
