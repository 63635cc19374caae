#include "net/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "net/dial.h"
#include "net/url.h"

namespace ovelin::net {
namespace {

using udp = asio::ip::udp;

// QUIC-compatible TLS 1.3 only; middlebox compatibility mode has no place in QUIC.
constexpr const char* tls_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

ngtcp2_duration nanos(Clock::duration d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Shared client credentials: the system's store plus the anchors added for this process.
struct Credentials {
  gnutls_certificate_credentials_t c = nullptr;
  ~Credentials() {
    if (c) gnutls_certificate_free_credentials(c);
  }
};

std::mutex anchorsMu;
std::vector<std::string> anchors;
std::shared_ptr<Credentials> credentialsCache;

Result<std::shared_ptr<Credentials>> credentials() {
  std::lock_guard lock(anchorsMu);
  if (credentialsCache) return credentialsCache;
  auto cr = std::make_shared<Credentials>();
  if (int rv = gnutls_certificate_allocate_credentials(&cr->c); rv < 0)
    return fail(std::string("tls: ") + gnutls_strerror(rv));
  gnutls_certificate_set_x509_system_trust(cr->c);  // an empty system store is not an error here
  for (auto& f : anchors) gnutls_certificate_set_x509_trust_file(cr->c, f.c_str(), GNUTLS_X509_FMT_PEM);
  credentialsCache = cr;
  return cr;
}

void randomBytes(uint8_t* dest, size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

struct Stream {
  std::vector<uint8_t> out;  // kept until QUIC closes the stream: it may need to resend
  size_t handed = 0;         // octets of out given to QUIC
  bool fin = false;          // the sending side ends after out
  bool finHanded = false;
  std::vector<uint8_t> in;  // received, not yet read
  bool inFin = false;       // the peer ended its sending side
  bool reset = false;       // the peer reset the stream or QUIC closed it
  uint64_t resetCode = 0;
  bool abandoned = false;   // we stopped reading; erased when QUIC closes it
  bool quicClosed = false;  // QUIC is done with the stream
  bool queued = false;      // listed in the connection's `sending`
  size_t acked = 0;         // octets of out the peer has acknowledged
  // Coroutines waiting on this stream, woken by the stream's own events only: with many queries in
  // flight, a packet for one of them wakes no other.
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;

  bool hasOutput() const { return handed < out.size() || (fin && !finHanded); }
};

}  // namespace

struct QuicConnection::State : std::enable_shared_from_this<QuicConnection::State> {
  runtime::Strand strand = runtime::strand();
  udp::socket sock{strand};
  asio::steady_timer expiry{strand};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  std::shared_ptr<Credentials> creds;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_path_storage ps{};
  QuicSettings settings;

  std::map<int64_t, Stream> streams;
  std::deque<int64_t> sending;                            // streams with data not yet handed to QUIC, oldest first
  std::set<std::shared_ptr<asio::steady_timer>> waiters;  // woken by events of the connection
  bool handshakeDone = false;
  bool closed = false;
  bool flushPosted = false;    // a flush is on its way (flushSoon)
  std::optional<Error> error;  // why the connection ended
  std::atomic<bool> ended{false};
  std::string callbackError;  // set by a callback that fails

  ~State() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  // ---- waiting on the strand
  // Wakes the waiters on the connection and those on every stream.
  void wake() {
    wakeConnection();
    for (auto& [id, s] : streams) wakeStream(s);
  }
  void wakeConnection() {
    for (auto& w : waiters) w->expires_at(Clock::time_point::min());
    waiters.clear();
  }
  static void wakeStream(Stream& s) {
    for (auto& w : s.waiters) w->expires_at(Clock::time_point::min());
    s.waiters.clear();
  }
  // Waits for the next event of one stream (or of the connection); false when the deadline has
  // passed.
  Task<bool> waitStream(int64_t id, Deadline d) {
    if (Clock::now() >= d) co_return false;
    auto it = streams.find(id);
    if (it == streams.end()) co_return true;  // the caller finds it gone
    auto t = std::make_shared<asio::steady_timer>(strand, d);
    it->second.waiters.push_back(t);
    co_await t->async_wait(use_nothrow);
    if (it = streams.find(id); it != streams.end()) std::erase(it->second.waiters, t);
    co_return Clock::now() < d;
  }
  // Waits for the next event; false when the deadline has passed.
  Task<bool> wait(Deadline d) {
    if (Clock::now() >= d) co_return false;
    auto t = std::make_shared<asio::steady_timer>(strand, d);
    waiters.insert(t);
    co_await t->async_wait(use_nothrow);
    waiters.erase(t);
    co_return Clock::now() < d;
  }

  Error endedError() const { return error ? *error : Error{"QUIC connection closed", nullptr}; }

  // ---- ending
  void terminate(Error why) {
    if (closed) return;
    closed = true;
    ended = true;
    error = std::move(why);
    asio::error_code ec;
    sock.close(ec);
    expiry.cancel();
    for (auto& [id, s] : streams) s.reset = true;
    wake();
  }

  void sendClose(const ngtcp2_connection_close_error& ccerr) {
    if (!conn || closed) return;
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    std::array<uint8_t, 1500> buf;
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, timestamp());
    if (n > 0) {
      asio::error_code ec;
      sock.send(asio::buffer(buf.data(), static_cast<size_t>(n)), 0, ec);
    }
  }

  void closeApp(uint64_t code, const std::string& reason) {
    if (closed) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    sendClose(ccerr);
    terminate(Error{"QUIC connection closed", nullptr});
  }

  // A fatal ngtcp2 error: tell the peer when that still makes sense, then end.
  void failWith(int rv) {
    if (closed) return;
    std::string text;
    if (!callbackError.empty()) {
      text = callbackError;
    } else if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      text = "QUIC connection closed by peer";
    } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      text = "QUIC idle timeout";
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      text = "QUIC handshake timeout";
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      int liberr = ngtcp2_conn_get_tls_error(conn);
      text = std::string("QUIC handshake failed: ") +
             (liberr ? gnutls_strerror(liberr) : "TLS alert " + std::to_string(ngtcp2_conn_get_tls_alert(conn)));
    } else {
      text = std::string("QUIC: ") + ngtcp2_strerror(rv);
    }
    if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING && rv != NGTCP2_ERR_IDLE_CLOSE &&
        rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT && rv != NGTCP2_ERR_DROP_CONN) {
      ngtcp2_connection_close_error ccerr;
      if (rv == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr,
                                                                    0);
      else
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      sendClose(ccerr);
    }
    terminate(Error{text, nullptr});
  }

  // ---- sending: every packet QUIC has to send now, stream data first. Small stream frames of
  // several queries share a packet.
  void flush() {
    if (closed) return;
    std::array<uint8_t, 1500> buf;
    size_t next = 0;  // streams in `sending` before this one are blocked for this flush
    for (;;) {
      int64_t sid = -1;
      Stream* s = nullptr;
      while (next < sending.size()) {
        auto it = streams.find(sending[next]);
        if (it == streams.end() || it->second.reset || !it->second.hasOutput()) {
          if (it != streams.end()) it->second.queued = false;
          sending.erase(sending.begin() + static_cast<ptrdiff_t>(next));
          continue;
        }
        sid = it->first;
        s = &it->second;
        break;
      }
      ngtcp2_vec v{};
      size_t vcnt = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (s) {
        v.base = s->out.data() + s->handed;
        v.len = s->out.size() - s->handed;
        vcnt = v.len ? 1 : 0;
        flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize written = -1;
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &written, flags, sid,
                                         vcnt ? &v : nullptr, vcnt, timestamp());
      if (s && written >= 0) {
        s->handed += static_cast<size_t>(written);
        if (s->fin && s->handed == s->out.size()) s->finHanded = true;
        wakeStream(*s);
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // Room left in the packet: the next stream's data goes in too. A stream that could not
        // hand over everything is blocked for now.
        if (s && s->hasOutput()) ++next;
        continue;
      }
      if (n < 0) {
        if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                  n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          ++next;
          continue;
        }
        failWith(static_cast<int>(n));
        return;
      }
      if (n == 0) break;
      asio::error_code ec;
      sock.send(asio::buffer(buf.data(), static_cast<size_t>(n)), 0, ec);
      // A full socket buffer drops the packet; QUIC's loss recovery sends it again.
    }
    rearm();
  }

  // A flush once the work at hand on the strand is done: the queries and stream ends of one burst
  // then go out in as few packets as QUIC can make of them.
  void flushSoon() {
    if (flushPosted || closed) return;
    flushPosted = true;
    asio::post(strand, [self = shared_from_this()] {
      self->flushPosted = false;
      self->flush();
    });
  }

  // Queues data (and the end of the sending side with fin) on a stream; it is sent soon.
  void queue(int64_t id, Stream& s, std::vector<uint8_t> data, bool fin) {
    if (s.out.empty())
      s.out = std::move(data);
    else
      s.out.insert(s.out.end(), data.begin(), data.end());
    s.fin = s.fin || fin;
    if (!s.queued) {
      s.queued = true;
      sending.push_back(id);
    }
    flushSoon();
  }

  Deadline nextExpiry() const {
    auto exp = ngtcp2_conn_get_expiry(conn);
    return exp == UINT64_MAX ? Clock::time_point::max()
                             : Deadline(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(exp)));
  }

  // The timer moves only when QUIC's next expiry comes earlier than it is set for: moving it cancels
  // the pending wait, and QUIC's expiry changes with nearly every packet. A timer that fires early
  // finds the later expiry and waits again.
  void rearm() {
    if (closed) return;
    Deadline at = nextExpiry();
    if (at < expiry.expiry()) expiry.expires_at(at);  // cancels the pending wait, which re-reads it
  }

  // ---- the two loops that drive the connection
  // Packets that are already waiting are all read before anything is sent: their acknowledgements
  // and the streams they free then go out together.
  static constexpr int read_batch = 32;

  static Task<void> readLoop(std::shared_ptr<State> self) {
    std::vector<uint8_t> buf(65536);
    while (!self->closed) {
      auto [ec, n] = co_await self->sock.async_receive(asio::buffer(buf), use_nothrow);
      if (self->closed) break;
      if (ec) {
        self->terminate(from(ec));
        break;
      }
      bool failed = false;
      for (int i = 0;; ++i) {
        ngtcp2_pkt_info pi{};
        int rv = ngtcp2_conn_read_pkt(self->conn, &self->ps.path, &pi, buf.data(), n, timestamp());
        if (rv != 0) {
          self->failWith(rv);
          failed = true;
          break;
        }
        if (i + 1 == read_batch || self->closed) break;
        asio::error_code rec;
        n = self->sock.receive(asio::buffer(buf), 0, rec);  // non-blocking: nothing waiting ends the batch
        if (rec) break;
      }
      if (failed) break;
      self->flush();
    }
  }

  static Task<void> timerLoop(std::shared_ptr<State> self) {
    while (!self->closed) {
      auto [ec] = co_await self->expiry.async_wait(use_nothrow);
      if (self->closed) break;
      if (ec) continue;  // re-armed
      if (self->expiry.expiry() > Clock::now()) continue;
      if (Deadline at = self->nextExpiry(); at > Clock::now()) {
        self->expiry.expires_at(at);  // QUIC's expiry moved later since the timer was set
        continue;
      }
      int rv = ngtcp2_conn_handle_expiry(self->conn, timestamp());
      if (rv != 0) {
        self->failWith(rv);
        break;
      }
      self->flush();
      if (!self->closed) self->expiry.expires_at(self->nextExpiry());
    }
  }

  // ---- callbacks
  static State& of(void* user_data) { return *static_cast<State*>(user_data); }

  static int onHandshakeCompleted(ngtcp2_conn*, void* ud) {
    auto& st = of(ud);
    gnutls_datum_t proto{};
    bool ok = false;
    if (gnutls_alpn_get_selected_protocol(st.tls, &proto) == 0) {
      std::string sel(reinterpret_cast<const char*>(proto.data), proto.size);
      for (auto& a : st.settings.alpn) ok = ok || a == sel;
    }
    if (!ok && !st.settings.alpn.empty()) {
      st.callbackError = "QUIC handshake failed: the server selected no offered application protocol";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    st.handshakeDone = true;
    st.wake();
    return 0;
  }

  static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                              void* ud, void*) {
    auto& st = of(ud);
    // Flow control: a stream's window is never widened (its limit is all it may ever send), and the
    // connection's only by what a reader takes from a live stream (read, stop_reading). Data on
    // abandoned streams buys the server nothing.
    auto it = st.streams.find(id);
    if (it == st.streams.end() || it->second.abandoned) return 0;
    it->second.in.insert(it->second.in.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) it->second.inFin = true;
    wakeStream(it->second);
    return 0;
  }

  static int onStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t code, void* ud, void*) {
    auto& st = of(ud);
    auto it = st.streams.find(id);
    if (it == st.streams.end()) return 0;
    if (it->second.abandoned) {
      st.streams.erase(it);
    } else {
      it->second.quicClosed = true;  // what was received stays readable
      if (!it->second.inFin) {
        it->second.reset = true;
        it->second.resetCode = code;
      }
      wakeStream(it->second);
    }
    return 0;
  }

  static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    auto& st = of(ud);
    if (auto it = st.streams.find(id); it != st.streams.end()) {
      it->second.reset = true;
      it->second.resetCode = code;
      wakeStream(it->second);
    }
    return 0;
  }

  static int onAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud, void*) {
    auto& st = of(ud);
    if (auto it = st.streams.find(id); it != st.streams.end()) it->second.acked += size_t(len);
    return 0;
  }

  static int onExtendStreams(ngtcp2_conn*, uint64_t, void* ud) {
    of(ud).wakeConnection();
    return 0;
  }

  static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

  static int onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    randomBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<State*>(ref->user_data)->conn; }

  // ---- operations, all on the strand
  Task<Result<void>> start(std::string address, std::string port, Deadline deadline) {
    std::string where = "dial udp " + joinHostPort(address, port);
    auto ep = parseEndpoint(where, address, port);
    if (!ep) co_return fail(ep.error());
    asio::error_code ec;
    udp::endpoint remote(ep->ip, ep->port);
    sock.open(remote.protocol(), ec);
    if (!ec) sock.connect(remote, ec);
    if (!ec) sock.non_blocking(true, ec);
    if (ec) co_return fail(where + ": " + from(ec).text);
    udp::endpoint local = sock.local_endpoint(ec);
    if (ec) co_return fail(where + ": " + from(ec).text);

    auto cr = credentials();
    if (!cr) co_return fail(cr.error());
    creds = *cr;

    ngtcp2_path_storage_init(&ps, local.data(), static_cast<ngtcp2_socklen>(local.size()), remote.data(),
                             static_cast<ngtcp2_socklen>(remote.size()), nullptr);
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    randomBytes(dcid.data, dcid.datalen);
    scid.datalen = 17;
    randomBytes(scid.data, scid.datalen);

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = onHandshakeCompleted;
    cb.recv_stream_data = onRecvStreamData;
    cb.stream_close = onStreamClose;
    cb.stream_reset = onStreamReset;
    cb.acked_stream_data_offset = onAckedStreamData;
    cb.extend_max_local_streams_bidi = onExtendStreams;
    cb.rand = onRand;
    cb.get_new_connection_id = onNewCid;

    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = timestamp();
    s.handshake_timeout = nanos(settings.handshake_timeout);
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = settings.maxStreamData;
    params.initial_max_stream_data_bidi_remote = 0;  // the server opens no streams
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = 1024 * 1024;
    params.initial_max_streams_bidi = 0;  // the server opens no streams in DNS over QUIC
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = nanos(settings.idleTimeout);
    if (int rv =
            ngtcp2_conn_client_new(&conn, &dcid, &scid, &ps.path, NGTCP2_PROTO_VER_V1, &cb, &s, &params, nullptr, this);
        rv != 0)
      co_return fail(std::string("QUIC: ") + ngtcp2_strerror(rv));
    ngtcp2_conn_set_keep_alive_timeout(conn, nanos(settings.keep_alive));

    if (auto t = setupTls(); !t) co_return fail(t.error());

    auto self = shared_from_this();
    asio::co_spawn(strand, readLoop(self), asio::detached);
    asio::co_spawn(strand, timerLoop(self), asio::detached);
    flush();
    while (!handshakeDone && !closed) {
      if (!co_await wait(deadline)) break;
    }
    if (handshakeDone && !closed) co_return Result<void>{};
    if (closed) co_return fail(endedError());
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    sendClose(ccerr);
    terminate(Error{"QUIC handshake timeout", nullptr});
    co_return fail(*error);
  }

  Result<void> setupTls() {
    auto tlsFail = [](int rv) { return fail(std::string("tls: ") + gnutls_strerror(rv)); };
    if (int rv = gnutls_init(&tls, GNUTLS_CLIENT); rv < 0) {
      tls = nullptr;
      return tlsFail(rv);
    }
    if (int rv = gnutls_priority_set_direct(tls, tls_priority, nullptr); rv < 0) return tlsFail(rv);
    if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) return fail("tls: cannot configure QUIC");
    ref.get_conn = get_conn;
    ref.user_data = this;
    gnutls_session_set_ptr(tls, &ref);
    if (int rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, creds->c); rv < 0) return tlsFail(rv);
    std::vector<gnutls_datum_t> protos;
    for (auto& a : settings.alpn)
      protos.push_back(
          {reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    if (!protos.empty()) {
      if (int rv = gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()), 0); rv < 0)
        return tlsFail(rv);
    }
    asio::error_code ec;
    asio::ip::make_address(settings.server_name, ec);
    bool isIp = !ec;
    if (!isIp && !settings.server_name.empty()) {
      if (int rv =
              gnutls_server_name_set(tls, GNUTLS_NAME_DNS, settings.server_name.data(), settings.server_name.size());
          rv < 0)
        return tlsFail(rv);
    }
    gnutls_session_set_verify_cert(tls, settings.server_name.empty() ? nullptr : settings.server_name.c_str(), 0);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    return {};
  }

  Task<Result<int64_t>> openStream(Deadline d) {
    for (;;) {
      if (closed) co_return fail(endedError());
      int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
      if (rv == 0) {
        streams[id];
        co_return id;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(std::string("QUIC: ") + ngtcp2_strerror(rv));
      if (!co_await wait(d)) co_return fail(deadline_exceeded);  // woken when the peer allows more
    }
  }

  Task<Result<void>> write(int64_t id, std::vector<uint8_t> data, bool fin, Deadline d) {
    auto it = streams.find(id);
    if (it == streams.end()) co_return fail("QUIC: stream not found");
    if (closed) co_return fail(endedError());
    queue(id, it->second, std::move(data), fin);
    for (;;) {
      it = streams.find(id);
      if (it == streams.end() || closed) co_return fail(endedError());
      auto& s = it->second;
      if (s.reset) co_return fail("QUIC: stream reset by peer with code " + std::to_string(s.resetCode));
      if (s.handed == s.out.size() && (!s.fin || s.finHanded)) co_return Result<void>{};
      if (!co_await waitStream(id, d)) co_return fail(deadline_exceeded);
    }
  }

  Task<Result<std::vector<uint8_t>>> read(int64_t id, size_t n, Deadline d) {
    auto r = co_await readQuiet(id, n, d);
    if (r && !closed && n > 0) flush();
    co_return r;
  }

  // read, except that what the connection may now send (a wider window) waits for the next flush.
  Task<Result<std::vector<uint8_t>>> readQuiet(int64_t id, size_t n, Deadline d) {
    for (;;) {
      auto it = streams.find(id);
      if (it == streams.end()) co_return fail("QUIC: stream not found");
      auto& s = it->second;
      if (s.in.size() >= n) {
        std::vector<uint8_t> out(s.in.begin(), s.in.begin() + static_cast<ptrdiff_t>(n));
        s.in.erase(s.in.begin(), s.in.begin() + static_cast<ptrdiff_t>(n));
        if (!closed && n > 0) ngtcp2_conn_extend_max_offset(conn, n);
        co_return out;
      }
      if (closed) co_return fail(endedError());
      if (s.inFin) co_return fail("unexpected EOF");
      if (s.reset) co_return fail("QUIC: stream reset by peer with code " + std::to_string(s.resetCode));
      if (!co_await waitStream(id, d)) co_return fail(deadline_exceeded);
    }
  }

  // One message exchange on a new stream: the request with the end of the sending side, then a
  // 2-octet length and that many octets back; the receiving side is then abandoned with
  // `stopCode`. One trip to the strand for all of it.
  Task<Result<std::vector<uint8_t>>> exchange(std::vector<uint8_t> request, uint64_t stopCode, uint64_t cancelCode,
                                              Deadline d) {
    auto sid = co_await openStream(d);
    if (!sid) co_return fail(sid.error());
    // On every way out but success the stream is reset both ways; posted, because a coroutine
    // destroyed outside the strand must not touch the connection.
    struct Cancel {
      std::shared_ptr<State> st;
      int64_t id;
      uint64_t code;
      ~Cancel() {
        if (st) asio::post(st->strand, [st = st, id = id, code = code] { st->cancelStream(id, code); });
      }
    } stop{shared_from_this(), *sid, cancelCode};
    auto it = streams.find(*sid);
    if (it == streams.end() || closed) co_return fail(endedError());
    queue(*sid, it->second, std::move(request), true);
    // A deadline that passes after the peer acknowledged the whole request says so.
    auto failed = [&](Error e) {
      auto s = streams.find(*sid);
      if (e.text == deadline_exceeded && s != streams.end() && s->second.fin && s->second.acked >= s->second.out.size())
        e.cause = std::make_shared<const Error>(Error{quic_unanswered, nullptr});
      return e;
    };
    auto len = co_await readQuiet(*sid, 2, d);
    if (!len) co_return fail(failed(len.error()));
    auto body = co_await readQuiet(*sid, size_t((*len)[0]) << 8 | (*len)[1], d);
    if (!body) co_return fail(failed(body.error()));
    stop.st.reset();
    stopReading(*sid, stopCode);  // the wider window goes out with the next flush
    co_return body;
  }

  void stopReading(int64_t id, uint64_t code) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    if (closed) {
      streams.erase(it);
      return;
    }
    it->second.abandoned = true;
    // What arrived before the reader gave up counts as taken (at most one stream window).
    if (!it->second.in.empty()) ngtcp2_conn_extend_max_offset(conn, it->second.in.size());
    it->second.in.clear();
    if (it->second.quicClosed) {
      streams.erase(it);  // QUIC is already done with it
    } else if (ngtcp2_conn_shutdown_stream_read(conn, id, code) != 0) {
      streams.erase(it);
    }
    flushSoon();
  }

  // Gives up a stream both ways (RESET_STREAM and STOP_SENDING with `code`) and forgets it once
  // QUIC is done with it; what was queued on it is not sent.
  void cancelStream(int64_t id, uint64_t code) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    if (closed || it->second.quicClosed) {
      if (!it->second.in.empty() && !closed) ngtcp2_conn_extend_max_offset(conn, it->second.in.size());
      streams.erase(it);
      return;
    }
    auto& s = it->second;
    s.abandoned = true;
    s.reset = true;  // leaves the send queue at the next flush
    if (!s.in.empty()) ngtcp2_conn_extend_max_offset(conn, s.in.size());
    s.in.clear();
    if (ngtcp2_conn_shutdown_stream(conn, id, code) != 0) streams.erase(it);
    flushSoon();
  }
};

Result<void> addQuicTrustAnchor(const std::string& pemFile) {
  gnutls_certificate_credentials_t probe;
  if (int rv = gnutls_certificate_allocate_credentials(&probe); rv < 0)
    return fail(std::string("tls: ") + gnutls_strerror(rv));
  int n = gnutls_certificate_set_x509_trust_file(probe, pemFile.c_str(), GNUTLS_X509_FMT_PEM);
  gnutls_certificate_free_credentials(probe);
  if (n <= 0) return fail("trust anchor " + quote(pemFile) + ": " + (n < 0 ? gnutls_strerror(n) : "no certificates"));
  std::lock_guard lock(anchorsMu);
  anchors.push_back(pemFile);
  credentialsCache.reset();
  return {};
}

QuicConnection::QuicConnection(std::shared_ptr<State> st) : st_(std::move(st)) {}

QuicConnection::~QuicConnection() { close(0); }

Task<Result<std::shared_ptr<QuicConnection>>> QuicConnection::connect(std::string address, std::string port,
                                                                      QuicSettings settings, Deadline deadline) {
  auto st = std::make_shared<State>();
  st->settings = std::move(settings);
  // A caller that is cancelled or destroyed mid-handshake leaves no connection running behind it.
  struct Abandon {
    std::shared_ptr<State> st;
    ~Abandon() {
      if (st) asio::post(st->strand, [st = st] { st->closeApp(0, {}); });
    }
  } abandon{st};
  auto op = st->start(std::move(address), std::move(port), deadline);
  Result<void> started = co_await asio::co_spawn(st->strand, std::move(op), asio::use_awaitable);
  if (!started) co_return fail(started.error());
  abandon.st.reset();
  co_return std::make_shared<QuicConnection>(st);
}

Task<Result<int64_t>> QuicConnection::openStream(Deadline deadline) {
  auto st = st_;
  auto op = st->openStream(deadline);
  co_return co_await asio::co_spawn(st->strand, std::move(op), asio::use_awaitable);
}

Task<Result<void>> QuicConnection::write(int64_t stream, std::vector<uint8_t> data, bool fin, Deadline deadline) {
  auto st = st_;
  auto op = st->write(stream, std::move(data), fin, deadline);
  co_return co_await asio::co_spawn(st->strand, std::move(op), asio::use_awaitable);
}

Task<Result<std::vector<uint8_t>>> QuicConnection::read(int64_t stream, size_t n, Deadline deadline) {
  auto st = st_;
  auto op = st->read(stream, n, deadline);
  co_return co_await asio::co_spawn(st->strand, std::move(op), asio::use_awaitable);
}

Task<Result<std::vector<uint8_t>>> QuicConnection::exchange(std::vector<uint8_t> request, uint64_t stopCode,
                                                            uint64_t cancelCode, Deadline deadline) {
  auto st = st_;
  auto op = st->exchange(std::move(request), stopCode, cancelCode, deadline);
  co_return co_await asio::co_spawn(st->strand, std::move(op), asio::use_awaitable);
}

void QuicConnection::stopReading(int64_t stream, uint64_t code) {
  auto st = st_;
  asio::post(st->strand, [st, stream, code] { st->stopReading(stream, code); });
}

void QuicConnection::close(uint64_t code, std::string reason) {
  auto st = st_;
  asio::post(st->strand, [st, code, reason = std::move(reason)] { st->closeApp(code, reason); });
}

bool QuicConnection::ended() const { return st_->ended; }

}  // namespace ovelin::net
