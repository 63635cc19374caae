#pragma once
// JSON form of the catalog records, as the page receives them: "caveat", "caveatShort", "doh",
// "dotHost" and "doq" are left out when empty. Use with nlohmann::json (`json j = provider;`).
#include <nlohmann/json_fwd.hpp>

#include "catalog/catalog.h"

namespace ovelin::catalog {

void to_json(nlohmann::json& j, const Variant& v);
void to_json(nlohmann::json& j, const Provider& p);
void to_json(nlohmann::json& j, const Relay& r);
void to_json(nlohmann::json& j, const Target& t);
// {"relays": [...], "targets": [...]}
void to_json(nlohmann::json& j, const ObliviousList& o);

void to_json(nlohmann::ordered_json& j, const Variant& v);
void to_json(nlohmann::ordered_json& j, const Provider& p);
void to_json(nlohmann::ordered_json& j, const Relay& r);
void to_json(nlohmann::ordered_json& j, const Target& t);
void to_json(nlohmann::ordered_json& j, const ObliviousList& o);

}  // namespace ovelin::catalog
