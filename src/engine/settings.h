#pragma once
// The user's saved choice of resolvers ("settings.json" in the data directory) and the data
// directory itself.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace ovelin::engine {

struct Settings {
  std::vector<std::string> Selection;  // variant keys, in order of preference
  std::string Mode;                    // "priority", "fastest" or "spread"
  std::string Protocol;                // "auto", "DoH", "DoT" or "DoQ"
  bool Oblivious = false;              // build the pool from the oblivious targets instead

  bool operator==(const Settings&) const = default;
};

// What is used whenever no valid file can be read.
Settings defaultSettings();

// The data directory, created with its parents (0700) on every call.
Result<std::string> Dir();

// Dir() joined with "settings.json".
Result<std::string> settingsPath();

// The normalised copy: selection keys the catalog knows, each once, in first-occurrence order
// (compared exactly); mode "fastest" or "spread", else "priority"; protocol "DoH", "DoT" or
// "DoQ", else "auto". Never fails.
Settings Valid(const Settings& s);

// The saved settings, normalised; the defaults when the file is missing, unreadable or not a
// settings object. An empty selection in a valid file stays empty. Never fails.
Settings Load();

// Reads a settings object: unknown keys are ignored, missing or null keys leave their field
// empty; malformed JSON, a non-object or a value of the wrong type is an error.
Result<Settings> parseSettings(std::string_view json);

// The exact bytes of settings.json for s (as given, not normalised): two-space indentation, keys
// "selection", "mode", "protocol" and, only when true, "oblivious"; no final line break.
std::string settingsJSON(const Settings& s);

// Normalises s and replaces the settings file with it, atomically, mode 0600. The caller (saving)
// ignores the error; it is returned for tests.
Result<void> writeSettings(const Settings& s);

// JSON form for the page; from_json follows parseSettings (throws nlohmann's exceptions, so call
// it inside the caller's try block).
void to_json(nlohmann::json& j, const Settings& s);
void from_json(const nlohmann::json& j, Settings& s);

}  // namespace ovelin::engine
