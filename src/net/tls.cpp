#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "net/system_roots.h"

namespace ovelin::net {
namespace {

struct ClientContext {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::mutex mu;  // serialises additions to the trust store

  ClientContext() {
    SSL_CTX* c = ctx.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    addSystemRoots(SSL_CTX_get_cert_store(c));  // Windows' ROOT store; nothing more on Linux
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // Sessions are not resumed across connections: every handshake verifies the certificate.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  }
};

ClientContext& clientContext() {
  static ClientContext c;
  return c;
}

std::string opensslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool ipLiteral(const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string alpnWire(const std::vector<std::string>& protos) {
  std::string w;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    w.push_back(static_cast<char>(p.size()));
    w += p;
  }
  return w;
}

Task<Result<std::unique_ptr<TlsStream>>> handshake(std::unique_ptr<TlsStream> s) {
  auto [ec] = co_await s->async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (ec) {
    // A failed verification says why: the certificate chain or the name.
    long v = SSL_get_verify_result(s->native_handle());
    if (v != X509_V_OK && ec.category() == asio::error::get_ssl_category())
      co_return fail(ec.message() + ": " + X509_verify_cert_error_string(v));
    co_return fail(from(ec));
  }
  co_return std::move(s);
}

}  // namespace

Result<void> addTrustAnchor(const std::string& pemFile) {
  auto& c = clientContext();
  std::lock_guard lock(c.mu);
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(c.ctx.native_handle(), pemFile.c_str(), nullptr) != 1)
    return fail("trust anchor " + quote(pemFile) + ": " + opensslErrorText());
  return {};
}

Task<Result<std::unique_ptr<TlsStream>>> tlsConnect(tcp::socket sock, std::string host, std::vector<std::string> alpn,
                                                    Deadline deadline) {
  auto& c = clientContext();
  auto s = std::make_unique<TlsStream>(std::move(sock), c.ctx);
  SSL* ssl = s->native_handle();
  // Asio has OpenSSL free a connection's record buffers whenever they empty, and so allocate 16 KiB
  // again for nearly every record a busy connection reads or writes. We keep few connections: they
  // keep their buffers.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  ERR_clear_error();
  if (ipLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      co_return fail("tls: " + opensslErrorText());
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
      co_return fail("tls: " + opensslErrorText());
    // Names like *.example.com match one label only.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  std::string wire = alpnWire(alpn);
  if (!wire.empty() && SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                           static_cast<unsigned>(wire.size())) != 0)
    co_return fail("tls: " + opensslErrorText());
  co_return co_await within(earliest(deadline, after(tls_handshake_limit)), handshake(std::move(s)));
}

std::string alpnSelected(TlsStream& s) {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(s.native_handle(), &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

size_t readBuffered(TlsStream& s, std::span<uint8_t> into) {
  SSL* ssl = s.native_handle();
  size_t got = 0;
  while (got < into.size()) {
    // Only what the memory BIO already holds: without it, the read could only want more input.
    if (SSL_pending(ssl) == 0 && BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0) break;
    ERR_clear_error();
    size_t n = 0;
    if (SSL_read_ex(ssl, into.data() + got, into.size() - got, &n) != 1) {
      ERR_clear_error();  // the next asynchronous read meets the same state and reports it
      break;
    }
    got += n;
  }
  return got;
}

}  // namespace ovelin::net
