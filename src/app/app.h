#pragma once
// The application object: the page's methods, start-up and shutdown, and the state the
// page and the tray share (the page's language and a newer release's version).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray.h"
#include "catalog/catalog.h"
#include "core/result.h"
#include "engine/engine.h"
#include "engine/settings.h"

namespace ovelin::app {

// What the desktop framework does for App once the window exists. Each operation may be called
// from any thread; the framework moves it to its own.
struct Framework {
  std::function<void()> show;                           // show and raise the window
  std::function<void(const std::string& url)> openURL;  // the default browser
  std::function<void()> quit;                           // end the application (shutdown runs)
  std::function<void()> startTray;                      // start the tray; returns at once
};

// The single-instance id: the product's web domain reversed, then ".app" ("net.example.app").
std::string applicationID(std::string_view domain);

// The page that lists the program's releases.
std::string releasesURL();

// The names of the page's methods, in the order of the table App::call dispatches through; the
// window's bridge defines exactly these on window.ovelin.
std::vector<std::string_view> pageMethods();

class App {
 public:
  explicit App(engine::Engine& e);

  // The page's methods. Those with a status and an error give the error alone when it is set. The
  // page receives a status as engine::statusJSON with the app's pending update.
  Result<engine::Status> Connect(const engine::Settings& s);
  Result<engine::Status> Disconnect();
  std::vector<catalog::Provider> GetCatalog();
  catalog::ObliviousList GetOblivious();
  engine::Settings GetSettings();
  engine::Status GetStatus();
  Result<void> InstallUpdate();
  void OpenReleases();
  void OpenURL(const std::string& url);
  std::vector<engine::ProbeResult> Probe();
  void SaveSettings(const engine::Settings& s);
  void SetLanguage(const std::string& lang);
  void ShowWindow();
  // The user's answer to a network's sign-in page: the window for its names (all: for every name)
  // and its page in the browser. The status after it.
  engine::Status SignIn(bool all);
  engine::Status SignInDone();

  // One page call: `args` is the JSON array of its arguments; the result is the JSON of the first
  // result ("null" for none) or the error whose text the page receives. Unknown methods and
  // arguments of the wrong shape are errors. Blocks: never call on the window's thread.
  Result<std::string> call(std::string_view method, std::string_view args);

  // Stores the framework: window operations before this do nothing.
  void attach(const Framework* fw);
  // The framework's start-up callback: stores the framework, recovers, then the update clean-up,
  // the shortcut, the tray, the update watch and the resume after an update, in that order.
  void startup(const Framework* fw);
  // The framework's shutdown callback: disconnects.
  void shutdown();
  // A link the user followed in the page: opened in the browser by the rule of OpenURL (a
  // provider's website, byte for byte) or when it is the download page; anything else is dropped.
  void followLink(const std::string& url);
  // Asks the framework to quit (after startup; nothing before).
  void Quit();

  // The tray's texts for the page's last language.
  TrayStrings trayStrings();
  // The page's last language ("" before the first report).
  std::string language();
  void setUpdate(const std::string& version);
  // The newer release's version ("" when none is known).
  std::string pendingUpdate();

  // The update watch: first check after 20 s, then every 24 h; never returns.
  void watchUpdates();

 private:
  void open(const std::string& url);

  engine::Engine& engine;
  std::atomic<const Framework*> ctx{nullptr};
  std::mutex mu;  // guards lang and update only
  std::string lang;
  std::string update;
};

}  // namespace ovelin::app
