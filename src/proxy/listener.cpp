#include "proxy/listener.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>

#include "core/bytes.h"
#include "proxy/exclusive.h"
#include "proxy/server.h"

namespace ovelin::proxy {

namespace {

struct Busy {
  std::atomic<size_t>& n;
  ~Busy() { --n; }
};

Task<Result<size_t>> readExact(asio::ip::tcp::socket& s, asio::mutable_buffer b) {
  auto [ec, n] = co_await asio::async_read(s, b, use_nothrow);
  if (ec) co_return fail(from(ec));
  co_return n;
}

Task<Result<size_t>> writeAll(asio::ip::tcp::socket& s, const dns::Bytes& b) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(b), use_nothrow);
  if (ec) co_return fail(from(ec));
  co_return n;
}

// Replies go out up to udp_batch at a time: one sendmmsg carries the cache hits of a receive batch
// and the forwarded answers that became ready together, and the client reads them with one wake-up.
constexpr unsigned udp_batch = 32;

// On the strand: the next free reply slot (not yet counted as queued).
Listener::Reply& freeSlot(Listener& l) {
  if (l.queued == l.replies.size()) l.replies.emplace_back();
  return l.replies[l.queued];
}

// On the strand: sends every queued reply. A reply the system refuses (a full send buffer, an
// unreachable peer) is lost as a failed send_to's would be; the ones after it still go.
void flushReplies(Listener& l) {
  const size_t n = l.queued;
  l.queued = 0;
  if (n == 0 || !l.udp || !l.udp->is_open()) return;
#ifdef __linux__
  std::array<iovec, udp_batch> iov;
  std::array<mmsghdr, udp_batch> msgs;
  const int fd = l.udp->native_handle();
  for (size_t at = 0; at < n;) {
    const unsigned k = unsigned(std::min<size_t>(n - at, udp_batch));
    for (unsigned i = 0; i < k; ++i) {
      auto& r = l.replies[at + i];
      iov[i] = {r.wire.data(), r.wire.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = r.to.data();
      msgs[i].msg_hdr.msg_namelen = socklen_t(r.to.size());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (unsigned sent = 0; sent < k;) {
      int m = ::sendmmsg(fd, msgs.data() + sent, k - sent, MSG_DONTWAIT);
      if (m < 0 && errno == EINTR) continue;
      sent += m > 0 ? unsigned(m) : 1;
    }
    at += k;
  }
#else
  for (size_t i = 0; i < n; ++i) {
    asio::error_code ec;
    l.udp->send_to(asio::buffer(l.replies[i].wire), l.replies[i].to, 0, ec);
  }
#endif
}

// On the strand: queues a reply (taking the buffer) to leave with the others that are ready now:
// at once when a batch is full, else when the strand has run what is already waiting.
void queueReply(const std::shared_ptr<Listener>& l, dns::Bytes& wire, const asio::ip::udp::endpoint& to) {
  auto& slot = freeSlot(*l);
  slot.wire.swap(wire);
  slot.to = to;
  if (++l->queued >= udp_batch) {
    flushReplies(*l);
    return;
  }
  if (l->flushPosted) return;
  l->flushPosted = true;
  asio::post(l->strand, [l] {
    l->flushPosted = false;
    flushReplies(*l);
  });
}

// Forwards one UDP query and sends the reply. It runs on the listener's strand, as the receive loop
// does: a query stays on one thread from receive to send wherever its upstream exchange allows, and
// the reply goes out without a hand-off. Its waits are all on the upstream, whose work runs on the
// connections' strands.
Task<void> serveUdp(std::shared_ptr<Listener> l, std::shared_ptr<Server> srv, Intake in, asio::ip::udp::endpoint from) {
  Busy busy{l->busy};
  auto task = srv->complete(std::move(in), Via::udp);
  auto wire = co_await std::move(task);
  if (!wire.empty()) queueReply(l, wire, from);
}

// One TCP connection as stub resolvers use it: framed queries one after another, each answered
// when its reply is ready (out of order), until the client closes, sends a zero length, stays idle
// for tcp_idle_limit with nothing outstanding, or starts a query it does not finish within
// tcp_read_limit.
struct TcpConn : std::enable_shared_from_this<TcpConn> {
  explicit TcpConn(asio::ip::tcp::socket s) : sock(std::move(s)) {}
  asio::ip::tcp::socket sock;
  runtime::Strand strand = runtime::strand();  // the reader, the writer and the fields below
  std::deque<dns::Bytes> out;                  // framed replies waiting to be written
  bool writing = false;
  size_t outstanding = 0;           // queries read and not yet written (or dropped)
  asio::steady_timer room{strand};  // the reader waits here for outstanding to fall

  // On the strand: one query's reply (empty: nothing to send).
  void done(dns::Bytes reply) {
    --outstanding;
    room.expires_at(Clock::time_point::min());
    if (reply.empty() || reply.size() > 65535 || !sock.is_open()) return;
    out.push_back(dns::tcpFrame(reply));
    if (!writing) {
      writing = true;
      asio::co_spawn(strand, drain(shared_from_this()), [](std::exception_ptr) {});
    }
  }

  static Task<void> drain(std::shared_ptr<TcpConn> c) {
    while (!c->out.empty()) {
      dns::Bytes b = std::move(c->out.front());
      c->out.pop_front();
      auto send = within(after(resolve_limit), writeAll(c->sock, b));
      auto sent = co_await std::move(send);
      if (!sent) {  // a client that does not read: the connection ends
        asio::error_code ec;
        c->sock.close(ec);
        c->out.clear();
        break;
      }
    }
    c->writing = false;
    c->room.expires_at(Clock::time_point::min());
  }
};

// Answers one query read from the connection and hands the reply back to the connection's strand.
Task<void> answerTcp(std::shared_ptr<TcpConn> c, std::weak_ptr<Server> weak, dns::Bytes packet) {
  dns::Bytes reply;
  if (auto srv = weak.lock()) {
    auto task = srv->handle(std::move(packet), Via::tcp);
    reply = co_await std::move(task);
  }
  asio::post(c->strand, [c, reply = std::move(reply)]() mutable { c->done(std::move(reply)); });
}

// Runs on the connection's strand: its fields are touched only there.
Task<void> serveTcp(std::shared_ptr<Listener> l, std::weak_ptr<Server> weak, std::shared_ptr<TcpConn> c) {
  Busy busy{l->busy};
  auto first = tcp_read_limit;  // the first query must come as promptly as any query is read
  for (;;) {
    if (c->outstanding >= max_tcp_pipelined) {  // no more reading until a reply is out
      c->room.expires_after(resolve_limit);
      co_await c->room.async_wait(use_nothrow);
      if (!c->sock.is_open()) break;
      continue;
    }
    uint8_t len[2];
    auto head = within(after(first), readExact(c->sock, asio::buffer(len)));
    auto got = co_await std::move(head);
    if (!got) {
      // Idle with replies still to come: keep the connection while they are being resolved.
      if (got.error().text == deadline_exceeded && c->outstanding > 0 && c->sock.is_open()) {
        first = tcp_idle_limit;
        continue;
      }
      break;
    }
    first = tcp_idle_limit;
    size_t n = get16(len);
    if (n == 0) break;
    dns::Bytes packet(n);
    auto body = within(after(tcp_read_limit), readExact(c->sock, asio::buffer(packet)));
    got = co_await std::move(body);
    if (!got) break;
    ++c->outstanding;
    asio::co_spawn(runtime::strand(), answerTcp(c, weak, std::move(packet)), [](std::exception_ptr) {});
  }
  // The client is done sending (or failed): the replies still due are written, then the
  // connection closes.
  Deadline end = after(resolve_limit + 1s);
  while ((c->outstanding > 0 || c->writing) && c->sock.is_open() && Clock::now() < end) {
    c->room.expires_at(end);
    co_await c->room.async_wait(use_nothrow);
  }
  asio::error_code ec;
  c->sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  c->sock.close(ec);
}

#ifdef __linux__
// Datagrams are taken up to udp_batch at a time with recvmmsg, and the replies that need no upstream
// (cache hits, probes, refusals) go back together, with the forwarded answers queued meanwhile, in
// one sendmmsg: a busy listener pays two system calls per batch rather than two per query. Each
// reply is addressed to the peer its query came from. After every batch the loop parks in the
// reactor, which returns at once when more is waiting and gives the strand's other work (the
// forwarded queries' replies) its turn.
constexpr size_t udp_slot = 65535;

Task<void> udpLoop(std::shared_ptr<Listener> l) {
  // Not zeroed: the kernel writes only what arrives, so pages never used cost no memory.
  auto bufs = std::make_unique_for_overwrite<uint8_t[]>(udp_batch * udp_slot);
  std::array<sockaddr_storage, udp_batch> peers;
  std::array<iovec, udp_batch> inIov;
  std::array<mmsghdr, udp_batch> in;
  asio::error_code ec;
  l->udp->non_blocking(true, ec);
  const int fd = l->udp->native_handle();
  for (;;) {
    for (unsigned i = 0; i < udp_batch; ++i) {
      inIov[i] = {bufs.get() + i * udp_slot, udp_slot};
      in[i] = {};
      in[i].msg_hdr.msg_name = &peers[i];
      in[i].msg_hdr.msg_namelen = sizeof peers[i];
      in[i].msg_hdr.msg_iov = &inIov[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(fd, in.data(), udp_batch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      int err = errno;
      if (!l->udp->is_open()) co_return;
      if (err != EAGAIN && err != EWOULDBLOCK) continue;  // interrupted, ICMP errors from earlier sends
    }
    if (got > 0) {
      auto srv = l->server.lock();
      if (!srv) co_return;
      for (unsigned i = 0; i < unsigned(got); ++i) {
        if (in[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        asio::ip::udp::endpoint from;
        if (in[i].msg_hdr.msg_namelen > from.capacity()) continue;
        std::memcpy(from.data(), &peers[i], in[i].msg_hdr.msg_namelen);
        from.resize(in[i].msg_hdr.msg_namelen);
        std::span<const uint8_t> packet(bufs.get() + i * udp_slot, in[i].msg_len);
        auto intake = srv->admit(packet, Via::udp);
        if (!intake.forward()) {
          if (intake.reply.empty()) continue;
          auto& slot = freeSlot(*l);
          slot.wire.swap(intake.reply);
          slot.to = from;
          if (++l->queued >= udp_batch) flushReplies(*l);
          continue;
        }
        if (l->busy.load() >= max_inflight) continue;  // dropped; the client asks again
        ++l->busy;
        asio::co_spawn(l->strand, serveUdp(l, srv, std::move(intake), from), asio::detached);
      }
      flushReplies(*l);
    }
    auto [wec] = co_await l->udp->async_wait(asio::ip::udp::socket::wait_read, use_nothrow);
    if (wec == asio::error::operation_aborted || !l->udp->is_open()) co_return;
  }
}
#else
Task<void> udpLoop(std::shared_ptr<Listener> l) {
  std::vector<uint8_t> buf(65535);
  asio::ip::udp::endpoint from;
  // Packets that are already waiting are read at once; the loop parks in the reactor only when the
  // socket is empty (or after a burst, so that the strand's other work gets its turn). A busy
  // listener thus pays no hand-off through the scheduler per packet.
  constexpr int burst = 32;
  asio::error_code ec;
  l->udp->non_blocking(true, ec);
  int read = 0;
  for (;;) {
    size_t n = 0;
    if (read < burst) n = l->udp->receive_from(asio::buffer(buf), from, 0, ec);
    if (read >= burst || ec == asio::error::would_block || ec == asio::error::try_again) {
      read = 0;
      auto [wec] = co_await l->udp->async_wait(asio::ip::udp::socket::wait_read, use_nothrow);
      if (wec == asio::error::operation_aborted || !l->udp->is_open()) co_return;
      continue;
    }
    ++read;
    if (ec) {
      if (ec == asio::error::operation_aborted || !l->udp->is_open()) co_return;
      continue;  // ICMP errors from earlier sends and the like
    }
    auto srv = l->server.lock();
    if (!srv) co_return;
    auto intake = srv->admit(std::span<const uint8_t>(buf.data(), n), Via::udp);
    if (!intake.forward()) {
      asio::error_code sec;
      if (!intake.reply.empty()) l->udp->send_to(asio::buffer(intake.reply), from, 0, sec);
      continue;
    }
    if (l->busy.load() >= max_inflight) continue;  // dropped; the client asks again
    ++l->busy;
    asio::co_spawn(l->strand, serveUdp(l, std::move(srv), std::move(intake), from), asio::detached);
  }
}
#endif

Task<void> tcpLoop(std::shared_ptr<Listener> l) {
  for (;;) {
    auto [ec, sock] = co_await l->tcp->async_accept(use_nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || !l->tcp->is_open()) co_return;
      // Out of descriptors or a connection reset before accept: try again shortly.
      asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    if (l->busy.load() >= max_tcp_conns) continue;  // closed at once
    ++l->busy;
    auto c = std::make_shared<TcpConn>(std::move(sock));
    asio::co_spawn(c->strand, serveTcp(l, l->server, c), [](std::exception_ptr) {});
  }
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::openUdp(const asio::ip::udp::endpoint& at) {
  auto l = std::make_shared<Listener>();
  asio::error_code ec;
  l->udp.emplace(runtime::io());
  l->udp->open(at.protocol(), ec);
  if (!ec) setExclusive(*l->udp, false, ec);
  if (!ec) l->udp->bind(at, ec);
  if (ec) return fail(from(ec));
    // Room for a burst of queries while the loop catches up. Past the system's ceiling only with the
    // right privilege (we have it when serving port 53); otherwise as much as the ceiling allows.
#ifdef SO_RCVBUFFORCE
  int size = udp_receive_buffer;
  if (setsockopt(l->udp->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return l;
#endif
  l->udp->set_option(asio::socket_base::receive_buffer_size(udp_receive_buffer), ec);  // capped by the system
  return l;
}

Result<std::shared_ptr<Listener>> Listener::openTcp(const asio::ip::tcp::endpoint& at) {
  auto l = std::make_shared<Listener>();
  asio::error_code ec;
  l->tcp.emplace(runtime::io());
  l->tcp->open(at.protocol(), ec);
  if (!ec) setExclusive(*l->tcp, true, ec);
  if (!ec) l->tcp->bind(at, ec);
  if (!ec) l->tcp->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(from(ec));
  return l;
}

Result<std::shared_ptr<Listener>> Listener::adopt(int fd) {
#ifdef _WIN32
  (void)fd;
  return fail("adopting a socket is not supported here");
#else
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  sockaddr_storage at{};
  socklen_t alen = sizeof at;
  bool ok = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &alen) == 0 &&
            (at.ss_family == AF_INET || at.ss_family == AF_INET6);
  len = sizeof listening;
  if (ok && type == SOCK_STREAM) ok = ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening;
  if (!ok || (type != SOCK_DGRAM && type != SOCK_STREAM)) {
    if (fd >= 0) ::close(fd);
    return fail("not a bound datagram or listening stream socket");
  }
  bool v6 = at.ss_family == AF_INET6;
  auto l = std::make_shared<Listener>();
  asio::error_code ec;
  if (type == SOCK_DGRAM) {
    l->udp.emplace(runtime::io());
    l->udp->assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  } else {
    l->tcp.emplace(runtime::io());
    l->tcp->assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  }
  if (ec) {
    ::close(fd);
    return fail(from(ec));
  }
  return l;
#endif
}

uint16_t Listener::port() const {
  asio::error_code ec;
  if (udp) return udp->local_endpoint(ec).port();
  if (tcp) return tcp->local_endpoint(ec).port();
  return 0;
}

void Listener::serve(std::weak_ptr<Server> s) {
  server = std::move(s);
  auto self = shared_from_this();
  if (udp)
    asio::co_spawn(strand, udpLoop(self), [](std::exception_ptr) {});
  else
    asio::co_spawn(strand, tcpLoop(self), [](std::exception_ptr) {});
}

void Listener::close() {
  auto self = shared_from_this();
  auto shut = [self] {
    asio::error_code ec;
    if (self->udp) self->udp->close(ec);
    if (self->tcp) self->tcp->close(ec);
  };
  if (runtime::onIoThread()) {
    asio::post(strand, shut);
    return;
  }
  std::promise<void> done;
  asio::post(strand, [&] {
    shut();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace ovelin::proxy
