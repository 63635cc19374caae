/*
 * Builds what an update test needs: a signing key pair, an artifact whose digest, size and
 * signature come from one body, and the manifest text that describes it. A test starts its server
 * first, since the artifact's URL carries the server's port, then signs the artifact and serves
 * the manifest and body from handlers. Scratch files live in a directory that is deleted with its
 * owner.
 */
#pragma once
// A publisher key made at test time, signed artifacts, and a served release.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/build_config.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "peers/https_server.h"
#include "update/manifest.h"

namespace ovelin::update::testing {

namespace fs = std::filesystem;

struct Publisher {
  crypto::KeyPair keys = *crypto::generateEd25519();

  std::string publicKey() const { return crypto::base64Encode(keys.publicKey); }
  std::string sign(std::string_view version, std::string_view platform, std::string_view digest) const {
    return crypto::base64Encode(*crypto::ed25519Sign(keys.privateKey, SignedMessage(version, platform, digest)));
  }
  // An artifact for this body, signed for version on this build's platform.
  Artifact artifact(const std::string& body, const std::string& version, const std::string& url) const {
    // The same hex digest goes into the SHA256 field and the signed message, so the two agree. For
    // the body "new release", Size is 11.
    auto digest = crypto::hex(crypto::sha256(crypto::view(body)));
    return Artifact{.URL = url,
                    .SHA256 = digest,
                    .Size = static_cast<int64_t>(body.size()),
                    .Sig = sign(version, platform, digest)};
  }
};

inline std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string manifestJSON(const std::string& version, const std::string& key, const Artifact& a) {
  std::ostringstream o;
  // Values are pasted in without JSON escaping, so none may contain a quote or backslash. Size is
  // written bare, as a number.
  o << R"({"version":")" << version << R"(","artifacts":{")" << key << R"(":{"url":")" << a.URL << R"(","sha256":")"
    << a.SHA256 << R"(","size":)" << a.Size << R"(,"sig":")" << a.Sig << R"("}}})";
  return o.str();
}

// "https://<the build's domain>:<port><path>" on srv.
inline std::string onDomain(const peers::HttpsServer& srv, const std::string& path) {
  return srv.url(path, build::domain);
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "update-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, hence the mutable string.
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    fs::remove_all(path, ec);
  }
  // Every entry's name, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    // Directory iteration order is unspecified; sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace ovelin::update::testing
