/*
 * Checks the DNS catalog at three levels: the two JSON documents in the source tree against tables
 * written out here, the data built into the program against the documents it was configured with,
 * and the parser against small hand-written inputs. The tables are compared by position, so a
 * reordered entry fails just as a changed one does. The table tests read the source files directly
 * and run in any build, while tests that expect particular entries from the built-in data ask
 * builtin() first and skip when other documents were configured. The helpers at the top split URLs
 * and classify addresses, and keep no state between tests.
 */
#include "catalog/catalog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "catalog/json.h"

using namespace ovelin::catalog;
using nlohmann::json;

namespace {

// Opens in binary mode because builtin() compares the result byte for byte. A file that cannot be
// opened yields an empty string, which parseProviders then reports as a parse error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The path is joined from adjacent literals at compile time, so OVELIN_SOURCE_DIR has to expand to
// a string literal.
const std::string sourceProviders = OVELIN_SOURCE_DIR "/src/catalog/providers.json";
const std::string sourceOblivious = OVELIN_SOURCE_DIR "/src/catalog/oblivious.json";

// Tests of the real contents only make sense when the build did not replace the documents.
bool builtin() {
  // Both documents must match to the last byte. Replacing just one of them, or only changing its
  // whitespace, already makes the dependent tests skip.
  return providersDocument() == slurp(sourceProviders) && obliviousDocument() == slurp(sourceOblivious);
}

std::string pathOf(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "" : url.substr(slash);
}

bool httpsUrl(const std::string& url) { return url.rfind("https://", 0) == 0 && url.size() > 8 && url[8] != '/'; }

// Counts of IPv4 and IPv6 literals; anything else fails the test.
std::pair<int, int> families(const std::vector<std::string>& addrs, const std::string& what) {
  // A bad entry is counted in neither family and the loop goes on, so one run reports all of them.
  // inet_pton takes bare literals only; an address with a port or in brackets ends up as a
  // failure.
  int v4 = 0, v6 = 0;
  for (const auto& a : addrs) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, a.c_str(), buf) == 1)
      v4++;
    else if (inet_pton(AF_INET6, a.c_str(), buf) == 1)
      v6++;
    else
      ADD_FAILURE() << what << ": not an IP literal: " << a;
  }
  return {v4, v6};
}

// True for an address that can be a public server: not unspecified, loopback, private, shared,
// link-local, documentation, benchmarking, multicast, reserved or (for IPv6) an embedded IPv4 form.
bool publicUnicast(const std::string& a) {
  // Sixteen bytes hold either family. The IPv4 branch fills and reads only the first four.
  unsigned char b[16];
  if (inet_pton(AF_INET, a.c_str(), b) == 1) {
    auto in = [&](unsigned net0, unsigned net1, unsigned net2, int bits) {
      uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
      uint32_t n = uint32_t(net0) << 24 | uint32_t(net1) << 16 | uint32_t(net2) << 8;
      // Shifting a 32-bit value by 32 is undefined in C++, so a prefix length of 0 needs its own
      // case.
      uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
      return (v & mask) == (n & mask);
    };
    return !(in(0, 0, 0, 8) || in(10, 0, 0, 8) || in(100, 64, 0, 10) || in(127, 0, 0, 8) || in(169, 254, 0, 16) ||
             in(172, 16, 0, 12) || in(192, 0, 0, 24) || in(192, 0, 2, 24) || in(192, 168, 0, 16) ||
             in(198, 18, 0, 15) || in(198, 51, 100, 24) || in(203, 0, 113, 24) || in(224, 0, 0, 4) || in(240, 0, 0, 4));
  }
  if (inet_pton(AF_INET6, a.c_str(), b) == 1) {
    // Global unicast is 2000::/3; within it, documentation (2001:db8::/32 and 3fff::/20), the IPv4
    // embeddings and ORCHID are no server addresses.
    if ((b[0] & 0xE0) != 0x20) return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;
    // A /20 is two whole bytes and the upper half of the third, so this covers 3fff:0:: up to
    // 3fff:fff::.
    if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xF0) == 0) return false;
    if (b[0] == 0x20 && b[1] == 0x02) return false;                                        // 6to4
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;              // Teredo
    // These two are /28 ranges, 2001:10:: and 2001:20::, so only the upper half of the fourth byte
    // is compared. An address such as 2001:4860:4860::8888 passes them because its third byte is
    // 0x48, not 0.
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && (b[3] & 0xF0) == 0x10) return false;  // ORCHID
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && (b[3] & 0xF0) == 0x20) return false;  // ORCHIDv2
    return true;
  }
  // Text that is no literal of either family counts as not public, so expectPublic reports it as
  // well.
  return false;
}

// Every shipped address is one a public server can have.
void expectPublic(const std::vector<std::string>& addrs, const std::string& what) {
  // EXPECT rather than ASSERT, so that one run names all the offending addresses of the list.
  for (const auto& a : addrs) EXPECT_TRUE(publicUnicast(a)) << what << ": " << a;
}

// The fixed facts of every variant of the catalog.
struct VariantRow {
  // The provider's and the variant's id joined by a colon, as variantKey builds it.
  const char* key;
  const char* name;
  // Compared as a vector, so the order counts: {"malware", "ads"} does not equal {"ads",
  // "malware"}.
  std::vector<std::string> filters;
  const char* path;  // "" for no DoH
  // Only whether a DoT host is given; the host name itself is not fixed by this table.
  bool dot;
  int doqPort;  // 0 for no DoQ
  // Upper limits for the bootstrap addresses per family, not exact counts.
  int v4, v6;
};

// Rows follow the document: providers in their order, and within a provider its variants. A
// variant added to the document needs its row at the same position here.
const std::vector<VariantRow> variantRows = {
    {"dnssb:unfiltered", "Unfiltered", {}, "/dns-query", true, 0, 2, 2},
    {"dnsforge:normal", "Normal", {"ads", "trackers", "malware"}, "/dns-query", true, 853, 4, 2},
    {"dnsforge:clean", "Clean", {"ads", "trackers", "malware", "family"}, "/dns-query", true, 853, 2, 2},
    {"dnsforge:hard", "Hard", {"ads", "trackers", "malware", "strict"}, "/dns-query", true, 853, 2, 2},
    {"dnsforge:blank", "Blank", {}, "/dns-query", true, 853, 2, 2},
    {"ledns:unfiltered", "Unfiltered", {}, "/dns-query", true, 8853, 3, 0},
    {"adguard:default", "Default", {"ads", "trackers"}, "/dns-query", true, 853, 2, 2},
    {"adguard:unfiltered", "Non-filtering", {}, "/dns-query", true, 853, 2, 2},
    {"adguard:family", "Family", {"ads", "trackers", "family"}, "/dns-query", true, 853, 2, 2},
    {"dnsbunker:default", "Default", {"ads", "trackers", "malware"}, "/dns-query", true, 853, 1, 1},
    {"appliedprivacy:unfiltered", "Unfiltered", {}, "/query", true, 0, 1, 1},
    {"ffmuc:unfiltered", "Unfiltered", {}, "/dns-query", true, 853, 2, 2},
    {"digitalcourage:unfiltered", "Unfiltered", {}, "", true, 0, 1, 1},
    {"dns4eu:protective", "Protective", {"malware"}, "/dns-query", true, 0, 2, 2},
    {"dns4eu:child", "Protective + child", {"malware", "family"}, "/dns-query", true, 0, 2, 2},
    {"dns4eu:noads", "Protective + no ads", {"malware", "ads"}, "/dns-query", true, 0, 2, 2},
    {"dns4eu:child-noads", "Protective + child + no ads", {"malware", "family", "ads"}, "/dns-query", true, 0, 2, 2},
    {"dns4eu:unfiltered", "Unfiltered", {}, "/dns-query", true, 0, 2, 2},
    {"nksc:default", "Default", {"malware"}, "/dns-query", true, 0, 2, 0},
    {"certlv:default", "Default", {"malware"}, "/dns-query", true, 0, 1, 1},
};

// For name, logging and caveat, nullptr switches the exact comparison off, whereas "" still
// demands an empty text. The other fields are compared in all rows and must not be null.
struct ProviderRow {
  const char* id;
  const char* name;  // nullptr: described, not fixed
  const char* country;
  const char* cc;
  const char* logging;  // nullptr: described, not fixed
  const char* caveat;   // "" none; nullptr: described, not fixed
  const char* caveatShort;
};

// The first and the last row, dnssb and certlv, are also reached below as providers[0] and
// providers[10]. Inserting or moving a provider means adjusting those indexes too.
const std::vector<ProviderRow> providerRows = {
    {"dnssb", nullptr, "Germany", "DE", "States no logging; DNSSEC enabled.", "", ""},
    {"dnsforge", "dnsforge", "Germany", "DE", "States no logging; query log disabled.", "", ""},
    {"ledns", "le_dns", "France", "FR",
     "Routine query logging disabled; some data kept for troubleshooting and abuse prevention.", "", ""},
    {"adguard", "AdGuard DNS", "Cyprus", "CY", "No logging statement on the public DNS page.", "", ""},
    {"dnsbunker", "DNSBunker", "Germany", "DE", "States no query logs. Encrypted DNS only.", "", ""},
    {"appliedprivacy", "Applied Privacy", "Austria", "AT",
     "See the operator's privacy policy. Encrypted DNS only; DoH is best-effort.", "", ""},
    {"ffmuc", "FFMUC", "Germany", "DE", "States no query logging; short-lived technical logs with shortened IPs.", "",
     ""},
    {"digitalcourage", "Digitalcourage", "Germany", "DE",
     "States no logging except on errors, without client IP. DNS-over-TLS only.", "", ""},
    {"dns4eu", "DNS4EU", "Czechia", "CZ", "Client IP anonymised before logging. Rate-limited; meant for individuals.",
     "Court-ordered domain blocks apply to every variant, including Unfiltered.", "Court-ordered blocks apply"},
    {"nksc", "NKSC DNS u\u017ekarda", "Lithuania", "LT",
     "No logging statement found. Offered to internet users in Lithuania.",
     "Also blocks domains under Lithuanian court and regulator orders.", "Court-ordered blocks apply"},
    {"certlv", nullptr, "Latvia", "LV", nullptr, nullptr, "Regulator blocklists apply"},
};

}  // namespace

// The real catalog documents against the fixed table: ids, names, counts, order, filters,
// endpoints' paths and ports, bootstrap counts per family (at most the table's: an address that
// could not be confirmed is left out), every address a public unicast one.
TEST(CatalogContents, ProvidersMatchTheTable) {
  auto parsed = parseProviders(slurp(sourceProviders));
  ASSERT_TRUE(parsed) << parsed.error().text;
  const auto& providers = *parsed;
  // Has to stop the test on a mismatch, because the loop indexes providerRows with the provider's
  // position.
  ASSERT_EQ(providers.size(), providerRows.size());

  // Flattens the providers' variants into one list that lines up with variantRows. The pointers
  // lead into *parsed, which must stay alive and unchanged until the end of the test.
  std::vector<std::pair<const Provider*, const Variant*>> variants;
  std::set<std::string> websites;
  for (size_t i = 0; i < providers.size(); i++) {
    const Provider& p = providers[i];
    const ProviderRow& row = providerRows[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(p.ID, row.id);
    if (row.name) {
      EXPECT_EQ(p.Name, row.name);
    }
    EXPECT_EQ(p.Country, row.country);
    EXPECT_EQ(p.CC, row.cc);
    if (row.logging) {
      EXPECT_EQ(p.Logging, row.logging);
    }
    // Also holds for a row whose logging text is left open: the wording may vary, but there must
    // be one.
    EXPECT_FALSE(p.Logging.empty());
    if (row.caveat) {
      EXPECT_EQ(p.Caveat, row.caveat);
    }
    EXPECT_EQ(p.CaveatShort, row.caveatShort);
    EXPECT_TRUE(httpsUrl(p.Website)) << p.Website;
    // insert reports false in second when the value was already in the set, which exposes a
    // website copied from another provider.
    EXPECT_TRUE(websites.insert(p.Website).second) << "website listed twice: " << p.Website;
    for (const auto& v : p.Variants) variants.push_back({&p, &v});
  }
  // The described, not quoted, texts.
  const std::string certlv = providers[10].Name;
  const std::string suffix = " DNS ugunsm\u016bris";
  // Strictly greater, so that something must stand before the suffix. It also keeps the unsigned
  // subtraction in the next statement from wrapping round.
  ASSERT_GT(certlv.size(), suffix.size());
  EXPECT_EQ(certlv.substr(certlv.size() - suffix.size()), suffix);
  // rfind with position 0 can only match at the start, so this fixes the opening sentence and
  // leaves the rest of the caveat free.
  EXPECT_EQ(providers[10].Caveat.rfind(
                "Also applies Latvian regulator blocklists (media, gambling, consumer protection). ", 0),
            0u);
  EXPECT_FALSE(providers[0].Name.empty());

  ASSERT_EQ(variants.size(), variantRows.size());
  for (size_t i = 0; i < variants.size(); i++) {
    const auto& [p, v] = variants[i];
    const VariantRow& row = variantRows[i];
    SCOPED_TRACE(row.key);
    EXPECT_EQ(variantKey(*p, *v), row.key);
    EXPECT_EQ(v->Name, row.name);
    EXPECT_EQ(v->Filters, row.filters);
    // Looks at the first character: an empty path, as in the digitalcourage row, means that the
    // variant must have no DoH URL at all.
    if (*row.path) {
      EXPECT_TRUE(httpsUrl(v->DoH)) << v->DoH;
      EXPECT_EQ(pathOf(v->DoH), row.path);
    } else {
      EXPECT_EQ(v->DoH, "");
    }
    EXPECT_EQ(!v->DoTHost.empty(), row.dot);
    // The field takes a bare host name, without port or path. An empty host passes here, since the
    // line above already settles whether there should be one.
    EXPECT_EQ(v->DoTHost.find_first_of(":/"), std::string::npos) << v->DoTHost;
    if (row.doqPort) {
      // The port follows the last colon: "h:853" has it at 1 and leaves "853". The ASSERT must
      // come before the substr, as npos + 1 wraps to 0 and would compare the whole text. A colon
      // at 0 would mean a missing host.
      auto colon = v->DoQ.rfind(':');
      ASSERT_NE(colon, std::string::npos) << v->DoQ;
      EXPECT_GT(colon, 0u);
      EXPECT_EQ(v->DoQ.substr(colon + 1), std::to_string(row.doqPort));
    } else {
      EXPECT_EQ(v->DoQ, "");
    }
    auto [v4, v6] = families(v->Bootstrap, row.key);
    EXPECT_LE(v4, row.v4);
    EXPECT_LE(v6, row.v6);
    expectPublic(v->Bootstrap, row.key);
  }
}

TEST(CatalogContents, ObliviousMatchesTheTable) {
  auto parsed = parseOblivious(slurp(sourceOblivious));
  ASSERT_TRUE(parsed) << parsed.error().text;
  const auto& o = *parsed;

  struct RelayRow {
    const char *id, *name, *where, *cc, *path;
  };
  // The relays use different paths, so the path is part of the row, while the targets below share
  // a single one.
  const std::vector<RelayRow> relays = {{"numa", "Numa", "Germany", "DE", "/relay"},
                                        {"sh2o", "sh2o", "Spain", "ES", "/proxy"}};
  ASSERT_EQ(o.Relays.size(), relays.size());
  for (size_t i = 0; i < relays.size(); i++) {
    SCOPED_TRACE(relays[i].id);
    EXPECT_EQ(o.Relays[i].ID, relays[i].id);
    EXPECT_EQ(o.Relays[i].Name, relays[i].name);
    EXPECT_EQ(o.Relays[i].Where, relays[i].where);
    EXPECT_EQ(o.Relays[i].CC, relays[i].cc);
    EXPECT_TRUE(httpsUrl(o.Relays[i].URL));
    EXPECT_EQ(pathOf(o.Relays[i].URL), relays[i].path);
    auto [v4, v6] = families(o.Relays[i].Bootstrap, relays[i].id);
    EXPECT_LE(v4, 1);
    EXPECT_EQ(v6, 0);
    expectPublic(o.Relays[i].Bootstrap, relays[i].id);
  }

  // The place begins with its separating space, so cutting it off the end of a target's name
  // leaves the operator's name without a trailing blank.
  struct TargetRow {
    const char *id, *place, *cc;
  };
  const std::vector<TargetRow> targets = {{"dnscrypt-fra", " Frankfurt", "DE"},
                                          {"dnscrypt-dus", " D\u00fcsseldorf", "DE"},
                                          {"dnscrypt-ams", " Amsterdam", "NL"}};
  ASSERT_EQ(o.Targets.size(), targets.size());
  std::string operatorName;
  for (size_t i = 0; i < targets.size(); i++) {
    const Target& t = o.Targets[i];
    SCOPED_TRACE(targets[i].id);
    EXPECT_EQ(t.ID, targets[i].id);
    EXPECT_EQ(t.CC, targets[i].cc);
    std::string place = targets[i].place;
    ASSERT_GT(t.Name.size(), place.size());
    EXPECT_EQ(t.Name.substr(t.Name.size() - place.size()), place);
    std::string op = t.Name.substr(0, t.Name.size() - place.size());
    // The operator's name is not written in the table. The first target sets it and the later ones
    // are held to it, so the comparison can only fail from the second target on.
    if (i == 0) operatorName = op;
    EXPECT_EQ(op, operatorName) << "the three targets share their operator's name";
    EXPECT_TRUE(httpsUrl(t.ODoH));
    EXPECT_EQ(pathOf(t.ODoH), "/dns-query");
    auto [v4, v6] = families(t.Bootstrap, t.ID);
    EXPECT_LE(v4, 1);
    EXPECT_LE(v6, 1);
    expectPublic(t.Bootstrap, t.ID);
  }
}

// The address check itself: the ranges a placeholder or a local address would come from.
TEST(CatalogContents, PublicUnicastCheck) {
  for (const char* bad : {"192.0.2.61",
                          "198.51.100.7",
                          "203.0.113.1",
                          "10.1.2.3",
                          "172.16.0.1",
                          "172.31.255.1",
                          "192.168.1.1",
                          "127.0.0.1",
                          "169.254.1.1",
                          "100.64.0.1",
                          "0.0.0.0",
                          "224.0.0.1",
                          "255.255.255.255",
                          "198.18.0.1",
                          "2001:db8::81",
                          "::1",
                          "::",
                          "fe80::1",
                          "fc00::1",
                          "fd12::1",
                          "ff02::1",
                          "::ffff:1.2.3.4",
                          "2002:c000:0201::1",
                          "3fff::1",
                          "not-an-ip"})
    EXPECT_FALSE(publicUnicast(bad)) << bad;
  for (const char* good : {"91.198.156.20", "185.253.154.66", "172.32.0.1", "9.9.9.9",
                           "2a0e:6a80:3:669::", "2620:fe::fe", "2001:4860:4860::8888"})
    EXPECT_TRUE(publicUnicast(good)) << good;
}

// The built-in data is exactly what the configured documents say, whichever they are.
TEST(Catalog, BuiltInDataIsTheConfiguredDocuments) {
  // Needs no builtin() check: both sides come from the configured documents, so it holds for
  // replaced ones too.
  auto providers = parseProviders(providersDocument());
  ASSERT_TRUE(providers) << providers.error().text;
  EXPECT_EQ(All(), *providers);
  auto oblivious = parseOblivious(obliviousDocument());
  ASSERT_TRUE(oblivious) << oblivious.error().text;
  EXPECT_EQ(Oblivious(), *oblivious);
  // Every variant has an endpoint and a key that Find returns.
  for (const auto& p : *providers)
    for (const auto& v : p.Variants) {
      EXPECT_FALSE(v.DoH.empty() && v.DoTHost.empty() && v.DoQ.empty()) << variantKey(p, v);
      // Two differing variants under the same key would fail here, because Find returns one
      // variant per key and it could equal only one of them.
      auto f = Find(variantKey(p, v));
      ASSERT_TRUE(f) << variantKey(p, v);
      EXPECT_EQ(f->variant, v);
    }
}

TEST(Catalog, CallersOwnTheirCopies) {
  auto a = All();
  ASSERT_FALSE(a.empty());
  // Changes both a nested vector and a plain string, then asks All() afresh. If callers shared
  // storage with the catalog, either change would show up in the later calls.
  a[0].Variants.clear();
  a[0].Name = "changed";
  EXPECT_NE(All()[0].Name, "changed");
  EXPECT_FALSE(All()[0].Variants.empty());
}

TEST(Catalog, Find) {
  if (!builtin()) GTEST_SKIP() << "the build replaces the catalog documents";

  auto clean = Find("dnsforge:clean");
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->provider.ID, "dnsforge");
  // The result carries the whole provider with its four variants, not just the one asked for.
  ASSERT_EQ(clean->provider.Variants.size(), 4u);
  EXPECT_EQ(clean->variant.ID, "clean");
  EXPECT_EQ(clean->variant.Name, "Clean");

  auto hyphen = Find("dns4eu:child-noads");
  ASSERT_TRUE(hyphen);
  EXPECT_EQ(hyphen->variant.Name, "Protective + child + no ads");

  // Variant ids repeat across providers, and only the full key is unique. Both results have the id
  // "unfiltered", yet they must be different variants.
  auto sb = Find("dnssb:unfiltered"), muc = Find("ffmuc:unfiltered");
  ASSERT_TRUE(sb && muc);
  EXPECT_EQ(sb->variant.ID, muc->variant.ID);
  EXPECT_NE(sb->variant, muc->variant);
  EXPECT_EQ(muc->provider.ID, "ffmuc");

  // Lookup is exact: no trimming, no folding of case, and no default when either half is missing.
  // Oblivious targets are not reachable through Find either.
  for (const char* key : {"dnssb", "dnssb:", ":unfiltered", "DNSForge:clean", "dnsforge:Clean", " dnsforge:clean",
                          "dnsforge:clean ", "dnsforge::clean", "dnsforge:clean:x", "", "oblivious:dnscrypt-fra"})
    EXPECT_FALSE(Find(key)) << '"' << key << '"';
}

TEST(Catalog, ObliviousOrder) {
  if (!builtin()) GTEST_SKIP() << "the build replaces the catalog documents";
  auto o = Oblivious();
  ASSERT_EQ(o.Relays.size(), 2u);
  EXPECT_EQ(o.Relays[0].ID, "numa");
  EXPECT_EQ(o.Relays[1].ID, "sh2o");
  ASSERT_EQ(o.Targets.size(), 3u);
  EXPECT_EQ(o.Targets[0].ID, "dnscrypt-fra");
  EXPECT_EQ(o.Targets[1].ID, "dnscrypt-dus");
  EXPECT_EQ(o.Targets[2].ID, "dnscrypt-ams");
}

TEST(CatalogJSON, EmptyFieldsAreLeftOut) {
  if (!builtin()) GTEST_SKIP() << "the build replaces the catalog documents";
  json all = All();
  ASSERT_TRUE(all.is_array());
  for (const auto& p : all) {
    // These are the three providers whose table rows carry a caveat. Keys that may be absent are
    // asked with contains, because p is const and nlohmann's const operator[] requires the key to
    // exist.
    bool caveat = p["id"] == "dns4eu" || p["id"] == "nksc" || p["id"] == "certlv";
    EXPECT_EQ(p.contains("caveat"), caveat) << p["id"];
    EXPECT_EQ(p.contains("caveatShort"), caveat) << p["id"];
    // Filters are the exception to leaving out empty fields: they are written as an array even
    // when there are none.
    for (const auto& v : p["variants"]) EXPECT_TRUE(v["filters"].is_array());
  }
  auto dc = Find("digitalcourage:unfiltered");
  ASSERT_TRUE(dc);
  // This variant offers DoT only, so it shows both outcomes at once: doh and doq disappear, while
  // filters stays as [].
  json v = dc->variant;
  EXPECT_FALSE(v.contains("doh"));
  EXPECT_FALSE(v.contains("doq"));
  EXPECT_EQ(v["dotHost"], dc->variant.DoTHost);
  EXPECT_EQ(v["filters"], json::array());

  json o = Oblivious();
  ASSERT_EQ(o["relays"].size(), 2u);
  ASSERT_EQ(o["targets"].size(), 3u);
  // Compared with the catalog's own values, so this checks the key names and the order of the
  // entries without repeating any address.
  EXPECT_EQ(o["relays"][0]["url"], Oblivious().Relays[0].URL);
  EXPECT_EQ(o["targets"][2]["odoh"], Oblivious().Targets[2].ODoH);
}

// What the page receives parses back into the same records, in either JSON flavour.
TEST(CatalogJSON, RoundTrip) {
  EXPECT_EQ(parseProviders(json(All()).dump()).value(), All());
  EXPECT_EQ(parseOblivious(json(Oblivious()).dump()).value(), Oblivious());
  // Plain json sorts its keys, which would put "caveat" or "cc" before "id". Only ordered_json
  // keeps the order of writing, so only there can the first key be checked.
  nlohmann::ordered_json ordered = All();
  EXPECT_EQ(ordered[0].begin().key(), "id");
  EXPECT_EQ(parseProviders(ordered.dump()).value(), All());
}

TEST(CatalogParse, ReadsOnlyKnownKeysAndToleratesMissingOnes) {
  // Covers three cases in one document: unknown keys are skipped even when nested, a null caveat
  // reads as empty, and the missing name becomes "".
  auto p = parseProviders(R"([{"id": "x", "extra": {"deep": [1, 2]}, "caveat": null,
                              "variants": [{"id": "v", "doq": "h:853", "unknown": 1}]}])");
  ASSERT_TRUE(p) << p.error().text;
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].Name, "");
  EXPECT_EQ((*p)[0].Caveat, "");
  ASSERT_EQ((*p)[0].Variants.size(), 1u);
  EXPECT_EQ((*p)[0].Variants[0].DoQ, "h:853");
  EXPECT_TRUE((*p)[0].Variants[0].Filters.empty());

  auto o = parseOblivious(R"({"targets": [{"id": "t", "odoh": "https://t/dns-query"}]})");
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_TRUE(o->Relays.empty());
  ASSERT_EQ(o->Targets.size(), 1u);
  EXPECT_EQ(o->Targets[0].ODoH, "https://t/dns-query");
}

// A defective document is an error with the parser's message (the program turns it into a
// fatal "catalog: ..." line).
TEST(CatalogParse, DefectiveDocuments) {
  struct Case {
    const char* text;
    const char* expect;  // part of the message
  };
  // The first two fail in the JSON parser itself. The others are valid JSON of the wrong shape,
  // and most expect the full path to the field, with indexes from zero. An absent or null field is
  // tolerated, but one of the wrong type is not.
  const std::vector<Case> providers = {
      {"", "parse error"},
      {"[{\"id\": \"x\",]", "parse error"},
      {"{}", "expected an array"},
      {"[1]", "providers[0]: expected an object"},
      {"[{\"id\": 5}]", "providers[0].id: expected a string, found number"},
      {"[{\"variants\": {}}]", "providers[0].variants: expected an array"},
      {"[{\"variants\": [{\"filters\": [\"ads\", 1]}]}]",
       "providers[0].variants[0].filters: expected an array of strings"},
      {"[{\"variants\": [{\"bootstrap\": \"1.1.1.1\"}]}]", "bootstrap: expected an array of strings"},
  };
  for (const auto& c : providers) {
    auto r = parseProviders(c.text);
    // Must end the test on a document that was accepted, since there would be no error to read in
    // the next line.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text.find(c.expect), std::string::npos) << c.text << " -> " << r.error().text;
  }
  // The last document holds a usable relay before it breaks off, which shows that a truncated text
  // is refused whole rather than read in part.
  const std::vector<Case> oblivious = {
      {"[]", "oblivious: expected an object"},
      {"{\"relays\": 1}", "oblivious.relays: expected an array"},
      {"{\"targets\": [{\"odoh\": false}]}", "oblivious.targets[0].odoh: expected a string"},
      {"{\"relays\": [{\"url\": \"x\"}], ", "parse error"},
  };
  for (const auto& c : oblivious) {
    auto r = parseOblivious(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text.find(c.expect), std::string::npos) << c.text << " -> " << r.error().text;
  }
}

// The loopback catalog that end-to-end builds use.
TEST(CatalogTestData, PointsAtLoopbackOnly) {
  auto p = parseProviders(slurp(OVELIN_SOURCE_DIR "/tests/data/catalog/providers.json"));
  ASSERT_TRUE(p) << p.error().text;
  auto o = parseOblivious(slurp(OVELIN_SOURCE_DIR "/tests/data/catalog/oblivious.json"));
  ASSERT_TRUE(o) << o.error().text;
  // An empty list fails as well, because without addresses the entry would prove nothing about
  // where it points.
  auto loopback = [](const std::vector<std::string>& addrs) {
    for (const auto& a : addrs)
      if (a.rfind("127.", 0) != 0 && a != "::1") return false;
    return !addrs.empty();
  };
  int variants = 0;
  for (const auto& prov : *p)
    for (const auto& v : prov.Variants) {
      variants++;
      EXPECT_TRUE(loopback(v.Bootstrap)) << variantKey(prov, v);
      EXPECT_FALSE(v.DoH.empty() && v.DoTHost.empty() && v.DoQ.empty()) << variantKey(prov, v);
    }
  // The counts are exact, so a change to the test documents has to be repeated here. They also
  // keep the loops from passing on an empty catalog, and make Targets[0] valid below.
  EXPECT_EQ(variants, 4);
  ASSERT_EQ(o->Relays.size(), 2u);
  ASSERT_EQ(o->Targets.size(), 1u);
  for (const auto& r : o->Relays) EXPECT_TRUE(loopback(r.Bootstrap)) << r.ID;
  EXPECT_TRUE(loopback(o->Targets[0].Bootstrap));
}
