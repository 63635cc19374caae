/*
 * Checks how settings are normalised, formatted, stored and loaded, and how the spread key is kept
 * beside them. The pure tests pass values straight to the normalising and JSON functions. The
 * others use a fixture that points XDG_CONFIG_HOME at a fresh temporary directory, so the files
 * the store leaves there can be compared byte for byte and their permission bits checked. The
 * fixture does not restore that variable afterwards, so a test that touches the store has to use
 * the fixture. Tests whose expected values depend on catalog entries skip themselves when the
 * entry they probe for is absent.
 */
#include "engine/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "catalog/catalog.h"
#include "core/files.h"
#include "engine/spreadkey.h"

using namespace ovelin;
using namespace ovelin::engine;
namespace fs = std::filesystem;

namespace {

// A private home: the data directory lands in <tmp>/config/OvelinDNS.
class SettingsStore : public ::testing::Test {
 protected:
  fs::path root, dir;

  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and tmpl then
    // holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "ovelin-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    // The last argument makes setenv replace a value already in the environment; without it the
    // tests would work on the settings of whoever runs them.
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // The directory is named here but not created, so a test can watch the store create it.
    dir = root / "config" / "OvelinDNS";
  }
  void TearDown() override { fs::remove_all(root); }

  // The mode is set with chmod after the write because a new file's mode depends on the umask. The
  // temporary stream is closed by the end of its statement, so the bytes are on file before chmod
  // runs.
  void put(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
    chmod((dir / name).c_str(), mode);
  }
  // A missing file reads as an empty string, the same as an empty one.
  std::string get(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
    // the result compares directly with a value such as 0600.
    return st.st_mode & 07777;
  }
};

// One known entry stands for the built-in catalog. With another catalog, normalising would drop
// the keys that the tests expect to keep.
bool builtinCatalog() { return catalog::Find("ffmuc:unfiltered").has_value(); }

}  // namespace

TEST(SettingsValid, Normalises) {
  if (!builtinCatalog()) GTEST_SKIP() << "the build replaces the catalog";
  struct Case {
    Settings in, want;
  };
  // Rows give selection, mode, protocol and oblivious, before and after. Unknown keys are dropped
  // and a repeated key keeps its first place: A, B, A, B becomes A, B. An unknown mode becomes
  // "priority" and an unknown protocol "auto", while oblivious passes through.
  const std::vector<Case> cases = {
      {{{"ffmuc:unfiltered", "nope:x", "ffmuc:unfiltered"}, "priority", "auto", false},
       {{"ffmuc:unfiltered"}, "priority", "auto", false}},
      {{{"dnsforge:clean", "dnssb:unfiltered", "dnsforge:clean", "dnssb:unfiltered"}, "spread", "DoQ", true},
       {{"dnsforge:clean", "dnssb:unfiltered"}, "spread", "DoQ", true}},
      // exact comparison: no trimming, no case folding; oblivious pool keys are not variants
      {{{" ffmuc:unfiltered", "FFMUC:unfiltered", "oblivious:dnscrypt-fra", "dnssb"}, "fastest", "DoT", false},
       {{}, "fastest", "DoT", false}},
      {{{}, "Spread", "ODoH", false}, {{}, "priority", "auto", false}},
      {{{}, "", "", true}, {{}, "priority", "auto", true}},
      {{{}, "Fastest", "doh", false}, {{}, "priority", "auto", false}},
      {{{}, "priority", "DoH", false}, {{}, "priority", "DoH", false}},
  };
  for (const auto& c : cases) {
    Settings got = Valid(c.in);
    EXPECT_EQ(got, c.want) << settingsJSON(c.in) << "\n->\n" << settingsJSON(got);
    EXPECT_EQ(Valid(got), got) << "normalising twice changes nothing";
  }
}

// This must not call put() first: that would create the directory with the umask's mode and hide
// the one that Dir() gives it.
TEST_F(SettingsStore, DirIsCreatedPrivateWithParents) {
  auto d = Dir();
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(fs::path(*d), dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(settingsPath().value(), (dir / "settings.json").string());
}

TEST_F(SettingsStore, LoadFallsBackToDefaultsOnlyForUnusableFiles) {
  if (!builtinCatalog()) GTEST_SKIP() << "the build replaces the catalog";
  const Settings defaults{{"dnssb:unfiltered", "ffmuc:unfiltered", "ledns:unfiltered"}, "priority", "auto", false};
  EXPECT_EQ(defaultSettings(), defaults);
  EXPECT_EQ(Load(), defaults) << "no file";

  struct Case {
    const char* file;
    Settings want;
  };
  // A file is rejected as a whole: bad JSON, trailing text, a top level that is no object or a
  // field of the wrong type gives the defaults. Missing or null fields do not reject it, so "{}"
  // loads with an empty selection, not the default one.
  const std::vector<Case> cases = {
      {"not json", defaults},
      {"", defaults},
      {"[\"dnssb:unfiltered\"]", defaults},
      {"{\"selection\": \"ffmuc:unfiltered\"}", defaults},
      {"{\"oblivious\": \"yes\"}", defaults},
      {"{\"selection\": [1]}", defaults},
      {"{\"selection\": [], \"mode\": \"fastest\"} trailing", defaults},
      // a valid file: its empty selection stays empty
      {"{\"selection\": [], \"mode\": \"fastest\"}", {{}, "fastest", "auto", false}},
      {"{}", {{}, "priority", "auto", false}},
      {"{\"selection\": null, \"oblivious\": true}", {{}, "priority", "auto", true}},
      {"{\"selection\": [\"ffmuc:unfiltered\", \"x:y\", \"ffmuc:unfiltered\"], \"mode\": \"Spread\", "
       "\"protocol\": \"DoQ\", \"extra\": {\"a\": 1}}",
       {{"ffmuc:unfiltered"}, "priority", "DoQ", false}},
  };
  for (const auto& c : cases) {
    put("settings.json", c.file);
    EXPECT_EQ(Load(), c.want) << c.file;
    EXPECT_EQ(get("settings.json"), c.file) << "loading never rewrites the file";
  }
}

// "oblivious" is written only when true, an empty selection stays on one line, and no newline
// follows the closing brace.
TEST(SettingsFormat, ExactBytes) {
  EXPECT_EQ(settingsJSON({{"dnssb:unfiltered", "dns4eu:child-noads"}, "spread", "DoH", false}),
            "{\n"
            "  \"selection\": [\n"
            "    \"dnssb:unfiltered\",\n"
            "    \"dns4eu:child-noads\"\n"
            "  ],\n"
            "  \"mode\": \"spread\",\n"
            "  \"protocol\": \"DoH\"\n"
            "}");
  EXPECT_EQ(settingsJSON({{}, "priority", "auto", true}),
            "{\n"
            "  \"selection\": [],\n"
            "  \"mode\": \"priority\",\n"
            "  \"protocol\": \"auto\",\n"
            "  \"oblivious\": true\n"
            "}");
  // Whatever the texts hold, the output stays JSON that reads back the same.
  Settings odd{{"a\"b", "c\\d\n"}, "\x01", "\xc3\xa9", true};
  // Parsing alone does not normalise: the unknown mode "\x01" survives here, whereas Load() would
  // turn it into "priority".
  EXPECT_EQ(parseSettings(settingsJSON(odd)).value(), odd);
}

TEST_F(SettingsStore, WriteNormalisesReplacesAndRoundTrips) {
  if (!builtinCatalog()) GTEST_SKIP() << "the build replaces the catalog";
  // The old file is both unreadable as JSON and too widely readable, so a write that relied on its
  // content or inherited its mode would fail below.
  put("settings.json", "{ damaged", 0644);
  Settings s{{"ffmuc:unfiltered", "unknown:x", "dnsforge:clean", "ffmuc:unfiltered"}, "fastest", "ODoH", false};
  ASSERT_TRUE(writeSettings(s));
  EXPECT_EQ(get("settings.json"),
            "{\n  \"selection\": [\n    \"ffmuc:unfiltered\",\n    \"dnsforge:clean\"\n  ],\n"
            "  \"mode\": \"fastest\",\n  \"protocol\": \"auto\"\n}");
  EXPECT_EQ(mode(dir / "settings.json"), 0600u) << "even though the old file was 0644";
  // The comparison is with Valid(s), not s, since the unknown key, the duplicate and the "ODoH"
  // protocol do not survive the write.
  EXPECT_EQ(Load(), Valid(s));

  Settings obl{{}, "spread", "DoT", true};
  ASSERT_TRUE(writeSettings(obl));
  EXPECT_NE(get("settings.json").find("\"oblivious\": true\n}"), std::string::npos);
  EXPECT_EQ(Load(), obl);

  // Only the settings file is left behind: no temporary files.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsStore, UnusableDirectory) {
  // A regular file where the directory's parent should be: nothing can be created.
  std::ofstream(root / "blocker") << "x";
  // A path below a regular file cannot be created even by root, which plain permission bits would
  // not guarantee.
  setenv("XDG_CONFIG_HOME", (root / "blocker").c_str(), 1);
  EXPECT_FALSE(Dir());
  EXPECT_FALSE(settingsPath());
  EXPECT_EQ(Load(), defaultSettings());
  EXPECT_FALSE(writeSettings(defaultSettings()));
  SpreadKey a = spreadKey(), b = spreadKey();
  EXPECT_NE(a, b) << "a fresh key each time, none stored";
}

TEST_F(SettingsStore, SpreadKey) {
  SpreadKey first = spreadKey();
  EXPECT_EQ(get("spread.key"), std::string(first.begin(), first.end()));
  EXPECT_EQ(mode(dir / "spread.key"), 0600u);
  EXPECT_EQ(spreadKey(), first);
  EXPECT_EQ(spreadKey(), first);

  const std::string kept = "0123456789abcdef";
  // Sixteen octets make a usable key whatever they are, so this hand-written one must be taken as
  // it stands.
  put("spread.key", kept, 0644);
  SpreadKey k = spreadKey();
  EXPECT_EQ(std::string(k.begin(), k.end()), kept);
  EXPECT_EQ(get("spread.key"), kept) << "a good key is not rewritten";

  // Every length but 16 counts as damaged. The lengths 17 and 100 show that a long file is
  // replaced and not cut to its first 16 octets, and the 0644 mode shows that the replacement is
  // private again.
  for (size_t len : {0, 15, 17, 100}) {
    std::string damaged(len, 'k');
    put("spread.key", damaged, 0644);
    SpreadKey fresh = spreadKey();
    std::string stored = get("spread.key");
    EXPECT_EQ(stored.size(), 16u) << len;
    EXPECT_EQ(stored, std::string(fresh.begin(), fresh.end())) << len;
    EXPECT_NE(stored, damaged.substr(0, 16)) << len;
    EXPECT_EQ(mode(dir / "spread.key"), 0600u) << len;
    EXPECT_EQ(spreadKey(), fresh) << len;
  }
}

TEST(SettingsJSON, PageForm) {
  nlohmann::json j = Settings{{"a:b"}, "priority", "auto", false};
  // nlohmann::json sorts object keys, so "mode" comes first here, unlike in the file format, which
  // starts with "selection".
  EXPECT_EQ(j.dump(), R"({"mode":"priority","protocol":"auto","selection":["a:b"]})");
  j = Settings{{}, "spread", "DoQ", true};
  EXPECT_EQ(j["oblivious"], true);
  EXPECT_EQ(j["selection"], nlohmann::json::array());
  auto back = nlohmann::json::parse(R"({"selection":["x:y"],"oblivious":true})").get<Settings>();
  // Missing texts stay empty when converted from JSON; turning them into "priority" and "auto" is
  // left to Valid(). The extra parentheses keep the macro from splitting its arguments at the
  // commas inside the braces.
  EXPECT_EQ(back, (Settings{{"x:y"}, "", "", true}));
  EXPECT_THROW(nlohmann::json::parse(R"({"mode": 3})").get<Settings>(), nlohmann::json::exception);
}
