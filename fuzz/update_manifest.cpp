// The manifest decoder and the version comparison on arbitrary input: no crash, no hang, and a
// decoded manifest's versions compare consistently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ovelin::update::Newer;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ovelin::update::parseManifest(text);
  if (m) {
    if (Newer(m->Version, "0.3.0") && Newer("0.3.0", m->Version)) std::abort();
    if (Newer(m->Version, m->Version)) std::abort();
    for (const auto& [platform, a] : m->Artifacts)
      (void)ovelin::update::Verify("Oyl9xILjxoiF9TZYHgxMMTDkZ1+jhKdPNP93NXmfBlM=", m->Version, platform, a);
  }
  auto cut = text.find('\n');
  if (cut != std::string_view::npos) {
    auto a = text.substr(0, cut), b = text.substr(cut + 1);
    if (Newer(a, b) && Newer(b, a)) std::abort();
  }
  return 0;
}
