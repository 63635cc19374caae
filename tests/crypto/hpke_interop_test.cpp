// Our HPKE against an independent implementation (an npm package run by Node): each side opens
// what the other sealed at several sequence numbers, and both derive the same exports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/hpke.h"
#include "crypto/random.h"
#include "crypto/x25519.h"

namespace ovelin::crypto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Bytes h(const json& j, const char* field) { return unhex(j.at(field).get<std::string>()).value(); }

TEST(HpkeInterop, IndependentImplementationAgrees) {
  fs::path dir = fs::path(OVELIN_SOURCE_DIR) / "tests" / "crypto";
  ASSERT_TRUE(fs::exists(dir / "node_modules" / "@hpke" / "core"))
      << "the npm packages are missing: run scripts/install-deps (it runs scripts/deps.d/crypto.sh)";
  ASSERT_EQ(std::system("command -v node >/dev/null 2>&1"), 0) << "node is not installed";

  auto r = generateX25519().value();
  Bytes info = bytes("odoh query");
  auto s = hpke::setupBaseS(r.publicKey, info).value();
  json req = {{"info", hex(info)}, {"skR", hex(r.privateKey)}, {"pkR", hex(r.publicKey)}, {"enc", hex(s.enc)}};
  // Lengths around the AES block size, empty texts, and one longer message.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 132u, 4000u}) {
    Bytes pt = randomBytes(n).value(), aad = randomBytes(n % 7).value();
    req["messages"].push_back({{"aad", hex(aad)}, {"pt", hex(pt)}, {"ct", hex(s.context.seal(aad, pt).value())}});
  }
  for (auto [ctx, len] : {std::pair{"", 32}, {"6f646f6820726573706f6e7365", 16}, {"00", 100}}) {
    auto v = s.context.exportSecret(unhex(ctx).value(), static_cast<std::size_t>(len)).value();
    req["exports"].push_back({{"context", ctx}, {"length", len}, {"value", hex(v)}});
  }

  char name[] = "/tmp/ovelin-hpke-interop-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(name) << req.dump();
  std::string cmd = "node '" + (dir / "hpke_interop.mjs").string() + "' '" + name + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  fs::remove(name);
  ASSERT_FALSE(out.empty()) << "node printed nothing (status " << status << ")";
  json reply = json::parse(out);
  EXPECT_EQ(reply.at("failures").size(), 0u) << reply.at("failures").dump();
  EXPECT_EQ(status, 0);

  auto ours = hpke::setupBaseR(h(reply, "enc"), r.privateKey, info);
  ASSERT_TRUE(ours) << ours.error().text;
  for (const auto& m : reply.at("messages")) {
    auto pt = ours->open(h(m, "aad"), h(m, "ct"));
    ASSERT_TRUE(pt) << pt.error().text;
    EXPECT_EQ(hex(*pt), m.at("pt").get<std::string>());
  }
  for (const auto& x : reply.at("exports")) {
    auto v = ours->exportSecret(h(x, "context"), x.at("length").get<std::size_t>()).value();
    EXPECT_EQ(hex(v), x.at("value").get<std::string>());
  }
}

}  // namespace
}  // namespace ovelin::crypto
