#include "sysdns/linux/request.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "sysdns/addresses.h"

namespace ovelin::sysdns {

namespace {

using json = nlohmann::ordered_json;

bool digits(const std::string& s, std::size_t limit) {
  return !s.empty() && s.size() <= limit && s.find_first_not_of("0123456789") == std::string::npos;
}

bool domainName(const std::string& d) {
  if (d == "~.") return true;
  return !d.empty() && d.size() <= 253 && d.front() != '-' && d.front() != '.' &&
         d.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_~") == std::string::npos;
}

Result<std::string> text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fail(std::string("request: missing text \"") + key + "\"");
  return it->get<std::string>();
}

Result<std::string> bytes(const json& j, const char* key) {
  auto t = text(j, key);
  if (!t) return t;
  auto raw = crypto::base64Decode(*t);
  if (!raw) return fail(std::string("request: \"") + key + "\" is not Base64");
  return std::string(raw->begin(), raw->end());
}

Result<unsigned> mode(const json& j) {
  auto it = j.find("mode");
  if (it == j.end()) return 0644u;
  if (!it->is_number_unsigned() || it->get<unsigned long>() > 0777) return fail("request: invalid file mode");
  return static_cast<unsigned>(it->get<unsigned long>());
}

Result<void> onlyKeys(const json& j, std::initializer_list<const char*> keys) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) return fail("request: unexpected key " + quote(it.key()));
  }
  return {};
}

}  // namespace

Result<void> checkResolvText(std::string_view data) {
  if (data.size() > resolvConfLimit) return fail("resolv.conf content larger than 64 KiB");
  for (unsigned char c : data)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return fail("resolv.conf content is not text");
  return {};
}

Result<void> checkLinkTarget(const std::string& target) {
  namespace fs = std::filesystem;
  if (target.empty() || target.size() > 1024 ||
      target.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+/") !=
          std::string::npos)
    return fail("invalid link target " + quote(target));
  // A relative target is read from the link's own folder, /etc.
  fs::path full = target.front() == '/' ? fs::path(target) : fs::path("/etc") / target;
  std::string norm = full.lexically_normal().string();
  bool under = norm.rfind("/run/", 0) == 0 || norm.rfind("/etc/", 0) == 0;
  if (!under || norm.find("/../") != std::string::npos || norm == "/etc/resolv.conf" || norm.back() == '/')
    return fail("link target outside /run and /etc: " + quote(target));
  return {};
}

Result<void> checkResolvectl(const Args& a) {
  auto bad = [&] {
    std::string all;
    for (const auto& x : a) all += (all.empty() ? "" : " ") + x;
    return fail("refused resolvectl command " + quote(all));
  };
  if (a.empty()) return bad();
  const std::string& verb = a[0];
  if (verb == "flush-caches") return a.size() == 1 ? Result<void>{} : bad();
  if (a.size() < 2 || !digits(a[1], 10) || a[1][0] == '0') return bad();
  if (verb == "revert") return a.size() == 2 ? Result<void>{} : bad();
  if (verb == "default-route") return a.size() == 3 && (a[2] == "yes" || a[2] == "no") ? Result<void>{} : bad();
  if (verb == "dns") {
    if (a.size() < 3) return bad();
    for (std::size_t i = 2; i < a.size(); ++i)
      if (!parseServer(a[i])) return fail("invalid DNS server " + quote(a[i]));
    return {};
  }
  if (verb == "domain") {
    if (a.size() < 3) return bad();
    for (std::size_t i = 2; i < a.size(); ++i)
      if (!domainName(a[i])) return fail("invalid search domain " + quote(a[i]));
    return {};
  }
  return bad();
}

std::string encodeRequest(const Request& r) {
  json j = {{"op", r.op}};
  if (r.op == "write") {
    j["data"] = crypto::base64Encode(crypto::view(r.data));
    j["mode"] = r.mode;
  } else if (r.op == "put-back") {
    json s = {{"type", r.saved.Type}};
    if (r.saved.Type == "file") {
      s["data"] = crypto::base64Encode(crypto::view(r.saved.Data));
      s["mode"] = r.saved.Mode;
    }
    if (r.saved.Type == "symlink") s["target"] = r.saved.Target;
    j["saved"] = std::move(s);
  } else if (r.op == "resolvectl") {
    j["commands"] = r.commands;
  } else if (r.op == "restore" && r.keep) {
    j["keep"] = *r.keep;
  }
  return j.dump(-1, ' ', true, json::error_handler_t::replace);
}

Result<Request> decodeRequest(std::string_view in) {
  if (in.size() > requestLimit) return fail("request larger than 256 KiB");
  try {
    json j = json::parse(in);
    if (!j.is_object()) return fail("request: not a JSON object");
    Request r;
    auto op = text(j, "op");
    if (!op) return fail(op.error());
    r.op = *op;
    if (r.op == "write") {
      if (auto ok = onlyKeys(j, {"op", "data", "mode"}); !ok) return fail(ok.error());
      auto data = bytes(j, "data");
      if (!data) return fail(data.error());
      if (auto ok = checkResolvText(*data); !ok) return fail(ok.error());
      auto m = mode(j);
      if (!m) return fail(m.error());
      r.data = std::move(*data);
      r.mode = *m & 0644;
      return r;
    }
    if (r.op == "sockets") {
      if (auto ok = onlyKeys(j, {"op"}); !ok) return fail(ok.error());
      return r;
    }
    if (r.op == "restore") {
      if (auto ok = onlyKeys(j, {"op", "keep"}); !ok) return fail(ok.error());
      auto k = j.find("keep");
      if (k == j.end()) return r;
      if (!k->is_object() || k->size() > 256) return fail("request: invalid \"keep\"");
      r.keep.emplace();
      for (auto it = k->begin(); it != k->end(); ++it) {
        if (!digits(it.key(), 10) || it.key()[0] == '0' || !it->is_array() || it->size() > 64)
          return fail("request: invalid \"keep\"");
        std::vector<std::string> servers;
        for (const auto& x : *it) {
          if (!x.is_string() || !parseServer(x.get<std::string>())) return fail("request: invalid \"keep\"");
          servers.push_back(x.get<std::string>());
        }
        (*r.keep)[it.key()] = std::move(servers);
      }
      return r;
    }
    if (r.op == "put-back") {
      if (auto ok = onlyKeys(j, {"op", "saved"}); !ok) return fail(ok.error());
      auto s = j.find("saved");
      if (s == j.end() || !s->is_object()) return fail("request: missing \"saved\"");
      auto type = text(*s, "type");
      if (!type) return fail(type.error());
      r.saved.Type = *type;
      if (r.saved.Type == "file") {
        if (auto ok = onlyKeys(*s, {"type", "data", "mode"}); !ok) return fail(ok.error());
        auto data = bytes(*s, "data");
        if (!data) return fail(data.error());
        if (auto ok = checkResolvText(*data); !ok) return fail(ok.error());
        auto m = mode(*s);
        if (!m) return fail(m.error());
        r.saved.Data = std::move(*data);
        r.saved.Mode = *m & 0644;
      } else if (r.saved.Type == "symlink") {
        if (auto ok = onlyKeys(*s, {"type", "target"}); !ok) return fail(ok.error());
        auto target = text(*s, "target");
        if (!target) return fail(target.error());
        if (auto ok = checkLinkTarget(*target); !ok) return fail(ok.error());
        r.saved.Target = *target;
      } else if (r.saved.Type == "missing") {
        if (auto ok = onlyKeys(*s, {"type"}); !ok) return fail(ok.error());
      } else {
        return fail("request: unknown resolv.conf type " + quote(r.saved.Type));
      }
      return r;
    }
    if (r.op == "resolvectl") {
      if (auto ok = onlyKeys(j, {"op", "commands"}); !ok) return fail(ok.error());
      auto c = j.find("commands");
      if (c == j.end() || !c->is_array() || c->empty() || c->size() > 256) return fail("request: invalid \"commands\"");
      for (const auto& cmd : *c) {
        if (!cmd.is_array() || cmd.size() > 64) return fail("request: invalid command");
        Args a;
        for (const auto& x : cmd) {
          if (!x.is_string()) return fail("request: invalid command");
          a.push_back(x.get<std::string>());
        }
        if (auto ok = checkResolvectl(a); !ok) return fail(ok.error());
        r.commands.push_back(std::move(a));
      }
      return r;
    }
    return fail("request: unknown operation " + quote(r.op));
  } catch (const std::exception& e) {
    return fail(std::string("request: ") + e.what());
  }
}

}  // namespace ovelin::sysdns
