#pragma once
// The network-free half of Oblivious DoH (RFC 9230): the target's key configurations, sealing a
// query, opening its response, and the relay request URL. The target's half (opening a query,
// sealing a response, publishing a key) serves the test peers.
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "crypto/bytes.h"
#include "crypto/hpke.h"
#include "net/url.h"

namespace ovelin::upstream {

// The error texts of this half.
inline constexpr const char* odohMalformedKeyList = "ODoH: malformed key list";
inline constexpr const char* odohNoUsableKey = "ODoH: the resolver publishes no key this client can use";
inline constexpr const char* odohNotAResponse = "ODoH: not a response";
inline constexpr const char* odohShortResponse = "ODoH: short response";
inline constexpr const char* odohMalformedResponse = "ODoH: malformed response";
inline constexpr const char* odohCannotOpen = "ODoH: could not open the response: ";  // + the cipher's error
inline constexpr const char* odohMalformedAnswer = "ODoH: malformed answer";
inline constexpr const char* odohQueryTooLong = "ODoH: query too long";

// The target's usable key, as cached by a client.
struct OdohKey {
  crypto::Bytes id;         // the 32-octet key identifier
  crypto::Bytes publicKey;  // X25519 public key of the target
  Clock::time_point fetched;
};

// Parses a key configuration document ("/.well-known/odohconfigs") and returns its first usable
// configuration's key, stamped with now.
Result<OdohKey> parseODoHConfigs(crypto::ByteView document, Clock::time_point now = Clock::now());

// Opens the response to one sealed query; keeps that query's HPKE context and plaintext.
struct OdohOpener {
  crypto::hpke::Context context;
  crypto::Bytes query;  // the query plaintext Q

  // The DNS message octets of a relay's 200 body.
  Result<crypto::Bytes> operator()(crypto::ByteView body) const;
};

struct OdohSealed {
  crypto::Bytes body;  // the POST body
  OdohOpener open;     // for the matching response
};

// Seals a packed DNS query (ID 0) to the key, with a fresh HPKE context.
Result<OdohSealed> sealODoH(const OdohKey& key, crypto::ByteView packedQuery);
// The same with a given ephemeral key pair, for reproducible tests.
Result<OdohSealed> sealODoH(const OdohKey& key, crypto::ByteView packedQuery, const crypto::KeyPair& ephemeral);

// The relay's URL with the target's host (and port) and path as query components:
// relay?targethost=host&targetpath=%2Fdns-query
std::string odohRequestURL(std::string_view relayURL, const net::Url& target);

// --- the target's half, for test peers ---

// A key configuration document publishing one X25519 public key.
crypto::Bytes odohConfigs(crypto::ByteView publicKey);

// A query as the target opens it.
struct OdohQuery {
  crypto::Bytes keyId;
  crypto::Bytes message;    // the DNS message
  crypto::Bytes plaintext;  // Q, which the response's key derivation needs
  crypto::hpke::Context context;
};

// Opens a sealed query with the target's private key. Errors: "ODoH: not a query",
// "ODoH: malformed query", "ODoH: could not open the query: %w".
Result<OdohQuery> openODoHQuery(crypto::ByteView body, crypto::ByteView privateKey);
// Seals a DNS response to an opened query with the given response nonce (16 random octets in
// practice) and padding length.
Result<crypto::Bytes> sealODoHResponse(const OdohQuery& query, crypto::ByteView message, crypto::ByteView responseNonce,
                                       std::size_t padding = 0);

}  // namespace ovelin::upstream
