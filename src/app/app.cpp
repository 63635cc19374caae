#include "app/app.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/shortcut.h"
#include "catalog/json.h"
#include "core/build_config.h"
#include "core/datadir.h"
#include "update/shell.h"

namespace ovelin::app {

using json = nlohmann::json;
std::string applicationID(std::string_view domain) {
  std::string id;
  while (!domain.empty()) {
    size_t dot = domain.rfind('.');
    std::string_view label = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (!label.empty()) {
      if (!id.empty()) id += '.';
      // GApplication ids allow letters, digits, "_" and "-", and no element starting with a digit.
      if (label.front() >= '0' && label.front() <= '9') id += '_';
      for (char c : label) id += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
    }
    domain = dot == std::string_view::npos ? std::string_view() : domain.substr(0, dot);
  }
  return id + ".app";
}

std::string releasesURL() { return "https://" + std::string(build::domain) + "/releases/"; }

App::App(engine::Engine& e) : engine(e) {}

engine::Status App::GetStatus() { return engine.Status(); }

Result<engine::Status> App::Connect(const engine::Settings& in) {
  engine::Settings s = engine::Valid(in);
  if (!s.Selection.empty() || s.Oblivious) engine.Save(s);
  auto r = engine.Connect(s);
  if (!r) return fail(r.error());
  return GetStatus();
}

Result<engine::Status> App::Disconnect() {
  auto r = engine.Disconnect();
  if (!r) return fail(r.error());
  return GetStatus();
}

std::vector<catalog::Provider> App::GetCatalog() { return catalog::All(); }
catalog::ObliviousList App::GetOblivious() { return catalog::Oblivious(); }
engine::Settings App::GetSettings() { return engine::Load(); }
std::vector<engine::ProbeResult> App::Probe() { return engine.Probe(); }
void App::SaveSettings(const engine::Settings& s) { engine.Save(s); }

void App::SetLanguage(const std::string& l) {
  std::lock_guard lock(mu);
  lang = l;
}

std::string App::language() {
  std::lock_guard lock(mu);
  return lang;
}

void App::setUpdate(const std::string& version) {
  std::lock_guard lock(mu);
  update = version;
}

std::string App::pendingUpdate() {
  std::lock_guard lock(mu);
  return update;
}

TrayStrings App::trayStrings() { return trayStringsFor(language()); }

void App::open(const std::string& url) {
  // Before start-up there is no window to open anything from: the request is dropped.
  if (const Framework* fw = ctx.load(); fw && fw->openURL) fw->openURL(url);
}

namespace {

bool providerWebsite(const std::string& url) {
  for (const catalog::Provider& p : catalog::All())
    if (p.Website == url) return true;
  return false;
}

}  // namespace

void App::OpenURL(const std::string& url) {
  if (providerWebsite(url)) open(url);
}

void App::followLink(const std::string& url) {
  if (providerWebsite(url) || url == update::downloadPage()) open(url);
}

void App::OpenReleases() { open(releasesURL()); }

engine::Status App::SignIn(bool all) {
  auto st = engine.SignIn(all);
  // The page the network sent (an http or https URL), in the browser, where the user signs in.
  if (!st.Portal.Window.empty() && !st.Portal.Url.empty()) open(st.Portal.Url);
  return st;
}

engine::Status App::SignInDone() { return engine.SignInDone(); }

void App::ShowWindow() {
  if (const Framework* fw = ctx.load(); fw && fw->show) fw->show();
}

void App::Quit() {
  if (const Framework* fw = ctx.load(); fw && fw->quit) fw->quit();
}

namespace {

// Where releases come from: the build's own; a test build may take another publisher key from
// OVELIN_TEST_UPDATE_KEY, so that its tests can sign releases.
update::Source releases() {
  update::Source src;
#ifdef OVELIN_TEST_HOOK
  if (const char* key = std::getenv("OVELIN_TEST_UPDATE_KEY")) src.publicKey = key;
#endif
  return src;
}

}  // namespace

Result<void> App::InstallUpdate() {
  update::Shell sh;
  sh.connected = [this] { return GetStatus().Connected; };
  sh.disconnect = [this]() -> Result<void> {
    auto r = Disconnect();
    if (!r) return fail(r.error());
    return {};
  };
  sh.openURL = [this](const std::string& url) { open(url); };
  sh.quit = [this] { Quit(); };
  return update::installUpdate(sh, releases());
}

void App::watchUpdates() {
  update::WatchOptions o;
  o.found = [this](const std::string& v) { setUpdate(v); };
  o.source = releases();
  update::watch(o, std::stop_token());
}

void App::attach(const Framework* fw) { ctx.store(fw); }

void App::startup(const Framework* fw) {
  attach(fw);
  (void)engine.Recover();
  update::Cleanup();
  std::thread([] { ensureShortcut(); }).detach();
  if (fw && fw->startTray) fw->startTray();
  std::thread([this] { watchUpdates(); }).detach();
  if (update::takeResumeMarker()) std::thread([this] { (void)Connect(engine::Load()); }).detach();
}

void App::shutdown() { (void)Disconnect(); }

namespace {

using Reply = Result<std::string>;

// The settings argument as the page sends it; from_json throws on the wrong shape.
engine::Settings settingsArg(const json& args) { return args.at(0).get<engine::Settings>(); }

Reply none() { return std::string("null"); }

// The engine's status as the page reads it: the engine's record with the app's pending update.
Reply statusReply(App& app, const Result<engine::Status>& r) {
  if (!r) return fail(r.error());
  return engine::statusJSON(*r, app.pendingUpdate());
}

template <class T>
Reply jsonReply(const T& v) {
  nlohmann::ordered_json j = v;
  return j.dump();
}

// One page method: its name, how many arguments it takes and what it does with them.
struct Method {
  std::string_view name;
  size_t args;
  Reply (*run)(App& app, const json& args);
};

const Method methods[] = {
    {"Connect", 1, [](App& a, const json& v) { return statusReply(a, a.Connect(settingsArg(v))); }},
    {"Disconnect", 0, [](App& a, const json&) { return statusReply(a, a.Disconnect()); }},
    {"GetCatalog", 0, [](App& a, const json&) { return jsonReply(a.GetCatalog()); }},
    {"GetOblivious", 0, [](App& a, const json&) { return jsonReply(a.GetOblivious()); }},
    {"GetSettings", 0, [](App& a, const json&) -> Reply { return json(a.GetSettings()).dump(); }},
    {"GetStatus", 0, [](App& a, const json&) { return statusReply(a, a.GetStatus()); }},
    {"InstallUpdate", 0,
     [](App& a, const json&) -> Reply {
       if (auto r = a.InstallUpdate(); !r) return fail(r.error());
       return none();
     }},
    {"OpenReleases", 0, [](App& a, const json&) { return a.OpenReleases(), none(); }},
    {"OpenURL", 1, [](App& a, const json& v) { return a.OpenURL(v.at(0).get<std::string>()), none(); }},
    {"Probe", 0, [](App& a, const json&) -> Reply { return engine::probeJSON(a.Probe()); }},
    {"SaveSettings", 1, [](App& a, const json& v) { return a.SaveSettings(settingsArg(v)), none(); }},
    {"SetLanguage", 1, [](App& a, const json& v) { return a.SetLanguage(v.at(0).get<std::string>()), none(); }},
    {"ShowWindow", 0, [](App& a, const json&) { return a.ShowWindow(), none(); }},
    {"SignIn", 1, [](App& a, const json& v) { return statusReply(a, a.SignIn(v.at(0).get<bool>())); }},
    {"SignInDone", 0, [](App& a, const json&) { return statusReply(a, a.SignInDone()); }},
};

}  // namespace

std::vector<std::string_view> pageMethods() {
  std::vector<std::string_view> names;
  for (const Method& m : methods) names.push_back(m.name);
  return names;
}

Result<std::string> App::call(std::string_view name, std::string_view argsText) {
  const Method* m = nullptr;
  for (const Method& x : methods)
    if (x.name == name) m = &x;
  json args;
  try {
    args = argsText.empty() ? json::array() : json::parse(argsText);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!args.is_array()) return fail("arguments must be a list");
  if (!m) return fail("unknown method " + quote(name));
  if (args.size() != m->args)
    return fail(std::string(name) + ": expected " + std::to_string(m->args) + " argument" + (m->args == 1 ? "" : "s") +
                ", got " + std::to_string(args.size()));
  try {
    return m->run(*this, args);
  } catch (const json::exception& e) {
    return fail(std::string(name) + ": " + e.what());
  }
}

}  // namespace ovelin::app
