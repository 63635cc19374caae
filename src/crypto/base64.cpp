#include "crypto/base64.h"

namespace ovelin::crypto {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<Error> illegal(size_t at) { return fail("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string base64Encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  if (size_t rest = data.size() - i) {
    std::uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  if (text.size() % 4) return illegal(text.size() / 4 * 4);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + static_cast<size_t>(j)];
      bool last = i + 4 == text.size();
      if (c == '=' && last && j >= 2) {
        // "=" only at the end: either "x=" in the last two places or "==".
        if (j == 2 && text[i + 3] != '=') return illegal(i + 2);
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad) return illegal(i + static_cast<size_t>(j));
      v[j] = value(c);
      if (v[j] < 0) return illegal(i + static_cast<size_t>(j));
    }
    std::uint32_t n = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    // Bits below the last octet must be zero, so that every text has one decoding and one encoding.
    if ((pad == 1 && (v[2] & 3)) || (pad == 2 && (v[1] & 15))) return illegal(i + 3 - static_cast<size_t>(pad));
  }
  return out;
}

}  // namespace ovelin::crypto
