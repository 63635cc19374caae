#pragma once
// The forwarder's DNS servers on Asio: a UDP receive loop that answers local hits inline and
// forwards the rest on coroutines of their own, and a TCP acceptor whose connections carry many
// framed queries, answered as they complete, with a read deadline per query and an idle limit.
// Both bound the work they take on.
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "core/async.h"

namespace ovelin::proxy {

class Server;

struct Listener : std::enable_shared_from_this<Listener> {
  runtime::Strand strand = runtime::strand();  // the loop and close() run here
  std::optional<asio::ip::udp::socket> udp;
  std::optional<asio::ip::tcp::acceptor> tcp;
  std::weak_ptr<Server> server;
  std::atomic<size_t> busy{0};  // UDP: queries being forwarded; TCP: connections being served

  // UDP replies waiting to go out together (on the strand). Slots are kept with their buffers, so a
  // busy listener reuses them rather than allocating.
  struct Reply {
    std::vector<uint8_t> wire;
    asio::ip::udp::endpoint to;
  };
  std::vector<Reply> replies;
  size_t queued = 0;         // replies[0, queued) are waiting
  bool flushPosted = false;  // a flush is on its way through the strand

  static Result<std::shared_ptr<Listener>> openUdp(const asio::ip::udp::endpoint& at);
  static Result<std::shared_ptr<Listener>> openTcp(const asio::ip::tcp::endpoint& at);
  // A socket opened elsewhere (by the privileged helper): a bound datagram socket or a listening
  // stream socket on an IP address. The listener owns the descriptor, which is closed on failure.
  static Result<std::shared_ptr<Listener>> adopt(int fd);
  uint16_t port() const;

  // Starts serving for `s` on a coroutine of its own.
  void serve(std::weak_ptr<Server> s);
  // Closes the socket; waits until it is closed unless called on an io thread.
  void close();
};

}  // namespace ovelin::proxy
