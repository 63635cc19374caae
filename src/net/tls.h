#pragma once
// TLS client connections over OpenSSL: the system trust store (plus anchors added for tests or by
// the command line), TLS 1.2 at the lowest, SNI and host-name verification.
#include <asio/ssl.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/async.h"
#include "net/dial.h"

namespace ovelin::net {

using TlsStream = asio::ssl::stream<tcp::socket>;

inline constexpr auto tls_handshake_limit = 5s;

// Trusts the certificates of a PEM file in addition to the system's store, for this process.
Result<void> addTrustAnchor(const std::string& pemFile);

// Performs a client handshake over a connected socket: server name `host` (SNI unless `host` is an
// IP literal; the certificate must match it), offering the ALPN protocols given (none when empty).
// Bounded by 5 s and the deadline.
Task<Result<std::unique_ptr<TlsStream>>> tlsConnect(tcp::socket sock, std::string host, std::vector<std::string> alpn,
                                                    Deadline deadline);

// The ALPN protocol the server selected ("h2", "http/1.1", or empty).
std::string alpnSelected(TlsStream& s);

}  // namespace ovelin::net
