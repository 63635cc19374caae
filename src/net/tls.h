#pragma once
// TLS client connections over OpenSSL: the system trust store (plus anchors added for tests or by
// the command line), TLS 1.2 at the lowest, SNI and host-name verification.
#include <asio/ssl.hpp>
#include <memory>
#include <span>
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

// Reads, into `into`, what the stream has already received: records that arrived with the last
// read and have not been decrypted yet, or the rest of one. Never touches the socket, so it cannot
// block; returns how many octets it read (0 when nothing whole is waiting). Call it from the
// stream's strand between asynchronous reads, never while one is pending. A server that writes
// each answer as its own record thus costs one pass through the event loop per read, not per
// record. Any error is left for the next asynchronous read to report.
size_t readBuffered(TlsStream& s, std::span<uint8_t> into);

}  // namespace ovelin::net
