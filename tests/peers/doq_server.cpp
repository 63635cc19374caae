/*
 * Serves DNS over QUIC for tests, with faults that a test can switch on. One thread runs the poll
 * loop and owns the connections: a datagram is matched to its connection by sender address and fed
 * to ngtcp2, whose callbacks gather stream bytes. The end of a query stream makes the handler's
 * reply get framed and queued, and a later flush turns queued replies into packets. Delayed
 * replies and QUIC timers set the poll timeout. Recorded payloads and cancel codes are shared with
 * the test under a mutex, while a pipe wakes the loop for closing and stopping.
 */
#include "peers/doq_server.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include "peers/pki.h"

namespace ovelin::peers {
namespace {

using steady = std::chrono::steady_clock;

// ngtcp2 expects timestamps that don't go backwards, hence the steady clock. Reply due times use
// the same clock, so they can be compared with ngtcp2 expiries.
ngtcp2_tstamp nowNs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count());
}

void rnd(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// One query stream. An empty out means no reply exists yet, or never will. A queued reply has at
// least its two length bytes, so flush() and nextEvent() use out.empty() to tell the cases apart.
struct SStream {
  std::vector<uint8_t> in;
  // ngtcp2 may resend from this memory, so the bytes must not move or change once handed over.
  std::vector<uint8_t> out;  // framed reply, kept until the stream closes
  // Bytes of out that QUIC has accepted so far; the next write starts at this offset.
  size_t handed = 0;
  bool ready = false;     // the reply may be sent
  ngtcp2_tstamp due = 0;  // when a delayed reply becomes ready
  bool done = false;      // reply and FIN handed to QUIC
  bool reset = false;     // to be reset instead of answered
};

}  // namespace

struct DoqServer::Impl {
  // The TLS session and ngtcp2 both keep pointers to this object, so it must not move. That is why
  // the map holds it through a unique_ptr.
  struct Conn {
    Impl* impl = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    sockaddr_storage remote{};
    socklen_t remoteLen = 0;
    ngtcp2_path_storage ps{};
    std::map<int64_t, SStream> streams;
    int answered = 0;
    bool dead = false;
    ~Conn() {
      // The QUIC connection refers to the TLS session, so it is deleted first.
      if (conn) ngtcp2_conn_del(conn);
      if (tls) gnutls_deinit(tls);
    }
  };

  DoqServer& srv;
  DoqOptions opts;
  gnutls_certificate_credentials_t cred = nullptr;
  sockaddr_storage local{};
  socklen_t localLen = 0;
  // Keyed by the raw bytes of the peer's socket address, so there is one connection per address
  // and port. The map has no lock: while the server thread runs, it alone touches it.
  std::map<std::string, std::unique_ptr<Conn>> conns;

  Impl(DoqServer& s, DoqOptions o) : srv(s), opts(std::move(o)) {}
  ~Impl() {
    // The TLS sessions point at the credentials, so the connections must go before those are
    // freed.
    conns.clear();
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  static Conn& of(void* ud) { return *static_cast<Conn*>(ud); }

  static int onHandshakeCompleted(ngtcp2_conn*, void* ud) {
    of(ud).impl->srv.handshakes++;
    return 0;
  }

  static int onRecvStreamData(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                              void* ud, void*) {
    auto& cn = of(ud);
    // The bytes are copied at once, so both flow control windows are reopened by the same amount.
    // Without this a client would stall after 256 KiB on a stream or 1 MiB on the connection.
    ngtcp2_conn_extend_max_stream_offset(c, id, len);
    ngtcp2_conn_extend_max_offset(c, len);
    auto& st = cn.streams[id];
    st.in.insert(st.in.end(), data, data + len);
    int open = 0;
    for (auto& [sid, s] : cn.streams) open += s.done ? 0 : 1;
    int prev = cn.impl->srv.maxOpenStreams.load();
    // Raises the recorded maximum without a lock. A failed exchange reloads prev, so the loop ends
    // once the stored value is at least open: with 3 stored and 5 open it becomes 5.
    while (open > prev && !cn.impl->srv.maxOpenStreams.compare_exchange_weak(prev, open)) {
    }
    // This only queues the reply. Packets are written by flush() after ngtcp2_conn_read_pkt has
    // returned, not from inside the callback.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) cn.impl->answer(cn, st);
    return 0;
  }

  static int onStreamClose(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    auto& cn = of(ud);
    // A query stream that ends unanswered with an error code: the client gave it up.
    if (auto it = cn.streams.find(id);
        it != cn.streams.end() && !it->second.done && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
      std::lock_guard lock(cn.impl->srv.mu_);
      cn.impl->srv.cancelled_.push_back(code);
    }
    cn.streams.erase(id);
    // Each client stream that closes grants one more. Without it the client could open just the
    // initial 100 over the whole life of the connection.
    if (!ngtcp2_conn_is_local_stream(c, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(c, 1);
    return 0;
  }

  static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { rnd(dest, len); }

  static int onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    rnd(cid->data, cidlen);
    cid->datalen = cidlen;
    rnd(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

  // Records the raw stream bytes, then queues a reply behind a two-byte length. A query that is
  // too short, can't be parsed or whose reply can't be packed gets a zero length and no message. A
  // stalled query is recorded as a payload but is not counted as a query or as answered.
  void answer(Conn& cn, SStream& st) {
    {
      std::lock_guard lock(srv.mu_);
      srv.payloads_.push_back(st.in);
    }
    std::vector<uint8_t> replyWire;
    if (st.in.size() >= 2) {
      // The length is big-endian: bytes 01 2C mean 300, so at least 302 bytes must have arrived.
      // Anything after the message is ignored.
      size_t n = (size_t(st.in[0]) << 8) | st.in[1];
      if (st.in.size() >= 2 + n) {
        auto q = dns::parse(std::span<const uint8_t>(st.in.data() + 2, n));
        if (q) {
          auto r = opts.handler(*q);
          if (!r) return;  // stalled: this stream is never answered
          if (srv.wrongId) r->header.id = 0x5151;
          if (auto w = dns::pack(*r, false)) replyWire = std::move(*w);
        }
      }
    }
    st.out.push_back(uint8_t(replyWire.size() >> 8));
    st.out.push_back(uint8_t(replyWire.size()));
    st.out.insert(st.out.end(), replyWire.begin(), replyWire.end());
    // The switches are read once per query, so changing them later does not affect replies already
    // queued.
    st.reset = srv.resetStreams.load();
    // Milliseconds become nanoseconds: a delay of 50 puts due 50,000,000 ns ahead. With no delay
    // the reply is ready at once.
    st.due = nowNs() + static_cast<ngtcp2_tstamp>(srv.delayMs.load()) * 1000000;
    st.ready = srv.delayMs.load() == 0;
    srv.queries++;
    cn.answered++;
  }

  // Needs cn.conn to exist already, because the last step attaches the TLS session to it.
  Result<void> setup(Conn& cn) {
    if (gnutls_init(&cn.tls, GNUTLS_SERVER) < 0) return fail("gnutls_init");
    // QUIC requires TLS 1.3 and does not allow its middlebox compatibility mode, so older versions
    // and that mode are both turned off.
    if (gnutls_priority_set_direct(cn.tls,
                                   "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                   "+CHACHA20-POLY1305:+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE",
                                   nullptr) < 0)
      return fail("priority");
    if (ngtcp2_crypto_gnutls_configure_server_session(cn.tls) != 0) return fail("configure");
    // The ngtcp2 crypto helpers get only the TLS session. They follow its pointer to ref and call
    // get_conn to find the QUIC connection.
    cn.ref.get_conn = get_conn;
    cn.ref.user_data = &cn;
    gnutls_session_set_ptr(cn.tls, &cn.ref);
    gnutls_credentials_set(cn.tls, GNUTLS_CRD_CERTIFICATE, cred);
    std::string alpn = srv.refuse ? "refused" : opts.alpn;
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size())};
    // Mandatory means the handshake fails when the client offers no matching protocol. The refuse
    // switch relies on this by offering just "refused".
    gnutls_alpn_set_protocols(cn.tls, &proto, 1, GNUTLS_ALPN_MANDATORY);
    ngtcp2_conn_set_tls_native_handle(cn.conn, cn.tls);
    return {};
  }

  // Creates the connection for a client's first packet, or returns null if the packet can't start
  // one. The packet is only inspected here, and the caller still has to feed it to ngtcp2. On a
  // failed step the unique_ptr frees whatever was built so far.
  Conn* accept(const uint8_t* pkt, size_t n, const sockaddr_storage& from, socklen_t fromLen) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt, n) != 0) return nullptr;
    auto cn = std::make_unique<Conn>();
    cn->impl = this;
    cn->remote = from;
    cn->remoteLen = fromLen;
    ngtcp2_path_storage_init(&cn->ps, reinterpret_cast<const sockaddr*>(&local), localLen,
                             reinterpret_cast<const sockaddr*>(&from), fromLen, nullptr);
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = onHandshakeCompleted;
    cb.recv_stream_data = onRecvStreamData;
    cb.stream_close = onStreamClose;
    cb.rand = onRand;
    cb.get_new_connection_id = onNewCid;
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = nowNs();
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    // The client may have 100 bidirectional streams at first and no unidirectional ones, as each
    // query and its reply share one stream.
    p.initial_max_streams_bidi = 100;
    p.initial_max_streams_uni = 0;
    p.initial_max_stream_data_bidi_remote = 256 * 1024;
    p.initial_max_stream_data_bidi_local = 256 * 1024;
    p.initial_max_data = 1024 * 1024;
    p.max_idle_timeout = 30ull * 1000000000ull;
    // The client checks that the server returns the destination ID from its first packet, and
    // drops the handshake on a mismatch.
    p.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    scid.datalen = 18;
    rnd(scid.data, scid.datalen);
    // The client's source ID becomes the destination for packets sent here, and the random scid is
    // this server's own. The last argument is the pointer that of() turns back into a Conn.
    if (ngtcp2_conn_server_new(&cn->conn, &hd.scid, &scid, &cn->ps.path, hd.version, &cb, &s, &p, nullptr, cn.get()) !=
        0)
      return nullptr;
    if (!setup(*cn)) return nullptr;
    srv.connections++;
    auto* raw = cn.get();
    // Stored only after setup succeeded, so the map holds no half-built connection. Moving the
    // owner leaves raw valid.
    conns[key(from, fromLen)] = std::move(cn);
    return raw;
  }

  static std::string key(const sockaddr_storage& a, socklen_t len) {
    return std::string(reinterpret_cast<const char*>(&a), len);
  }

  void send(Conn& cn, const uint8_t* p, size_t n) {
    // The result is ignored because QUIC treats a datagram that wasn't sent like a lost one.
    sendto(srv.fd_, p, n, 0, reinterpret_cast<const sockaddr*>(&cn.remote), cn.remoteLen);
  }

  // Closes with application error 0. The connection is just marked dead here and is removed later
  // by the caller or onTimers(), so this can be called while walking the map.
  void closeConn(Conn& cn) {
    if (cn.dead) return;
    cn.dead = true;
    if (ngtcp2_conn_is_in_closing_period(cn.conn) || ngtcp2_conn_is_in_draining_period(cn.conn)) return;
    std::array<uint8_t, 1500> buf;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(cn.conn, &cn.ps.path, &pi, buf.data(), buf.size(), &cc, nowNs());
    if (n > 0) send(cn, buf.data(), static_cast<size_t>(n));
  }

  // Ends a connection after an ngtcp2 error. A TLS failure is reported to the peer as its alert,
  // other errors as the matching transport error.
  void fatal(Conn& cn, int rv) {
    if (cn.dead) return;
    cn.dead = true;
    // In these cases the peer has already closed, the connection timed out, or it must be dropped
    // silently, so no close packet is sent.
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_DROP_CONN) return;
    std::array<uint8_t, 1500> buf;
    ngtcp2_connection_close_error cc;
    if (rv == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(cn.conn), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(cn.conn, &cn.ps.path, &pi, buf.data(), buf.size(), &cc, nowNs());
    if (n > 0) send(cn, buf.data(), static_cast<size_t>(n));
  }

  // Writes what the connection can send now: it releases delayed replies that are due, resets the
  // streams marked for it, then fills packets until ngtcp2 has nothing more. It must run after
  // each packet read and each timer, since acknowledgements and handshake data leave here too.
  void flush(Conn& cn) {
    if (cn.dead) return;
    auto t = nowNs();
    for (auto& [id, st] : cn.streams)
      if (!st.ready && !st.out.empty() && st.due <= t) st.ready = true;
    std::vector<int64_t> resets;
    for (auto& [id, st] : cn.streams) {
      if (st.ready && st.reset && !st.done) {
        // Marking the stream done keeps the loop below from writing its reply, and keeps
        // onStreamClose() from listing it as given up by the client.
        st.done = true;
        resets.push_back(id);
      }
    }
    for (auto id : resets) ngtcp2_conn_shutdown_stream(cn.conn, id, 2);
    std::array<uint8_t, 1500> buf;
    std::vector<int64_t> blocked;
    for (;;) {
      // With no stream to serve, -1 still lets ngtcp2 write handshake data, acknowledgements and
      // retransmissions.
      int64_t sid = -1;
      SStream* st = nullptr;
      for (auto& [id, s] : cn.streams) {
        if (s.ready && !s.done && std::find(blocked.begin(), blocked.end(), id) == blocked.end()) {
          sid = id;
          st = &s;
          break;
        }
      }
      ngtcp2_vec v{};
      size_t vcnt = 0;
      if (st && st->handed < st->out.size()) {
        v.base = st->out.data() + st->handed;
        v.len = st->out.size() - st->handed;
        vcnt = 1;
      }
      ngtcp2_ssize written = -1;
      ngtcp2_pkt_info pi{};
      auto n =
          ngtcp2_conn_writev_stream(cn.conn, &cn.ps.path, &pi, buf.data(), buf.size(), &written,
                                    st ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0, sid, vcnt ? &v : nullptr, vcnt, nowNs());
      if (n < 0) {
        if (st && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                   n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          // One stream that can't take data must not end the connection or hold up the others. It
          // is skipped for the rest of this flush, and a later one tries again.
          blocked.push_back(sid);
          continue;
        }
        fatal(cn, static_cast<int>(n));
        return;
      }
      // A packet may take only part of a reply: of 3000 bytes, 1100 may go first, and the next
      // turn starts at offset 1100. The FIN flag is passed every time, but ngtcp2 sends FIN only
      // with the last byte. A negative value means the packet carried no stream data.
      if (st && written >= 0) {
        st->handed += static_cast<size_t>(written);
        if (st->handed == st->out.size()) st->done = true;
      }
      // Zero means there is nothing left to send, or congestion control or pacing forbids more for
      // now.
      if (n == 0) break;
      send(cn, buf.data(), static_cast<size_t>(n));
    }
    int limit = srv.closeAfter.load();
    if (limit > 0 && cn.answered >= limit) {
      bool allSent = true;
      // Stalled streams have an empty out and don't hold up the close, but a delayed reply does.
      // Done means handed to QUIC, not acknowledged.
      for (auto& [id, s] : cn.streams) allSent = allSent && (s.out.empty() || s.done);
      if (allSent) closeConn(cn);
    }
  }

  // The earliest moment something must happen, in ns.
  ngtcp2_tstamp nextEvent() {
    // The maximum value stands for no event at all, and run() then polls without a timeout.
    ngtcp2_tstamp t = UINT64_MAX;
    for (auto& [k, cn] : conns) {
      if (cn->dead) continue;
      t = std::min(t, ngtcp2_conn_get_expiry(cn->conn));
      for (auto& [id, s] : cn->streams)
        if (!s.ready && !s.out.empty()) t = std::min(t, s.due);
    }
    return t;
  }

  void onDatagram(const uint8_t* p, size_t n, const sockaddr_storage& from, socklen_t fromLen) {
    // Checked before the lookup, so existing connections go quiet as well as new ones.
    if (srv.silent) {
      ++srv.dropped;
      return;
    }
    auto it = conns.find(key(from, fromLen));
    Conn* cn = it == conns.end() ? nullptr : it->second.get();
    // A dead entry may still sit under this address. It is erased so that a new connection from
    // the same port can start.
    if (cn && cn->dead) {
      conns.erase(it);
      cn = nullptr;
    }
    if (!cn) cn = accept(p, n, from, fromLen);
    if (!cn) return;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(cn->conn, &cn->ps.path, &pi, p, n, nowNs());
    if (rv != 0) {
      fatal(*cn, rv);
      return;
    }
    flush(*cn);
  }

  // Flushes every live connection, even one whose QUIC timer has not expired, because a delayed
  // reply may have come due instead.
  void onTimers() {
    auto t = nowNs();
    for (auto& [k, cn] : conns) {
      if (cn->dead) continue;
      if (ngtcp2_conn_get_expiry(cn->conn) <= t) {
        if (int rv = ngtcp2_conn_handle_expiry(cn->conn, t); rv != 0) {
          fatal(*cn, rv);
          continue;
        }
      }
      flush(*cn);
    }
    // Removal waits until the loop is over, as erasing inside it would invalidate the iterator.
    std::erase_if(conns, [](auto& kv) { return kv.second->dead; });
  }
};

// Binds the socket and starts the server thread. If the credentials, the bind or the pipe fail, it
// returns early without a thread, and the destructor copes with that state. Empty certificate or
// key paths fall back to the shared test PKI.
DoqServer::DoqServer(DoqOptions o) : address(o.address) {
  impl_ = new Impl(*this, o);
  std::string cert = o.cert_file.empty() ? pki().cert_file : o.cert_file;
  std::string key = o.key_file.empty() ? pki().key_file : o.key_file;
  if (gnutls_certificate_allocate_credentials(&impl_->cred) < 0 ||
      gnutls_certificate_set_x509_key_file(impl_->cred, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM) < 0)
    return;
  bool v6 = address.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr);
    sa->sin6_port = htons(static_cast<uint16_t>(o.port));
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sa->sin_addr);
    sa->sin_port = htons(static_cast<uint16_t>(o.port));
    len = sizeof *sa;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || pipe(wake_) != 0) {
    close(fd);
    return;
  }
  // With port 0 the kernel picks one, so the real address is read back. It also serves as the
  // local end of each QUIC path.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->local = ss;
  impl_->localLen = len;
  port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  fd_ = fd;
  // Started last, because run() uses fd_, wake_ and impl_ from its first round.
  thread_ = std::thread([this] { run(); });
}

// The order matters: the flag is set before the wake-up byte, and the thread is joined before the
// state and descriptors it uses are released.
DoqServer::~DoqServer() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  delete impl_;
  if (fd_ >= 0) close(fd_);
  for (int f : wake_)
    if (f >= 0) close(f);
}

std::string DoqServer::hostport() const {
  // IPv6 addresses get brackets so that the port can be told apart: ::1 with port 8853 gives
  // "[::1]:8853".
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::vector<std::vector<uint8_t>> DoqServer::payloads() {
  // The server thread appends while tests read, so a copy is made under the lock.
  std::lock_guard lock(mu_);
  return payloads_;
}

std::vector<uint64_t> DoqServer::cancelled() {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// Hands the work to the server thread, which owns the connections, and blocks until it is done.
// That thread must be running.
void DoqServer::closeAll() {
  closeAll_ = true;
  (void)!write(wake_[1], "x", 1);
  // Done once the server thread has handled it.
  while (closeAll_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void DoqServer::run() {
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    if (closeAll_) {
      for (auto& [k, cn] : impl_->conns) impl_->closeConn(*cn);
      impl_->conns.clear();
      // Cleared last, so closeAll() returns only when the connections are gone.
      closeAll_ = false;
    }
    ngtcp2_tstamp next = impl_->nextEvent();
    int timeout = -1;
    if (next != UINT64_MAX) {
      auto t = nowNs();
      // Rounded up so that poll doesn't wake just before the event: 2,500,000 ns gives 2 + 1 = 3
      // ms. The wait is capped at one second.
      timeout = next <= t ? 0 : static_cast<int>(std::min<ngtcp2_tstamp>((next - t) / 1000000 + 1, 1000));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(fds, 2, timeout);
    if (r < 0) continue;
    if (fds[1].revents & POLLIN) {
      // The bytes carry no meaning and are read just to quiet the pipe; the flags say what to do.
      char c[16];
      (void)!read(wake_[0], c, sizeof c);
    }
    if (fds[0].revents & POLLIN) {
      // At most 64 datagrams are taken per round, so that steady traffic can't keep timers,
      // closing and stopping from their turn.
      for (int i = 0; i < 64; ++i) {
        // Zeroed each time because its raw bytes become the map key, and leftovers from another
        // sender could change it.
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        auto n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) break;
        impl_->onDatagram(buf.data(), static_cast<size_t>(n), from, flen);
      }
    }
    impl_->onTimers();
  }
}

}  // namespace ovelin::peers
