/*
 * Binds one UDP socket and answers it from a single background thread, which parses each datagram,
 * records the first question's name and sends back whatever the handler returns. The constructor
 * binds before it starts the thread, and a failed address lookup or bind leaves port at 0 with no
 * thread running. The counter and the stop flag are atomic; the name list is shared under
 * namesMu_.
 */
#include "udp_dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace ovelin::peers {

UdpDns::UdpDns(std::string addr, Handler handler, unsigned want)
    : address(std::move(addr)), handler_(std::move(handler)) {
  // IPv4, or IPv6 with an optional zone ("fe80::53%ovl0").
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(want).c_str(), &hints, &res) != 0) return;
  sockaddr_storage sa{};
  socklen_t len = res->ai_addrlen;
  std::memcpy(&sa, res->ai_addr, len);
  freeaddrinfo(res);
  fd_ = socket(sa.ss_family, SOCK_DGRAM, 0);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0) return;
  // With want 0 the kernel picks the port, so the real one has to be read back from the socket.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  thread_ = std::thread([this] {
    uint8_t buf[65535];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long an idle thread takes to notice stop_.
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      auto q = dns::parse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (!q) continue;
      // Counted before the handler runs, so a query left unanswered counts too, while a packet
      // that does not parse does not.
      ++queries;
      if (!q->question.empty()) {
        std::lock_guard lock(namesMu_);
        names_.push_back(q->question[0].name.lowerText());
      }
      auto reply = handler_(*q);
      if (!reply) continue;
      auto wire = dns::pack(*reply, true);
      if (wire) sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
}

std::vector<std::string> UdpDns::names() const {
  std::lock_guard lock(namesMu_);
  return names_;
}

std::vector<std::string> UdpDns::takeNames() {
  std::lock_guard lock(namesMu_);
  return std::exchange(names_, {});
}

UdpDns::~UdpDns() {
  // The thread is joined before the socket is closed, so it can't poll a descriptor number that
  // has been reused.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

UdpDns::Handler answerWith(std::vector<std::string> v4, std::vector<std::string> v6) {
  return [v4, v6](const dns::Message& q) -> std::optional<dns::Message> {
    auto r = dns::replyTo(q, dns::rcode::NOERROR);
    if (q.question.empty()) return r;
    auto& name = q.question[0].name;
    if (q.question[0].type == dns::type::A)
      for (auto& a : v4) r.answer.push_back(dns::aRecord(name, 300, a));
    if (q.question[0].type == dns::type::AAAA)
      for (auto& a : v6) r.answer.push_back(dns::aaaaRecord(name, 300, a));
    // Other types get NOERROR with an empty answer.
    return r;
  };
}

}  // namespace ovelin::peers
