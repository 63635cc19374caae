#pragma once
// The built-in catalog of public encrypted-DNS resolvers: providers with their variants, and the
// Oblivious DoH relays and targets. Built into the program; every call hands out a fresh copy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ovelin::catalog {

// One resolver configuration of a provider. At least one of DoH, DoTHost, DoQ is set.
struct Variant {
  std::string ID;  // unique within its provider only
  std::string Name;
  std::vector<std::string> Filters;    // "ads", "trackers", "malware", "family", "strict"; in order
  std::string DoH;                     // https URL (RFC 8484), or empty
  std::string DoTHost;                 // host name (RFC 7858), or empty
  std::string DoQ;                     // "host:port" (RFC 9250), or empty
  std::vector<std::string> Bootstrap;  // IPv4 and IPv6 literals of the resolver's servers

  bool operator==(const Variant&) const = default;
};

struct Provider {
  std::string ID;  // lower case, unique; the first half of a variant key
  std::string Name;
  std::string Country;
  std::string CC;
  std::string Website;  // https URL of the provider's information page
  std::string Logging;
  std::string Caveat;       // empty when there is none
  std::string CaveatShort;  // empty when there is none
  std::vector<Variant> Variants;

  bool operator==(const Provider&) const = default;
};

// An Oblivious DoH relay (RFC 9230).
struct Relay {
  std::string ID;
  std::string Name;
  std::string Where;  // English country name of its location
  std::string CC;
  std::string URL;
  std::vector<std::string> Bootstrap;

  bool operator==(const Relay&) const = default;
};

// An Oblivious DoH target resolver; its pool key is "oblivious:" + ID.
struct Target {
  std::string ID;
  std::string Name;
  std::string CC;
  std::string ODoH;
  std::vector<std::string> Bootstrap;

  bool operator==(const Target&) const = default;
};

// The oblivious list: relays and targets, each in document order.
struct ObliviousList {
  std::vector<Relay> Relays;
  std::vector<Target> Targets;

  bool operator==(const ObliviousList&) const = default;
};

// A variant found by its key, with its whole provider record.
struct Found {
  Provider provider;
  Variant variant;
};

// The providers, in document order.
std::vector<Provider> All();

// The provider and variant whose key (provider ID + ":" + variant ID) equals `key` byte for byte;
// nothing when no variant has that key.
std::optional<Found> Find(std::string_view key);

// The relays and targets, in document order.
ObliviousList Oblivious();

// A variant's key: provider ID, ":" and variant ID.
std::string variantKey(const Provider& p, const Variant& v);

// Parsers of the two documents. Missing keys leave their fields empty, unknown keys are ignored,
// and a value of the wrong type is an error, as is malformed JSON. All(), Find() and Oblivious()
// stop the program with "catalog: " + this error when a built-in document is defective.
Result<std::vector<Provider>> parseProviders(std::string_view json);
Result<ObliviousList> parseOblivious(std::string_view json);

// The texts of the two built-in documents.
std::string_view providersDocument();
std::string_view obliviousDocument();

}  // namespace ovelin::catalog
