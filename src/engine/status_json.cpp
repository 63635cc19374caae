// JSON forms of the engine's records, as the page and the command line print them.
#include <chrono>

#include "core/build_config.h"
#include "core/datadir.h"
#include "engine/engine.h"

namespace ovelin::engine {

using proxy::jsonString;

std::string stateOf(const Status& s) {
  if (!s.Connected) return "disconnected";
  return s.Portal.Found || !s.Portal.Window.empty() ? "portal" : "connected";
}

std::string statusJSON(const Status& s, const std::string& update) {
  int64_t since = 0;
  if (s.Connected) since = std::chrono::duration_cast<std::chrono::seconds>(s.Since.time_since_epoch()).count();
  // Disconnected: zero counters and an empty member list, whatever the record holds.
  proxy::Stats stats = s.Connected ? s.Stats : proxy::Stats{};
  std::string out = "{\"connected\":";
  out += s.Connected ? "true" : "false";
  out += ",\"listen\":" + jsonString(s.Connected ? s.Listen : "");
  out += ",\"warning\":" + jsonString(s.Connected ? s.Warning : "");
  out += ",\"since\":" + std::to_string(since);
  out += ",\"recovered\":";
  out += s.Recovered ? "true" : "false";
  out += ",\"replaced\":" + jsonString(s.Replaced);
  out += ",\"version\":" + jsonString(build::version);
  out += ",\"update\":" + jsonString(update);
  out += ",\"os\":" + jsonString(platformName());
  out += ",\"stats\":" + proxy::toJson(stats);
  out += ",\"localZones\":[";
  for (size_t i = 0; i < stats.LocalZones.size(); ++i) {
    if (i) out += ',';
    out += jsonString(stats.LocalZones[i]);
  }
  out += "],\"localAnswers\":" + std::to_string(stats.LocalAnswers);
  Portal p = s.Connected ? s.Portal : Portal{};
  out += ",\"state\":" + jsonString(stateOf(s));
  out += ",\"portal\":{\"found\":";
  out += p.Found ? "true" : "false";
  out += ",\"url\":" + jsonString(p.Url);
  out += ",\"window\":" + jsonString(p.Window);
  out += ",\"left\":" + std::to_string(p.Left);
  out += ",\"checkNames\":" + std::to_string(stats.CheckNames);
  out += ",\"windowNames\":" + std::to_string(stats.WindowNames);
  out += "}}";
  // Member errors quote what servers sent; JSON readers (the page's among them) refuse bad UTF-8.
  return validUtf8(out);
}

std::string probeJSON(const ProbeResult& r) {
  std::string out = "{\"key\":" + jsonString(r.Key);
  out += ",\"doh\":" + std::to_string(r.DoH);
  out += ",\"dot\":" + std::to_string(r.DoT);
  out += ",\"doq\":" + std::to_string(r.DoQ);
  out += ",\"error\":" + jsonString(validUtf8(r.Error));
  out += '}';
  return out;
}

std::string probeJSON(const std::vector<ProbeResult>& rs) {
  std::string out = "[";
  for (size_t i = 0; i < rs.size(); ++i) {
    if (i) out += ',';
    out += probeJSON(rs[i]);
  }
  out += ']';
  return out;
}

}  // namespace ovelin::engine
