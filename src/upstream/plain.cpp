#include "upstream/plain.h"

#include <algorithm>
#include <array>

#include "core/bytes.h"
#include "crypto/random.h"
#include "net/dial.h"
#include "net/url.h"
#include "upstream/client.h"

namespace ovelin::upstream {

std::string withPort(const std::string& server, const char* port) {
  if (auto hp = net::splitHostPort(server); hp && net::isIpLiteral(hp->first)) return server;
  return net::joinHostPort(server, port);
}

namespace {

Task<Result<dns::Message>> udpExchange(std::string address, dns::Message query) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = net::splitHostPort(address);
  if (!hp) co_return fail(hp.error());
  auto parsed = net::parseEndpoint("dial udp " + address, hp->first, hp->second);
  if (!parsed) co_return fail(parsed.error());
  asio::ip::udp::endpoint ep(parsed->ip, parsed->port);
  asio::error_code ec;
  asio::ip::udp::socket sock(ex);
  sock.open(ep.protocol(), ec);
  if (!ec) sock.connect(ep, ec);
  if (ec) co_return fail("dial udp " + address + ": " + from(ec).text);
  auto wire = dns::pack(query, true);
  if (!wire) co_return fail(wire.error());
  auto [serr, sent] = co_await sock.async_send(asio::buffer(*wire), use_nothrow);
  (void)sent;
  if (serr) co_return fail("write udp " + address + ": " + from(serr).text);
  std::array<uint8_t, 65535> buf;
  for (;;) {
    auto [rerr, n] = co_await sock.async_receive(asio::buffer(buf), use_nothrow);
    if (rerr) co_return fail("read udp " + address + ": " + from(rerr).text);
    auto reply = dns::parse(std::span<const uint8_t>(buf.data(), n));
    if (!reply || reply->header.id != query.header.id || !reply->header.qr) continue;  // not ours
    co_return reply;
  }
}

Task<Result<dns::Message>> tcpExchange(std::string address, dns::Message query) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = net::splitHostPort(address);
  if (!hp) co_return fail(hp.error());
  auto parsed = net::parseEndpoint("dial tcp " + address, hp->first, hp->second);
  if (!parsed) co_return fail(parsed.error());
  asio::ip::tcp::endpoint ep(parsed->ip, parsed->port);
  asio::ip::tcp::socket sock(ex);
  auto [cerr] = co_await sock.async_connect(ep, use_nothrow);
  if (cerr) co_return fail("dial tcp " + address + ": " + from(cerr).text);
  auto wire = dns::pack(query, true);
  if (!wire) co_return fail(wire.error());
  dns::Bytes framed = dns::tcpFrame(*wire);
  auto [werr, written] = co_await asio::async_write(sock, asio::buffer(framed), use_nothrow);
  (void)written;
  if (werr) co_return fail("write tcp " + address + ": " + from(werr).text);
  for (;;) {
    std::array<uint8_t, 2> len;
    auto [lerr, ln] = co_await asio::async_read(sock, asio::buffer(len), use_nothrow);
    (void)ln;
    if (lerr) co_return fail("read tcp " + address + ": " + from(lerr).text);
    dns::Bytes buf(get16(len.data()));
    auto [rerr, n] = co_await asio::async_read(sock, asio::buffer(buf), use_nothrow);
    (void)n;
    if (rerr) co_return fail("read tcp " + address + ": " + from(rerr).text);
    auto reply = dns::parse(buf);
    if (!reply || reply->header.id != query.header.id || !reply->header.qr) continue;  // not ours
    co_return reply;
  }
}

}  // namespace

Task<Result<dns::Message>> plainExchangeTcp(std::string address, dns::Message query, Deadline deadline) {
  return within(deadline, tcpExchange(std::move(address), std::move(query)));
}

Task<Result<dns::Message>> plainExchange(std::string address, dns::Message query, Deadline deadline) {
  return within(deadline, udpExchange(std::move(address), std::move(query)));
}

Resolver PlainResolver(std::vector<std::string> servers) {
  return [servers = std::move(servers)](Deadline ctx, std::string name) -> Task<Result<std::vector<std::string>>> {
    auto qname = dns::Name::from(name);
    if (!qname) co_return fail(qname.error());
    std::optional<Error> last;
    for (auto& server : servers) {
      std::vector<std::string> found;
      for (uint16_t t : {dns::type::A, dns::type::AAAA}) {
        auto q = dns::query(*qname, t, true);
        uint16_t id = 0;
        (void)crypto::fillRandom(std::span(reinterpret_cast<uint8_t*>(&id), sizeof id));
        q.header.id = id;
        auto reply = co_await plainExchange(withPort(server), std::move(q), earliest(ctx, after(3s)));
        if (!reply) {
          last = reply.error();
          continue;
        }
        for (auto& r : reply->answer)
          if (auto a = dns::address(r)) found.push_back(*a);
      }
      if (!found.empty()) co_return found;
    }
    if (last) co_return fail(*last);
    co_return fail("no addresses found");
  };
}

}  // namespace ovelin::upstream
