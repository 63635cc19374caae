#include "sysdns/backup.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/datadir.h"
#include "core/files.h"
#include "crypto/base64.h"

namespace ovelin::sysdns {

namespace {

using json = nlohmann::ordered_json;

// A backup is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t backupLimit = 1 << 20;

json list(const std::vector<std::string>& v) { return v.empty() ? json(nullptr) : json(v); }

std::vector<std::string> strings(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string toJSON(const Backup& b) {
  json entries = json::array();
  for (const auto& e : b.Entries) {
    json je = {{"name", e.Name}, {"servers", list(e.Servers)}};
    if (!e.Extra.empty()) je["extra"] = e.Extra;
    if (!e.Domains.empty()) je["domains"] = e.Domains;
    if (e.DefaultRoute) je["defaultRoute"] = *e.DefaultRoute;
    entries.push_back(std::move(je));
  }
  json j = {{"os", b.OS}, {"entries", std::move(entries)}};
  if (!b.Backend.empty()) j["backend"] = b.Backend;
  if (!b.BootId.empty()) j["bootId"] = b.BootId;
  if (b.ResolvConf) {
    const auto& f = *b.ResolvConf;
    json jf = {{"type", f.Type}};
    if (f.Type == "symlink") jf["target"] = f.Target;
    if (f.Type != "missing") jf["data"] = crypto::base64Encode(crypto::view(f.Data));
    if (f.Type == "file") jf["mode"] = f.Mode;
    j["resolvConf"] = std::move(jf);
  }
  // Texts from the system are not always UTF-8; the writer must not throw on them.
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

Result<Backup> fromJSON(std::string_view textIn) {
  try {
    json j = json::parse(textIn);
    if (!j.is_object()) return fail("backup: not a JSON object");
    Backup b;
    b.OS = text(j, "os");
    b.Backend = text(j, "backend");
    b.BootId = text(j, "bootId");
    if (auto it = j.find("entries"); it != j.end() && !it->is_null()) {
      for (const auto& je : *it) {
        if (!je.is_object()) return fail("backup: an entry is not a JSON object");
        Entry e;
        e.Name = text(je, "name");
        e.Servers = strings(je, "servers");
        e.Extra = strings(je, "extra");
        e.Domains = strings(je, "domains");
        if (auto d = je.find("defaultRoute"); d != je.end() && !d->is_null()) e.DefaultRoute = d->get<bool>();
        b.Entries.push_back(std::move(e));
      }
    }
    if (auto it = j.find("resolvConf"); it != j.end() && !it->is_null()) {
      SavedFile f;
      f.Type = text(*it, "type");
      f.Target = text(*it, "target");
      auto data = crypto::base64Decode(text(*it, "data"));
      if (!data) return fail("backup: resolvConf data is not Base64");
      f.Data.assign(data->begin(), data->end());
      if (auto m = it->find("mode"); m != it->end() && !m->is_null()) f.Mode = m->get<unsigned>();
      b.ResolvConf = std::move(f);
    }
    return b;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<void> checkNames(const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    bool digits = !e.Name.empty() && e.Name.size() <= 10 && e.Name.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) return fail("invalid adapter index " + quote(e.Name));
  }
  return {};
}

Result<std::string> backupPath() { return dataFile("dns-backup.json"); }

Result<void> saveBackup(const Backup& b) {
  auto path = backupPath();
  if (!path) return fail(path.error());
  return writeFileAtomic(*path, toJSON(b), 0600);
}

std::optional<Backup> loadBackup() {
  auto path = backupPath();
  if (!path) return std::nullopt;
  auto bytes = readFile(*path, backupLimit);
  if (!bytes) return std::nullopt;
  auto b = fromJSON(*bytes);
  if (!b) return std::nullopt;
  return std::move(*b);
}

void clearBackup() {
  if (auto path = backupPath()) std::remove(path->c_str());
}

}  // namespace ovelin::sysdns
