// The helper's request and the server forms: any bytes are refused or accepted cleanly; what is
// accepted comes back the same after a round trip and names nothing but an operation, a backend
// and link indices (and, for a restore, servers to keep); a server's endpoint parses back to the
// same address and port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sysdns/addresses.h"
#include "sysdns/linux/request.h"

using namespace ovelin::sysdns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = decodeRequest(text)) {
    auto again = decodeRequest(encodeRequest(*r));
    if (!again || again->op != r->op || again->backend != r->backend || again->links != r->links ||
        again->keep != r->keep)
      std::abort();
    if (r->links.size() > maxLinks) std::abort();
    for (const auto& l : r->links)
      if (!linkIndex(l)) std::abort();
    if (r->keep)
      for (const auto& [link, servers] : *r->keep) {
        if (!linkIndex(link)) std::abort();
        for (const auto& s : servers)
          if (!parseServer(s)) std::abort();
      }
  }
  if (auto s = parseServer(text)) {
    auto back = parseServer(endpointOf(*s));
    if (!back || back->address != s->address || back->port != s->port) std::abort();
    // Nothing a shell or a script could read as more than an address gets through.
    if (text.find_first_of(" '\"`;$&|<>()\n\t\\") != std::string_view::npos) std::abort();
  }
  return 0;
}
