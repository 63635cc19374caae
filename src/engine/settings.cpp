#include "engine/settings.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "catalog/catalog.h"
#include "core/datadir.h"
#include "core/files.h"

namespace ovelin::engine {

namespace {

using nlohmann::json;

// A settings file is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t settings_limit = 1 << 20;

std::string quoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

Settings defaultSettings() {
  return Settings{{"dnssb:unfiltered", "ffmuc:unfiltered", "ledns:unfiltered"}, "priority", "auto", false};
}

Result<std::string> Dir() { return dataDir(); }

Result<std::string> settingsPath() {
  auto dir = Dir();
  if (!dir) return dir;
  return pathIn(*dir, "settings.json");
}

Settings Valid(const Settings& s) {
  Settings v;
  std::unordered_set<std::string> taken;
  for (const auto& key : s.Selection) {
    if (taken.contains(key) || !catalog::Find(key)) continue;
    taken.insert(key);
    v.Selection.push_back(key);
  }
  v.Mode = (s.Mode == "fastest" || s.Mode == "spread") ? s.Mode : "priority";
  v.Protocol = (s.Protocol == "DoH" || s.Protocol == "DoT" || s.Protocol == "DoQ") ? s.Protocol : "auto";
  v.Oblivious = s.Oblivious;
  return v;
}

void from_json(const json& j, Settings& s) {
  if (!j.is_object())
    throw json::type_error::create(302, "settings must be an object, not " + std::string(j.type_name()), &j);
  Settings out;
  if (auto it = j.find("selection"); it != j.end() && !it->is_null())
    out.Selection = it->get<std::vector<std::string>>();
  if (auto it = j.find("mode"); it != j.end() && !it->is_null()) out.Mode = it->get<std::string>();
  if (auto it = j.find("protocol"); it != j.end() && !it->is_null()) out.Protocol = it->get<std::string>();
  if (auto it = j.find("oblivious"); it != j.end() && !it->is_null()) out.Oblivious = it->get<bool>();
  s = std::move(out);
}

void to_json(json& j, const Settings& s) {
  j = json::object();
  j["selection"] = s.Selection;
  j["mode"] = s.Mode;
  j["protocol"] = s.Protocol;
  if (s.Oblivious) j["oblivious"] = true;
}

Result<Settings> parseSettings(std::string_view text) {
  try {
    return json::parse(text).get<Settings>();
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Settings Load() {
  auto path = settingsPath();
  if (!path) return defaultSettings();
  auto text = readFile(*path, settings_limit);
  if (!text) return defaultSettings();
  auto s = parseSettings(*text);
  if (!s) return defaultSettings();
  return Valid(*s);
}

std::string settingsJSON(const Settings& s) {
  std::string out = "{\n  \"selection\": [";
  for (std::size_t i = 0; i < s.Selection.size(); i++) {
    out += i ? ",\n    " : "\n    ";
    out += quoted(s.Selection[i]);
  }
  out += s.Selection.empty() ? "]" : "\n  ]";
  out += ",\n  \"mode\": " + quoted(s.Mode);
  out += ",\n  \"protocol\": " + quoted(s.Protocol);
  if (s.Oblivious) out += ",\n  \"oblivious\": true";
  out += "\n}";
  return out;
}

Result<void> writeSettings(const Settings& s) {
  Settings v = Valid(s);
  auto path = settingsPath();
  if (!path) return fail(path.error());
  return writeFileAtomic(*path, settingsJSON(v), 0600);
}

}  // namespace ovelin::engine
