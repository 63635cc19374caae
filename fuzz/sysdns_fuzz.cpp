// The backup file and resolv.conf text (servers and search list): any bytes parse or fail cleanly, and a parsed backup
// writes back to a text that parses to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sysdns/backup.h"
#include "sysdns/linux/resolvconf.h"
#include "sysdns/windows/commands.h"

using namespace ovelin::sysdns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = fromJSON(text)) {
    auto again = fromJSON(toJSON(*b));
    if (!again || toJSON(*again) != toJSON(*b)) std::abort();
    if (checkNames(b->Entries)) {
      (void)windows::restoreCommands(b->Entries);
      (void)windows::restoreScript(b->Entries);
    }
  }
  auto servers = nameservers(text);
  if (nameservers(withServers(text, {"127.0.0.1", "::1"})) != std::vector<std::string>{"127.0.0.1", "::1"})
    std::abort();
  // The search list: bounded, and words without blanks.
  auto search = searchDomains(text);
  if (search.size() > 64) std::abort();
  for (const auto& d : search)
    if (d.empty() || d.size() > 255 || d.find_first_of(" \t\n") != std::string::npos) std::abort();
  (void)windows::encode(text);
  (void)servers;
  return 0;
}
