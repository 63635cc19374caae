/*
 * Turns the text of a release manifest into a Manifest, orders two version strings, and checks an
 * artifact's signature. The JSON helpers throw nlohmann exceptions at any depth, and parseManifest
 * catches them in one place and returns their text as a failure. Verify rebuilds the signed text
 * from version, platform and digest, so a signature made for one release or platform does not
 * match another. Nothing here keeps state between calls.
 */
#include "update/manifest.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "core/bytes.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"

namespace ovelin::update {

namespace {

using nlohmann::json;

// A member's value, or nullptr when it is absent or null (both leave the field empty).
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void readText(const json& obj, const char* key, std::string& out) {
  if (auto v = member(obj, key)) out = v->get<std::string>();  // throws type_error for non-strings
}

Artifact readArtifact(const json& j) {
  Artifact a;
  if (j.is_null()) return a;
  if (!j.is_object())
    throw json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
  readText(j, "url", a.URL);
  readText(j, "sha256", a.SHA256);
  readText(j, "sig", a.Sig);
  if (auto v = member(j, "size")) {
    // A fraction or a number beyond 64 bits is no size; nlohmann would round or wrap it.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      throw json::out_of_range::create(406, "number out of range for \"size\"", v);
    // Unsigned values count as integers too, so the range test has to come first: get<int64_t>
    // would wrap them. A number too big even for uint64_t is parsed as floating point and is
    // refused here.
    if (!v->is_number_integer())
      throw json::type_error::create(302, "type must be an integer, but is " + std::string(v->type_name()), v);
    a.Size = v->get<int64_t>();
  }
  return a;
}

// The whole text must be a number: "4-rc1" leaves characters over and gives 0, as does a value
// that overflows. The "+" is dropped by hand because from_chars does not accept one.
int64_t part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  if (ec != std::errc{} || end != s.data() + s.size()) return 0;
  return n;
}

std::vector<int64_t> parts(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<int64_t> out;
  // "v0.4.0" gives {0, 4, 0}. An empty text still gives one part, {0}, and a trailing dot adds a
  // zero: "1." gives {1, 0}.
  for (;;) {
    auto dot = v.find('.');
    out.push_back(part(v.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

Result<Manifest> parseManifest(std::string_view body) {
  try {
    // One value from the front, like a stream decoder: what follows it is not looked at.
    std::istringstream in{std::string(body)};
    json j;
    in >> j;
    Manifest m;
    if (j.is_null()) return m;
    if (!j.is_object())
      throw json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
    readText(j, "version", m.Version);
    if (auto arts = member(j, "artifacts")) {
      if (!arts->is_object())
        throw json::type_error::create(302, "type must be object, but is " + std::string(arts->type_name()), arts);
      // A platform whose value is null still gets an entry, with all its fields at their defaults.
      for (const auto& [key, value] : arts->items()) m.Artifacts[key] = readArtifact(value);
    }
    return m;
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

bool Newer(std::string_view a, std::string_view b) {
  auto pa = parts(a), pb = parts(b);
  // The first differing part decides, as a number: "0.10.0" is newer than "0.9.0" because 10 > 9.
  // The shorter list is padded with zeros, so "1.2" and "1.2.0" are equal and neither is newer.
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

crypto::Bytes SignedMessage(std::string_view version, std::string_view platform, std::string_view digest) {
  std::string text = "OvelinDNS ";
  text += version;
  text += ' ';
  text += platform;
  text += ' ';
  text += asciiLower(digest);
  return crypto::bytes(text);
}

// Success vouches for the digest text in the artifact; the downloaded file itself is not read
// here.
Result<void> Verify(std::string_view publicKey, std::string_view version, std::string_view platform,
                    const Artifact& a) {
  auto key = crypto::base64Decode(publicKey);
  if (!key || key->size() != 32) return fail("update: bad public key");
  auto sig = crypto::base64Decode(a.Sig);
  if (!sig) return fail("update: bad signature encoding");
  if (!crypto::ed25519Verify(*key, SignedMessage(version, platform, a.SHA256), *sig))
    return fail("update: signature does not match");
  return {};
}

}  // namespace ovelin::update
