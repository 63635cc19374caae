#pragma once
// The four ways a query travels to a resolver. Their names are what the settings file, the status
// JSON, the page and the command line carry, so they never change.
#include <optional>
#include <string_view>

namespace ovelin::upstream {

enum class Transport { DoH, DoT, DoQ, ODoH };

// "DoH", "DoT", "DoQ" or "ODoH"; empty for a value outside the enumeration.
constexpr std::string_view to_string(Transport t) {
  switch (t) {
    case Transport::DoH: return "DoH";
    case Transport::DoT: return "DoT";
    case Transport::DoQ: return "DoQ";
    case Transport::ODoH: return "ODoH";
  }
  return {};
}

// The transport named exactly so (case matters), or nothing.
constexpr std::optional<Transport> parseTransport(std::string_view name) {
  for (auto t : {Transport::DoH, Transport::DoT, Transport::DoQ, Transport::ODoH})
    if (to_string(t) == name) return t;
  return std::nullopt;
}

}  // namespace ovelin::upstream
