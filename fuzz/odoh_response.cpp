// The response opener on arbitrary bodies, and a round trip through the target's sealing for
// arbitrary answers, nonces and padding lengths.
#include <cstdlib>

#include "crypto/hpke.h"
#include "upstream/odoh_wire.h"

namespace {

using ovelin::crypto::Bytes;

struct State {
  ovelin::upstream::OdohSealed sealed;
  ovelin::upstream::OdohQuery query;
};

const State& state() {
  static const State s = [] {
    auto target = ovelin::crypto::hpke::deriveKeyPair(Bytes(32, 0x42)).value();
    auto ephemeral = ovelin::crypto::hpke::deriveKeyPair(Bytes(32, 0x17)).value();
    auto key = ovelin::upstream::parseODoHConfigs(ovelin::upstream::odohConfigs(target.publicKey)).value();
    auto sealed = ovelin::upstream::sealODoH(key, Bytes(128, 0), ephemeral).value();
    auto query = ovelin::upstream::openODoHQuery(sealed.body, target.privateKey).value();
    return State{std::move(sealed), std::move(query)};
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const State& s = state();
  if (size == 0) return 0;
  if (data[0] & 1) {
    // Round trip: [nonce length][padding length][answer...]
    if (size < 3) return 0;
    std::size_t nonceLength = data[1] % 33, padding = data[2];
    Bytes nonce(nonceLength, data[1]);
    Bytes answer(data + 3, data + size);
    auto body = ovelin::upstream::sealODoHResponse(s.query, answer, nonce, padding);
    if (!body) std::abort();
    auto opened = s.sealed.open(*body);
    if (!opened || *opened != answer) std::abort();
    return 0;
  }
  Bytes body(data + 1, data + size);
  (void)s.sealed.open(body);
  return 0;
}
