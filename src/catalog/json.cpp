#include "catalog/json.h"

#include <nlohmann/json.hpp>

namespace ovelin::catalog {

namespace {

template <class J>
void put(J& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

template <class J>
J variantJSON(const Variant& v) {
  J j = J::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["filters"] = v.Filters;  // an empty list stays: unfiltered
  put(j, "doh", v.DoH);
  put(j, "dotHost", v.DoTHost);
  put(j, "doq", v.DoQ);
  j["bootstrap"] = v.Bootstrap;
  return j;
}

template <class J>
J providerJSON(const Provider& p) {
  J j = J::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["country"] = p.Country;
  j["cc"] = p.CC;
  j["website"] = p.Website;
  j["logging"] = p.Logging;
  put(j, "caveat", p.Caveat);
  put(j, "caveatShort", p.CaveatShort);
  J variants = J::array();
  for (const auto& v : p.Variants) variants.push_back(variantJSON<J>(v));
  j["variants"] = std::move(variants);
  return j;
}

template <class J>
J relayJSON(const Relay& r) {
  J j = J::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["where"] = r.Where;
  j["cc"] = r.CC;
  j["url"] = r.URL;
  j["bootstrap"] = r.Bootstrap;
  return j;
}

template <class J>
J targetJSON(const Target& t) {
  J j = J::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["cc"] = t.CC;
  j["odoh"] = t.ODoH;
  j["bootstrap"] = t.Bootstrap;
  return j;
}

template <class J>
J obliviousJSON(const ObliviousList& o) {
  J j = J::object();
  J relays = J::array(), targets = J::array();
  for (const auto& r : o.Relays) relays.push_back(relayJSON<J>(r));
  for (const auto& t : o.Targets) targets.push_back(targetJSON<J>(t));
  j["relays"] = std::move(relays);
  j["targets"] = std::move(targets);
  return j;
}

}  // namespace

void to_json(nlohmann::json& j, const Variant& v) { j = variantJSON<nlohmann::json>(v); }
void to_json(nlohmann::json& j, const Provider& p) { j = providerJSON<nlohmann::json>(p); }
void to_json(nlohmann::json& j, const Relay& r) { j = relayJSON<nlohmann::json>(r); }
void to_json(nlohmann::json& j, const Target& t) { j = targetJSON<nlohmann::json>(t); }
void to_json(nlohmann::json& j, const ObliviousList& o) { j = obliviousJSON<nlohmann::json>(o); }

void to_json(nlohmann::ordered_json& j, const Variant& v) { j = variantJSON<nlohmann::ordered_json>(v); }
void to_json(nlohmann::ordered_json& j, const Provider& p) { j = providerJSON<nlohmann::ordered_json>(p); }
void to_json(nlohmann::ordered_json& j, const Relay& r) { j = relayJSON<nlohmann::ordered_json>(r); }
void to_json(nlohmann::ordered_json& j, const Target& t) { j = targetJSON<nlohmann::ordered_json>(t); }
void to_json(nlohmann::ordered_json& j, const ObliviousList& o) { j = obliviousJSON<nlohmann::ordered_json>(o); }

}  // namespace ovelin::catalog
