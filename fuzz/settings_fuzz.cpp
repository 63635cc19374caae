// The settings file and the catalog documents: parsing never crashes, and settings that parse are
// written back into bytes that parse to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/catalog.h"
#include "engine/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace ovelin;

  if (auto s = engine::parseSettings(text)) {
    auto again = engine::parseSettings(engine::settingsJSON(*s));
    if (!again || !(*again == *s)) std::abort();
    engine::Settings v = engine::Valid(*s);
    if (!(engine::Valid(v) == v)) std::abort();
  }
  (void)catalog::parseProviders(text);
  (void)catalog::parseOblivious(text);
  return 0;
}
