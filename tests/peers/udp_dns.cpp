#include "udp_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovelin::peers {

UdpDns::UdpDns(std::string addr, Handler handler, unsigned want) : address(std::move(addr)), handler_(std::move(handler)) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  sa.sin_port = htons(static_cast<uint16_t>(want));
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  thread_ = std::thread([this] {
    uint8_t buf[65535];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      auto q = dns::parse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (!q) continue;
      ++queries;
      auto reply = handler_(*q);
      if (!reply) continue;
      auto wire = dns::pack(*reply, true);
      if (wire) sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
}

UdpDns::~UdpDns() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

UdpDns::Handler answer_with(std::vector<std::string> v4, std::vector<std::string> v6) {
  return [v4, v6](const dns::Message& q) -> std::optional<dns::Message> {
    auto r = dns::reply_to(q, dns::rcode::NOERROR);
    if (q.question.empty()) return r;
    auto& name = q.question[0].name;
    if (q.question[0].type == dns::type::A)
      for (auto& a : v4) r.answer.push_back(dns::a_record(name, 300, a));
    if (q.question[0].type == dns::type::AAAA)
      for (auto& a : v6) r.answer.push_back(dns::aaaa_record(name, 300, a));
    return r;
  };
}

}  // namespace ovelin::peers
