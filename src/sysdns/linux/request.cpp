/*
 * Turns a Request into JSON and back, strictly on the way in. Decoding checks the size, parses,
 * reads "op", then lets that operation's branch refuse unexpected keys before it validates the
 * values, so a caller gets either a complete Request or an error. Encoding validates nothing: it
 * will write an empty link list that decoding then refuses.
 */
#include "sysdns/linux/request.h"

#include <nlohmann/json.hpp>

#include "sysdns/addresses.h"

namespace ovelin::sysdns {

namespace {

using json = nlohmann::ordered_json;

// Needs an object, since the iterator's key() throws on other JSON types. It reports extra keys
// only; a required key that is absent is for the caller to notice.
Result<void> onlyKeys(const json& j, std::initializer_list<const char*> keys) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) return fail("request: unexpected key " + quote(it.key()));
  }
  return {};
}

Result<std::vector<std::string>> linkList(const json& j) {
  auto it = j.find("links");
  if (it == j.end() || !it->is_array() || it->empty() || it->size() > maxLinks)
    return fail("request: \"links\" must list 1 to 256 link indices");
  std::vector<std::string> out;
  for (const auto& x : *it) {
    // Indices travel as strings: "2" passes, the number 2 does not.
    if (!x.is_string() || !linkIndex(x.get<std::string>())) return fail("request: invalid link index in \"links\"");
    std::string index = x.get<std::string>();
    // Comparing text is enough to find duplicates because linkIndex refuses leading zeros, so each
    // index has a single spelling.
    for (const auto& seen : out)
      if (seen == index) return fail("request: link " + index + " named twice");
    out.push_back(std::move(index));
  }
  return out;
}

Result<std::map<std::string, std::vector<std::string>>> keepMap(const json& k) {
  if (!k.is_object() || k.empty() || k.size() > maxLinks) return fail("request: invalid \"keep\"");
  std::map<std::string, std::vector<std::string>> out;
  for (auto it = k.begin(); it != k.end(); ++it) {
    // An empty server array is accepted, meaning no server is kept for that link, whereas an empty
    // "keep" object is refused above.
    if (!linkIndex(it.key()) || !it->is_array() || it->size() > maxKept) return fail("request: invalid \"keep\"");
    std::vector<std::string> servers;
    for (const auto& x : *it) {
      if (!x.is_string() || !parseServer(x.get<std::string>())) return fail("request: invalid \"keep\"");
      servers.push_back(x.get<std::string>());
    }
    out[it.key()] = std::move(servers);
  }
  return out;
}

}  // namespace

bool linkIndex(std::string_view s) {
  if (s.empty() || s.size() > 10 || s[0] == '0' || s.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  // The cap of 10 digits keeps stoull from overflowing; this bound then decides, so 4294967295
  // passes and 4294967296 does not.
  return std::stoull(std::string(s)) <= 0xffffffffull;
}

Result<void> checkResolvText(std::string_view data) {
  if (data.size() > resolvConfLimit) return fail("resolv.conf content larger than 64 KiB");
  // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, pass; as signed
  // chars they would be negative and fall below 0x20.
  for (unsigned char c : data)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return fail("resolv.conf content is not text");
  return {};
}

std::string encodeRequest(const Request& r) {
  json j = {{"op", r.op}};
  if (r.op == helper_op::switch_over) {
    j["backend"] = r.backend;
    if (r.backend == "resolved") j["links"] = r.links;
  } else if (r.op == helper_op::restore && r.keep) {
    j["keep"] = *r.keep;
  }
  // Writes one line of pure ASCII. Invalid UTF-8 in a string is replaced instead of making dump
  // throw.
  return j.dump(-1, ' ', true, json::error_handler_t::replace);
}

Result<Request> decodeRequest(std::string_view in) {
  if (in.size() > requestLimit) return fail("request larger than 64 KiB");
  // Malformed JSON makes parse throw; the catch below turns that into an ordinary error result.
  try {
    json j = json::parse(in);
    if (!j.is_object()) return fail("request: not a JSON object");
    auto op = j.find("op");
    if (op == j.end() || !op->is_string()) return fail("request: missing text \"op\"");
    Request r;
    r.op = op->get<std::string>();
    if (r.op == helper_op::sockets) {
      if (auto ok = onlyKeys(j, {"op"}); !ok) return fail(ok.error());
      return r;
    }
    if (r.op == helper_op::switch_over) {
      if (auto ok = onlyKeys(j, {"op", "backend", "links"}); !ok) return fail(ok.error());
      auto b = j.find("backend");
      if (b == j.end() || !b->is_string()) return fail("request: missing text \"backend\"");
      r.backend = b->get<std::string>();
      if (r.backend == "resolv.conf") {
        // The key's mere presence is refused, even with an empty list or null.
        if (j.contains("links")) return fail("request: a resolv.conf switch-over names no links");
        return r;
      }
      if (r.backend != "resolved") return fail("request: unknown backend " + quote(r.backend));
      auto links = linkList(j);
      if (!links) return fail(links.error());
      r.links = std::move(*links);
      return r;
    }
    if (r.op == helper_op::restore) {
      if (auto ok = onlyKeys(j, {"op", "keep"}); !ok) return fail(ok.error());
      // An absent "keep" leaves r.keep unset, which is distinct from any map; a null one still
      // reaches keepMap and is refused.
      if (auto k = j.find("keep"); k != j.end()) {
        auto keep = keepMap(*k);
        if (!keep) return fail(keep.error());
        r.keep = std::move(*keep);
      }
      return r;
    }
    // boot-recover ends here as well: it is a helper operation, but not one that a JSON request
    // can name.
    return fail("request: unknown operation " + quote(r.op));
  } catch (const std::exception& e) {
    return fail(std::string("request: ") + e.what());
  }
}

}  // namespace ovelin::sysdns
