#include "engine/spreadkey.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <exception>
#include <random>
#include <string_view>

#include "core/files.h"
#include "engine/settings.h"

namespace ovelin::engine {

namespace {

SpreadKey fresh() {
  SpreadKey k{};
  std::size_t got = 0;
#ifdef _WIN32
  if (BCryptGenRandom(nullptr, k.data(), static_cast<ULONG>(k.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
    got = k.size();
#else
  while (got < k.size()) {
    ssize_t n = ::getrandom(k.data() + got, k.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
#endif
  if (got < k.size()) {  // no getrandom (very old kernel): the library's own device source
    try {
      std::random_device rd;
      for (auto& b : k) b = static_cast<uint8_t>(rd());
    } catch (const std::exception&) {
    }
  }
  return k;
}

}  // namespace

SpreadKey spreadKey() {
  auto dir = Dir();
  if (!dir) return fresh();
  std::string path = pathIn(*dir, "spread.key");
  // Read a little more than a key so that a longer file shows up as damaged.
  if (auto bytes = readFile(path, 64); bytes && bytes->size() == SpreadKey{}.size()) {
    SpreadKey k{};
    std::copy(bytes->begin(), bytes->end(), k.begin());
    return k;
  }
  SpreadKey k = fresh();
  (void)writeFileAtomic(path, std::string_view(reinterpret_cast<const char*>(k.data()), k.size()), 0600);
  return k;
}

}  // namespace ovelin::engine
