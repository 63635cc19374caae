// App without a window: the page's methods that need no network, the status record, the page's
// call dispatch and the embedded files.
#include "app/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/assets.h"
#include "app/gpu.h"
#include "catalog/catalog.h"
#include "core/build_config.h"
#include "core/datadir.h"

using namespace ovelin;
using namespace ovelin::app;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A private data directory and a framework that records what the window was asked to do.
class AppTest : public ::testing::Test {
 protected:
  fs::path root;
  engine::Engine eng;
  App app{eng};
  Framework fw;
  std::vector<std::string> opened;
  int shown = 0;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ovelin-app-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    fw.show = [this] { ++shown; };
    fw.openURL = [this](const std::string& u) { opened.push_back(u); };
  }
  void TearDown() override { fs::remove_all(root); }

  std::string settingsFile() {
    std::ifstream in(root / "config" / "OvelinDNS" / "settings.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(AppTest, StatusBeforeAnyConnection) {
  auto r = app.call("GetStatus", "[]");
  ASSERT_TRUE(r) << r.error().text;
  json j = json::parse(*r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"connected", "listen", "warning", "since", "recovered", "replaced", "version",
                                      "update", "os", "stats", "localZones", "localAnswers", "state", "portal"}));
  EXPECT_EQ(j["connected"], false);
  EXPECT_EQ(j["state"], "disconnected");
  EXPECT_EQ(j["portal"]["found"], false);
  EXPECT_EQ(j["listen"], "");
  EXPECT_EQ(j["warning"], "");
  EXPECT_EQ(j["since"], 0);
  EXPECT_EQ(j["version"], build::version);
  EXPECT_EQ(j["os"], platformName());
  EXPECT_EQ(j["update"], "");
  EXPECT_EQ(j["stats"]["queries"], 0);
  EXPECT_EQ(j["stats"]["cacheHits"], 0);
  EXPECT_EQ(j["stats"]["failures"], 0);
  EXPECT_TRUE(j["stats"]["upstreams"].is_array());
  EXPECT_TRUE(j["stats"]["upstreams"].empty());
  EXPECT_EQ(j["stats"]["active"], "");

  app.setUpdate("0.4.0");
  EXPECT_EQ(json::parse(*app.call("GetStatus", "[]"))["update"], "0.4.0");
}

TEST_F(AppTest, ConnectWithNothingSelectedLeavesTheSettingsAlone) {
  std::string saved = R"({"selection":[")" + catalog::variantKey(catalog::All()[0], catalog::All()[0].Variants[0]) +
                      R"("],"mode":"fastest","protocol":"auto"})";
  fs::create_directories(root / "config" / "OvelinDNS");
  std::ofstream(root / "config" / "OvelinDNS" / "settings.json", std::ios::binary) << saved;
  // Unknown keys only: nothing survives normalisation.
  auto r = app.call("Connect", R"([{"selection":["nosuch:thing"],"mode":"spread","protocol":"DoT"}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "E_PICK_ONE");
  EXPECT_EQ(settingsFile(), saved);
  EXPECT_FALSE(app.GetStatus().Connected);
}

TEST_F(AppTest, DisconnectWhenNotConnected) {
  std::string before = *app.call("GetStatus", "[]");
  auto r = app.call("Disconnect", "[]");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, before);
}

TEST_F(AppTest, SignInWithoutASignInPageChangesNothingAndOpensNothing) {
  app.attach(&fw);
  for (const char* args : {"[false]", "[true]"}) {
    auto r = app.call("SignIn", args);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(json::parse(*r)["portal"]["window"], "");
  }
  ASSERT_TRUE(app.call("SignInDone", "[]"));
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(app.call("SignIn", "[]"));
  EXPECT_FALSE(app.call("SignIn", "[\"yes\"]"));
}

TEST_F(AppTest, OpenURLOnlyForAProvidersWebsiteByteForByte) {
  std::string site = catalog::All().at(0).Website;
  ASSERT_FALSE(site.empty());
  std::string upper = site;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  app.OpenURL(site);  // before start-up: no window, nothing opens
  EXPECT_TRUE(opened.empty());

  app.attach(&fw);
  for (const std::string& u :
       {site + "/", upper, std::string("https://example.com/"), std::string(""), std::string("javascript:alert(1)")})
    ASSERT_TRUE(app.call("OpenURL", json::array({u}).dump()));
  EXPECT_TRUE(opened.empty());
  ASSERT_TRUE(app.call("OpenURL", json::array({site}).dump()));
  EXPECT_EQ(opened, std::vector<std::string>{site});

  app.OpenReleases();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], "https://" + std::string(build::domain) + "/releases/");
}

// A link clicked in the page: the same rule as OpenURL, and the download page besides.
TEST_F(AppTest, FollowedLinksOpenOnlyWebsitesAndTheDownloadPage) {
  std::string site = catalog::All().at(0).Website;
  std::string download = "https://" + std::string(build::domain) + "/#download";
  app.attach(&fw);
  for (const std::string& u : {site + "/", std::string("https://example.com/"), std::string("http://example.com/"),
                               "https://" + std::string(build::domain) + "/releases/", download + "x",
                               std::string("file:///etc/passwd"), std::string("")})
    app.followLink(u);
  EXPECT_TRUE(opened.empty());
  app.followLink(site);
  app.followLink(download);
  EXPECT_EQ(opened, (std::vector<std::string>{site, download}));
}

TEST_F(AppTest, ShowWindowOnlyAfterStartup) {
  ASSERT_TRUE(app.call("ShowWindow", "[]"));
  EXPECT_EQ(shown, 0);
  app.attach(&fw);
  ASSERT_TRUE(app.call("ShowWindow", "[]"));
  EXPECT_EQ(shown, 1);
}

TEST_F(AppTest, LanguageWithoutTrayTextsFallsBackToEnglish) {
  EXPECT_EQ(app.trayStrings().code, "en");  // nothing reported yet
  ASSERT_TRUE(app.call("SetLanguage", R"(["pt"])"));
  EXPECT_EQ(app.language(), "pt");
  EXPECT_EQ(app.trayStrings().code, "en");
  EXPECT_EQ(app.trayStrings().texts[2], "Connect");
  ASSERT_TRUE(app.call("SetLanguage", R"(["nl"])"));
  EXPECT_EQ(app.trayStrings().texts[3], "Verbinding verbreken");
}

TEST_F(AppTest, SaveAndGetSettingsNormalise) {
  auto all = catalog::All();
  const auto& p = all.at(0);
  std::string key = catalog::variantKey(p, p.Variants.at(0));
  json s = {{"selection", {"nosuch:x", key, key}}, {"mode", "sideways"}, {"protocol", "DoT"}};
  ASSERT_TRUE(app.call("SaveSettings", json::array({s}).dump()));
  json got = json::parse(*app.call("GetSettings", "[]"));
  EXPECT_EQ(got["selection"], json::array({key}));
  EXPECT_EQ(got["mode"], "priority");
  EXPECT_EQ(got["protocol"], "DoT");
}

TEST_F(AppTest, CatalogAndObliviousFollowTheCatalog) {
  json cat = json::parse(*app.call("GetCatalog", "[]"));
  ASSERT_EQ(cat.size(), catalog::All().size());
  EXPECT_EQ(cat[0]["id"], catalog::All()[0].ID);
  json obl = json::parse(*app.call("GetOblivious", "[]"));
  EXPECT_EQ(obl["relays"].size(), catalog::Oblivious().Relays.size());
  EXPECT_EQ(obl["targets"].size(), catalog::Oblivious().Targets.size());
}

TEST_F(AppTest, CallsWithTheWrongShapeAreErrors) {
  struct Case {
    std::string method, args, error;
  };
  for (const Case& c : std::vector<Case>{
           {"Nope", "[]", "unknown method \"Nope\""},
           {"GetStatus", "[1]", "GetStatus: expected 0 arguments, got 1"},
           {"Connect", "[]", "Connect: expected 1 argument, got 0"},
           {"SetLanguage", "[5]", ""},
           {"SaveSettings", R"([{"selection":"x"}])", ""},
           {"Connect", "[[]]", ""},
           {"GetStatus", "{}", "arguments must be a list"},
           {"GetStatus", "[", ""},
       }) {
    auto r = app.call(c.method, c.args);
    ASSERT_FALSE(r) << c.method << " " << c.args;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  EXPECT_EQ(settingsFile(), "");  // nothing was saved along the way
}

TEST(ApplicationID, ReversesTheDomain) {
  EXPECT_EQ(applicationID("ovelindns.net"), "net.ovelindns.app");
  EXPECT_EQ(applicationID("dns.example.org"), "org.example.dns.app");
  EXPECT_EQ(applicationID("1x.example"), "example._1x.app");
}

// A GPU is there only with a render node; a display node alone, a look-alike name or no device
// folder at all means software drawing.
TEST(RenderNode, OnlyARenderNodeCountsAsAGPU) {
  struct Case {
    bool folder;
    std::vector<std::string> files;
    bool gpu;
  };
  const Case cases[] = {
      {true, {"card0", "renderD128", "by-path"}, true},
      {true, {"renderD129"}, true},
      {true, {"card0"}, false},
      {true, {"by-path", "render"}, false},
      {true, {}, false},
      {false, {}, false},
  };
  fs::path root = fs::temp_directory_path() / ("ovelin-gpu-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    fs::remove_all(root);
    if (c.folder) fs::create_directories(root);
    std::string names;
    for (const std::string& f : c.files) {
      std::ofstream(root / f).put('\n');
      names += f + " ";
    }
    EXPECT_EQ(renderNodePresent(root.string()), c.gpu) << (c.folder ? names : "no folder");
  }
  fs::remove_all(root);
}

TEST(Assets, ThePageIsEmbeddedWhole) {
  size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(OVELIN_SOURCE_DIR) / "frontend")) {
    if (!entry.is_regular_file()) continue;
    std::string rel = fs::relative(entry.path(), fs::path(OVELIN_SOURCE_DIR) / "frontend").generic_string();
    auto a = frontendFile(rel);
    ASSERT_TRUE(a) << rel;
    EXPECT_EQ(a->bytes.size(), entry.file_size()) << rel;
    ++n;
  }
  EXPECT_EQ(frontendFiles().size(), n);
  for (const char* f : {"index.html", "app.js", "style.css", "lang/en.js", "lang/de.js", "fonts/OFL.txt"})
    EXPECT_TRUE(frontendFile(f)) << f;
  // Every script the page names, and the table of every language in its list, is served.
  std::string_view html = frontendFile("index.html")->bytes;
  size_t scripts = 0;
  for (size_t at = html.find("<script src=\""); at != std::string_view::npos; at = html.find("<script src=\"", at)) {
    at += 13;
    std::string_view src = html.substr(at, html.find('"', at) - at);
    EXPECT_TRUE(frontendFile(src)) << src;
    ++scripts;
  }
  EXPECT_GE(scripts, 2u);
  ASSERT_FALSE(trayLanguages().empty());
  EXPECT_EQ(trayLanguages().front().code, "en");
  for (const TrayLanguage& l : trayLanguages())
    EXPECT_TRUE(frontendFile("lang/" + std::string(l.code) + ".js")) << l.code;
  EXPECT_EQ(frontendFile("")->path, "index.html");
  EXPECT_EQ(frontendFile("/")->path, "index.html");
  for (const char* bad : {"../CMakeLists.txt", "lang/../../README.md", "nosuch.js", "lang"})
    EXPECT_FALSE(frontendFile(bad)) << bad;
  EXPECT_EQ(mimeType("app.js"), "text/javascript");
  EXPECT_EQ(mimeType("fonts/a.woff2"), "font/woff2");
  EXPECT_EQ(mimeType("index.html"), "text/html");
}

}  // namespace
