#pragma once
// The release manifest and the publisher's signature over one of its files.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "crypto/bytes.h"

namespace ovelin::update {

// The platform key of this build's executable in the manifest.
#ifdef _WIN32
inline constexpr const char* platform = "windows-amd64";
#else
inline constexpr const char* platform = "linux-amd64";
#endif

// One platform's file of a release.
struct Artifact {
  std::string URL;     // "url": where it is downloaded from
  std::string SHA256;  // "sha256": 64 hex digits, either case
  int64_t Size = 0;    // "size": exact length in bytes
  std::string Sig;     // "sig": Ed25519 signature of SignedMessage, standard Base64

  bool operator==(const Artifact&) const = default;
};

// The document at the manifest location.
struct Manifest {
  std::string Version;                        // "version", e.g. "0.4.0" or "v0.4.0"
  std::map<std::string, Artifact> Artifacts;  // "artifacts": platform key -> file
};

// Reads one JSON value from the start of body; anything after it is ignored, as are unknown keys
// and null members. Malformed JSON or a member of the wrong type fails with the decoder's text.
Result<Manifest> parseManifest(std::string_view body);

// True when version a is newer than b: one leading "v" dropped, parts split at ".", compared as
// signed 64-bit integers from the left; a missing or non-numeric part counts as 0.
bool Newer(std::string_view a, std::string_view b);

// "OvelinDNS <version> <platform> <digest in lower case>", the bytes the publisher signs.
crypto::Bytes SignedMessage(std::string_view version, std::string_view platform, std::string_view digest);

// Checks the artifact's signature for this version and platform under the publisher's key
// (Base64 of 32 bytes): "update: bad public key", "update: bad signature encoding",
// "update: signature does not match".
Result<void> Verify(std::string_view publicKey, std::string_view version, std::string_view platform, const Artifact& a);

}  // namespace ovelin::update
