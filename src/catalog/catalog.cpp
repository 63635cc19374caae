/*
 * Turns the two built-in JSON documents into provider, relay and target records, and looks
 * variants up by key. parseProviders and parseOblivious walk the parsed JSON with a Reader per
 * object, and an error anywhere drops the whole result. All, Find and Oblivious work on lists that
 * are parsed at first use and kept for the life of the process; there a defective document ends
 * the program instead of returning an error.
 */
#include "catalog/catalog.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace ovelin::catalog {

namespace {

using nlohmann::json;

// Reads the fields of one JSON object into a record; the first type error is kept and reported.
struct Reader {
  // A reference, so the parsed document must outlive the reader.
  const json& obj;
  // Path of the object in the document, the prefix of error messages.
  std::string where;
  std::optional<Error> err;

  // Leaves `out` as it was when the key is absent, null or of the wrong type; the last case also
  // sets err.
  void text(const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_string()) return bad(key, "a string", *it);
    out = it->get<std::string>();
  }

  void texts(const char* key, std::vector<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_array()) return bad(key, "an array of strings", *it);
    for (const auto& e : *it) {
      if (!e.is_string()) return bad(key, "an array of strings", e);
      // Elements before a bad one stay in `out`, so check err before using the record.
      out.push_back(e.get<std::string>());
    }
  }

  // The array at key (nullptr when absent or null).
  const json* array(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    if (!it->is_array()) {
      bad(key, "an array", *it);
      return nullptr;
    }
    return &*it;
  }

  void bad(const char* key, const char* expected, const json& found) {
    // Keeps the first error and ignores later ones. A number under "doh" might read
    // "providers[2].variants[0].doh: expected a string, found number".
    if (!err) err = Error{where + "." + key + ": expected " + expected + ", found " + found.type_name(), nullptr};
  }
};

// Builds an indexed path: "providers" and 2 give "providers[2]". Indexes count from 0.
std::string at(const std::string& where, size_t i) { return where + "[" + std::to_string(i) + "]"; }

Result<void> notObject(const json& j, const std::string& where) {
  if (j.is_object()) return {};
  return fail(where + ": expected an object, found " + std::string(j.type_name()));
}

Result<Variant> readVariant(const json& j, const std::string& where) {
  // Must come before the Reader, whose lookups expect an object.
  if (auto s = notObject(j, where); !s) return fail(s.error());
  Variant v;
  Reader r{j, where, {}};
  r.text("id", v.ID);
  r.text("name", v.Name);
  r.texts("filters", v.Filters);
  r.text("doh", v.DoH);
  r.text("dotHost", v.DoTHost);
  r.text("doq", v.DoQ);
  r.texts("bootstrap", v.Bootstrap);
  // One check covers all the reads above, since the reader carries on after an error.
  if (r.err) return fail(*r.err);
  return v;
}

Result<Provider> readProvider(const json& j, const std::string& where) {
  if (auto s = notObject(j, where); !s) return fail(s.error());
  Provider p;
  Reader r{j, where, {}};
  r.text("id", p.ID);
  r.text("name", p.Name);
  r.text("country", p.Country);
  r.text("cc", p.CC);
  r.text("website", p.Website);
  r.text("logging", p.Logging);
  r.text("caveat", p.Caveat);
  r.text("caveatShort", p.CaveatShort);
  const json* variants = r.array("variants");
  if (r.err) return fail(*r.err);
  if (variants) {
    for (size_t i = 0; i < variants->size(); i++) {
      // The nested path names the provider as well as the variant.
      auto v = readVariant((*variants)[i], at(where + ".variants", i));
      if (!v) return fail(v.error());
      p.Variants.push_back(std::move(*v));
    }
  }
  return p;
}

// Turns the library's exceptions for malformed text into a Result, so callers handle one kind of
// error.
Result<json> parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

[[noreturn]] void fatal(const Error& e) {
  std::string line = "catalog: " + e.text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  // _Exit need not flush open streams, so the message is flushed first.
  std::fflush(stderr);
  // No static destructors: other threads may still be running.
  std::_Exit(1);
}

// Parsed once; callers get copies.
const std::vector<Provider>& providers() {
  // Initialising a local static is thread-safe: concurrent first callers wait for one parse. fatal
  // does not return, so the move below is reached with a good result.
  static const std::vector<Provider> list = [] {
    auto r = parseProviders(providersDocument());
    if (!r) fatal(r.error());
    return std::move(*r);
  }();
  return list;
}

const ObliviousList& oblivious() {
  static const ObliviousList list = [] {
    auto r = parseOblivious(obliviousDocument());
    if (!r) fatal(r.error());
    return std::move(*r);
  }();
  return list;
}

}  // namespace

Result<std::vector<Provider>> parseProviders(std::string_view text) {
  auto j = parse(text);
  if (!j) return fail(j.error());
  if (!j->is_array()) return fail("providers: expected an array, found " + std::string(j->type_name()));
  std::vector<Provider> out;
  // Document order is kept, and the first bad provider ends the parse.
  for (size_t i = 0; i < j->size(); i++) {
    auto p = readProvider((*j)[i], at("providers", i));
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<ObliviousList> parseOblivious(std::string_view text) {
  auto j = parse(text);
  if (!j) return fail(j.error());
  if (auto s = notObject(*j, "oblivious"); !s) return fail(s.error());
  ObliviousList out;
  Reader r{*j, "oblivious", {}};
  const json* relays = r.array("relays");
  const json* targets = r.array("targets");
  if (r.err) return fail(*r.err);
  // A missing "relays" array is a null pointer here and gives an empty list; "targets" below works
  // the same way.
  for (size_t i = 0; relays && i < relays->size(); i++) {
    const json& e = (*relays)[i];
    std::string where = at("oblivious.relays", i);
    if (auto s = notObject(e, where); !s) return fail(s.error());
    Relay rel;
    Reader rr{e, where, {}};
    rr.text("id", rel.ID);
    rr.text("name", rel.Name);
    rr.text("where", rel.Where);
    rr.text("cc", rel.CC);
    rr.text("url", rel.URL);
    rr.texts("bootstrap", rel.Bootstrap);
    if (rr.err) return fail(*rr.err);
    out.Relays.push_back(std::move(rel));
  }
  for (size_t i = 0; targets && i < targets->size(); i++) {
    const json& e = (*targets)[i];
    std::string where = at("oblivious.targets", i);
    if (auto s = notObject(e, where); !s) return fail(s.error());
    Target t;
    Reader tr{e, where, {}};
    tr.text("id", t.ID);
    tr.text("name", t.Name);
    tr.text("cc", t.CC);
    tr.text("odoh", t.ODoH);
    tr.texts("bootstrap", t.Bootstrap);
    if (tr.err) return fail(*tr.err);
    out.Targets.push_back(std::move(t));
  }
  return out;
}

std::vector<Provider> All() { return providers(); }

std::optional<Found> Find(std::string_view key) {
  for (const Provider& p : providers()) {
    // Compare the two halves in place: cheaper than composing every key.
    if (key.size() <= p.ID.size() || key.substr(0, p.ID.size()) != p.ID || key[p.ID.size()] != ':') continue;
    std::string_view rest = key.substr(p.ID.size() + 1);
    for (const Variant& v : p.Variants)
      if (v.ID == rest) return Found{p, v};
  }
  return std::nullopt;
}

ObliviousList Oblivious() { return oblivious(); }

// Find splits keys of this form, so the two must change together.
std::string variantKey(const Provider& p, const Variant& v) { return p.ID + ":" + v.ID; }

}  // namespace ovelin::catalog
