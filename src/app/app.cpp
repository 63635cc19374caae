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
using proxy::jsonString;

std::string statusJSON(const Status& s) {
  std::string out = "{\"connected\":";
  out += s.Connected ? "true" : "false";
  out += ",\"listen\":" + jsonString(s.Listen);
  out += ",\"warning\":" + jsonString(s.Warning);
  out += ",\"since\":" + std::to_string(s.Since);
  out += ",\"recovered\":";
  out += s.Recovered ? "true" : "false";
  out += ",\"replaced\":" + jsonString(s.Replaced);
  out += ",\"version\":" + jsonString(s.Version);
  out += ",\"update\":" + jsonString(s.Update);
  out += ",\"os\":" + jsonString(s.OS);
  out += ",\"stats\":" + proxy::toJson(s.Stats);
  out += '}';
  return out;
}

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

Status App::GetStatus() {
  engine::Status es = engine.Status();  // the engine's lock is released before App.mu is taken
  Status s;
  s.Connected = es.Connected;
  s.Listen = es.Connected ? es.Listen : "";
  s.Warning = es.Connected ? es.Warning : "";
  if (es.Connected)
    s.Since = std::chrono::duration_cast<std::chrono::seconds>(es.Since.time_since_epoch()).count();
  s.Recovered = es.Recovered;
  s.Replaced = es.Replaced;
  if (es.Connected) s.Stats = es.Stats;
  s.Version = build::version;
  s.OS = platform_name();
  std::lock_guard lock(mu);
  s.Update = update;
  return s;
}

Result<Status> App::Connect(const engine::Settings& in) {
  engine::Settings s = engine::Valid(in);
  if (!s.Selection.empty() || s.Oblivious) engine.Save(s);
  auto r = engine.Connect(s);
  if (!r) return fail(r.error());
  return GetStatus();
}

Result<Status> App::Disconnect() {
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
  sh.disconnect = [this]() -> ovelin::Status {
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

// The settings argument as the page sends it; from_json throws on the wrong shape.
engine::Settings settingsArg(const json& args) { return args.at(0).get<engine::Settings>(); }

}  // namespace

Result<std::string> App::call(std::string_view method, std::string_view argsText) {
  json args;
  try {
    args = argsText.empty() ? json::array() : json::parse(argsText);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!args.is_array()) return fail("arguments must be a list");
  auto need = [&](size_t n) -> Result<void> {
    if (args.size() != n)
      return fail(std::string(method) + ": expected " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") +
                  ", got " + std::to_string(args.size()));
    return {};
  };
  auto status = [](const Result<Status>& r) -> Result<std::string> {
    if (!r) return fail(r.error());
    return statusJSON(*r);
  };
  try {
    if (method == "GetStatus") {
      if (auto n = need(0); !n) return fail(n.error());
      return statusJSON(GetStatus());
    }
    if (method == "Connect") {
      if (auto n = need(1); !n) return fail(n.error());
      return status(Connect(settingsArg(args)));
    }
    if (method == "Disconnect") {
      if (auto n = need(0); !n) return fail(n.error());
      return status(Disconnect());
    }
    if (method == "GetCatalog") {
      if (auto n = need(0); !n) return fail(n.error());
      nlohmann::ordered_json j = GetCatalog();
      return j.dump();
    }
    if (method == "GetOblivious") {
      if (auto n = need(0); !n) return fail(n.error());
      nlohmann::ordered_json j = GetOblivious();
      return j.dump();
    }
    if (method == "GetSettings") {
      if (auto n = need(0); !n) return fail(n.error());
      json j = GetSettings();
      return j.dump();
    }
    if (method == "InstallUpdate") {
      if (auto n = need(0); !n) return fail(n.error());
      if (auto r = InstallUpdate(); !r) return fail(r.error());
      return std::string("null");
    }
    if (method == "OpenReleases") {
      if (auto n = need(0); !n) return fail(n.error());
      OpenReleases();
      return std::string("null");
    }
    if (method == "OpenURL" || method == "SetLanguage") {
      if (auto n = need(1); !n) return fail(n.error());
      std::string arg = args.at(0).get<std::string>();
      if (method == "OpenURL")
        OpenURL(arg);
      else
        SetLanguage(arg);
      return std::string("null");
    }
    if (method == "Probe") {
      if (auto n = need(0); !n) return fail(n.error());
      return engine::probeJSON(Probe());
    }
    if (method == "SaveSettings") {
      if (auto n = need(1); !n) return fail(n.error());
      SaveSettings(settingsArg(args));
      return std::string("null");
    }
    if (method == "ShowWindow") {
      if (auto n = need(0); !n) return fail(n.error());
      ShowWindow();
      return std::string("null");
    }
  } catch (const json::exception& e) {
    return fail(std::string(method) + ": " + e.what());
  }
  return fail("unknown method " + quote(method));
}

}  // namespace ovelin::app
