#pragma once
// The published vectors in tests/crypto/data/vectors.json (sources named in the file).
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/bytes.h"

namespace ovelin::crypto::testing {

inline const nlohmann::json& vectors() {
  static const nlohmann::json j = [] {
    std::ifstream in(std::string(OVELIN_SOURCE_DIR) + "/tests/crypto/data/vectors.json");
    return nlohmann::json::parse(in);
  }();
  return j;
}

// A hexadecimal field of a vector as octets.
inline Bytes hexOf(const nlohmann::json& j, const char* field) { return unhex(j.at(field).get<std::string>()).value(); }

}  // namespace ovelin::crypto::testing
